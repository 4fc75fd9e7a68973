// Trameursim built for Windows: sim::Control over the control device of the
// fixture board driver, which hosts the emulator under Wine.
#pragma once

#include "sim/channel/client.h"
#include "winapi/winapi.h"

namespace channel {

// One open control device. Throws std::runtime_error when the fixture is
// not there.
class Channel {
 public:
  Channel();
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Carries one call and brings its whole reply back.
  Reply Call(const Bytes& call);

 private:
  HANDLE device_;
};

class RemoteControl : public Client {
 public:
  RemoteControl();

  // The handles that this process opened since the control was made; no
  // count of events or registrations apart from them: that census is the
  // calling process's to take, not the driver's.
  winapi::Census Census() override;

 private:
  Channel channel_;
  DWORD baseHandles_ = 0;
};

DWORD ProcessHandles();

}  // namespace channel
