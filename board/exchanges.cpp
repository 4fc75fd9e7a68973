#include "board/exchanges.h"

#include "board/board_lock.h"
#include "board/byte_source.h"
#include "board/frame_reader.h"
#include "board/held_answers.h"
#include "board/process_claim.h"
#include "board/stream_claim.h"
#include "usb/deadline.h"
#include "usb/usb_device.h"

namespace board {

namespace {

// The six commands keep this stack of their own rather than a Session,
// since what they send is not what a session sends: the device is built
// opened already and opened once more (reset and opened a third time when
// that fails), where a session opens it once; a read sends its question and
// only then the answer's IN, and takes nothing an earlier read left on the
// board; Configuration_PS opens and closes the device for every frame; and
// a failure is kept nowhere, a command gives its byte, 0 or 1 whatever it
// was. A Session bent to all of that by a flag would be two classes in one.
//
// The device object of one exchange, on the stack: it is a few kilobytes,
// and a heap block of that size costs every exchange a trip through the
// allocator's slow path. Construction opens device 0 already; it is opened
// once more, and when that fails, reset and opened a last time.
class Board {
 public:
  Board() : device_(nullptr, usb::DefaultInterfaceClassGuid, 1) {
    if (device_.CountDevices() != 0) {
      if (!device_.Open(0)) {
        device_.Reset();
        device_.Open(0);
      }
    }
  }
  usb::UsbDevice* operator->() { return &device_; }
  usb::UsbDevice& operator*() { return device_; }

 private:
  usb::UsbDevice device_;
};

// Whether the frame reached the board: a bulk OUT endpoint, and a transfer
// that succeeded.
bool Send(usb::UsbDevice& device, std::uint8_t* frame, std::int32_t length) {
  if (device.bulkOutEndpoint == nullptr) return false;
  return static_cast<bool>(device.bulkOutEndpoint->Transfer(frame, length));
}

// The byte only counts when the transfer delivered exactly one. When it did
// not, the board may still hold it: the next ::trameur read on this board
// takes it away first (held_answers.h).
std::uint8_t Receive(usb::UsbDevice& device) {
  if (device.bulkInEndpoint == nullptr) return 0;
  std::uint8_t buffer[1] = {0};
  std::int32_t length = 1;
  if (!device.bulkInEndpoint->Transfer(buffer, length) || length != 1) {
    MarkAnswerHeld(device.devicePath);
    return 0;
  }
  return buffer[0];
}

enum class Delivery { NoDevice, NotSent, Sent };

// With `unlessStreamed`, a board this thread streams to already gets no
// frame: it is closed again as it was opened.
Delivery Deliver(std::uint8_t* frame, std::int32_t length, bool unlessStreamed = false) {
  BoardLock lock;
  if (!lock.owns()) return Delivery::NoDevice;
  usb::DeadlineScope deadline(usb::kExchangeDeadlineMs);
  Board device;
  if (!device->HasHandle()) return Delivery::NoDevice;
  bool sent =
      !(unlessStreamed && StreamClaim::Claimed(device->devicePath)) && Send(*device, frame, length);
  device->Close();
  return sent ? Delivery::Sent : Delivery::NotSent;
}

}  // namespace

int EnvoyerTrame(std::uint8_t* frame, std::int32_t length) {
  return Deliver(frame, length) == Delivery::NoDevice ? 0 : 1;
}

std::uint8_t EnvoyerEtLire(RegisterFrame& frame) {
  BoardLock lock;
  if (!lock.owns()) return 0;
  usb::DeadlineScope deadline(usb::kExchangeDeadlineMs);
  Board device;
  if (!device->HasHandle()) return 0;
  Send(*device, frame.data(), static_cast<std::int32_t>(frame.size()));
  std::uint8_t answer = Receive(*device);
  device->Close();
  return answer;
}

int EnvoyerFichierPS(const std::string& path) {
  OpenedFile opened = OpenFile(path);
  if (!opened.source) return 1;
  // No other thread's frame comes between the first frame and the last.
  BoardLock lock;
  if (!lock.owns()) return 1;
  // Nor another process's.
  ProcessClaim claim(0);
  if (!claim.owns()) return 1;

  FrameReader reader(*opened.source);
  ConfigurationFrame frame;
  for (bool first = true;; first = false) {
    FrameReader::Step step = reader.Next(frame);
    if (step == FrameReader::End) return 0;
    // A read error other than the end (a directory, an I/O error) would
    // never reach the end of the file: stop the stream there.
    if (step == FrameReader::Failed) return 1;
    // The start frame would restart the image of a stream in progress.
    if (Deliver(frame.data(), ConfigurationFrameLength, first) != Delivery::Sent) return 1;
  }
}

}  // namespace board
