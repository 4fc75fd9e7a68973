#include "board/exchanges.h"

#include <string>
#include <vector>

#include "board/board_lock.h"
#include "board/byte_source.h"
#include "board/frame_reader.h"
#include "board/held_answers.h"
#include "board/process_claim.h"
#include "board/session.h"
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
// allocator's slow path. Device 0 is opened, then once more, and when that
// fails, reset and opened a last time; each open only while device 0 is
// still the board at `path`, whose lock the caller holds.
class Board {
 public:
  explicit Board(const std::string& path) : device_(nullptr, usb::DefaultInterfaceClassGuid, 0) {
    device_.Open(0, path.c_str());
    if (device_.CountDevices() != 0) {
      if (!device_.Open(0, path.c_str())) {
        device_.Reset();
        device_.Open(0, path.c_str());
      }
    }
  }
  usb::UsbDevice* operator->() { return &device_; }
  usb::UsbDevice& operator*() { return device_; }

 private:
  usb::UsbDevice device_;
};

// The path of the first board, whose lock an exchange takes before it opens
// it; empty when there is none, or its path cannot be looked up.
std::string FirstBoardPath() {
  const std::vector<usb::PresentInterface> present = usb::PresentInterfaces(InterfaceClass());
  return present.empty() ? std::string() : present[0].path;
}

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
// frame: it is closed again as it was opened. `path` is the board's as
// looked up before its lock was taken (none: the first board's now).
Delivery Deliver(std::uint8_t* frame, std::int32_t length, bool unlessStreamed = false,
                 const std::string& path = std::string()) {
  const std::string board = path.empty() ? FirstBoardPath() : path;
  if (board.empty()) return Delivery::NoDevice;
  BoardLock lock(board);
  if (!lock.owns()) return Delivery::NoDevice;
  usb::DeadlineScope deadline(usb::kExchangeDeadlineMs);
  Board device(board);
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
  const std::string path = FirstBoardPath();
  if (path.empty()) return 0;
  BoardLock lock(path);
  if (!lock.owns()) return 0;
  usb::DeadlineScope deadline(usb::kExchangeDeadlineMs);
  Board device(path);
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
  const std::string board = FirstBoardPath();
  if (board.empty()) return 1;
  BoardLock lock(board);
  if (!lock.owns()) return 1;
  // Nor another process's.
  ProcessClaim claim(board);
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
    // Every frame to the board first found, while it stays the first one.
    if (Deliver(frame.data(), ConfigurationFrameLength, first, board) != Delivery::Sent) return 1;
  }
}

}  // namespace board
