#include "board/exchanges.h"

#include <cstdio>
#include <memory>

#include "board/board_lock.h"
#include "usb/deadline.h"
#include "usb/usb_device.h"

namespace board {

namespace {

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

bool HasHandle(const usb::UsbDevice& device) {
  return device.handle != INVALID_HANDLE_VALUE;
}

// Whether the frame reached the board: a bulk OUT endpoint, and a transfer
// that succeeded.
bool Send(usb::UsbDevice& device, std::uint8_t* frame, std::int32_t length) {
  if (device.bulkOutEndpoint == nullptr) return false;
  return device.bulkOutEndpoint->Transfer(frame, length);
}

// The byte only counts when the transfer delivered exactly one.
std::uint8_t Receive(usb::UsbDevice& device) {
  if (device.bulkInEndpoint == nullptr) return 0;
  std::uint8_t buffer[1] = {0};
  std::int32_t length = 1;
  if (!device.bulkInEndpoint->Transfer(buffer, length) || length != 1) return 0;
  return buffer[0];
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

enum class Delivery { NoDevice, NotSent, Sent };

Delivery Deliver(std::uint8_t* frame, std::int32_t length) {
  BoardLock lock;
  if (!lock.owns()) return Delivery::NoDevice;
  usb::DeadlineScope deadline(usb::kExchangeDeadlineMs);
  Board device;
  if (!HasHandle(*device)) return Delivery::NoDevice;
  bool sent = Send(*device, frame, length);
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
  if (!HasHandle(*device)) return 0;
  Send(*device, frame.data(), static_cast<std::int32_t>(frame.size()));
  std::uint8_t answer = Receive(*device);
  device->Close();
  return answer;
}

int EnvoyerFichierPS(const char* path) {
  File file(std::fopen(path, "rb"));
  if (!file) return 1;
  // No other thread's frame comes between the first frame and the last.
  BoardLock lock;
  if (!lock.owns()) return 1;

  ConfigurationFrame frame = StartFrame();
  if (Deliver(frame.data(), ConfigurationFrameLength) != Delivery::Sent) return 1;

  for (;;) {
    // Marked anew each time: a driver may write into the buffer it was sent.
    frame[0] = DataMarker;
    std::size_t read = std::fread(Payload(frame), 1, ConfigurationPayload, file.get());
    // A read error other than the end (a directory, an I/O error) would
    // never reach the end of the file: stop the stream there.
    if (std::ferror(file.get())) return 1;
    PadPayload(frame, read);
    if (Deliver(frame.data(), ConfigurationFrameLength) != Delivery::Sent) return 1;
    if (std::feof(file.get())) break;
  }
  return 0;
}

}  // namespace board
