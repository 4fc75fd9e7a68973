// A session with one board: the device opened once, any number of frames
// carried on its bulk endpoints, then closed. Unlike the one-shot exchanges,
// every failure is kept with what the device layer said about it. A session
// holds the board lock from its open to its end, so that no other thread's
// frame comes between two of its own; one that holds it per operation
// (HoldPerOperation) keeps only the device open between its operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board_lock.h"
#include "board/frames.h"
#include "usb/deadline.h"
#include "usb/usb_device.h"
#include "winapi/winapi.h"

namespace board {

enum class Problem {
  None,
  Busy,            // another thread held the board past the bounded wait
  NoBoard,         // no interface of the class is present
  NoSuchBoard,     // the index is past the boards present
  OpenFailed,      // the path could not be looked up or opened: `error`
  NoInterface,     // opened, but configuration 0 holds no interface
  NoEndpoint,      // the bulk endpoint of `direction` is missing
  TransferFailed,  // the request failed: `error`, a status word, or a time-out
  OutOfTime,       // the command's time with the driver ran out before the request went out
  ShortTransfer,   // the OUT transfer carried fewer bytes than the frame
  NoAnswer,        // the IN transfer brought no byte back
};

enum class Direction { Out, In };

struct Failure {
  Problem problem = Problem::None;
  Direction direction = Direction::Out;
  std::uint32_t error = 0;  // Win32 error; 0 when the device layer gave none
  bool timedOut = false;    // the wait ran out and the request was aborted
  std::uint32_t requestStatus = 0;
  std::uint32_t transferStatus = 0;
  std::int32_t requested = 0;
  std::int32_t transferred = 0;
  std::uint8_t count = 0;  // boards present, for NoSuchBoard

  bool failed() const { return problem != Problem::None; }
};

class Session {
 public:
  // Opens board `index` of the default interface class. With `recover`, an
  // open that leaves the device without a usable configuration is followed
  // by a reset and one more open, as the one-shot exchanges do. The outcome
  // is in failure().
  // The board's path is looked up first, its lock taken, then the board at
  // that place opened only if it still has that path; one that moved away
  // meanwhile is looked up anew.
  Session(std::uint8_t index, bool recover);
  // Opens the board with interface path `path` (compared without regard to
  // case), wherever it is among the boards present; NoSuchBoard when none
  // has it.
  Session(const std::string& path, bool recover);
  // A session that opened nothing, failed with `failure`.
  explicit Session(const Failure& failure);
  // Closes what Close() did not, ignoring a failed release.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool IsOpen() const { return opened_; }
  const Failure& failure() const { return failure_; }
  usb::UsbDevice& device() { return *device_; }
  const usb::UsbDevice& device() const { return *device_; }
  std::uint8_t index() const { return index_; }
  // The path whose lock the session takes: the board's, as looked up before
  // the open; empty when nothing was looked up.
  const std::string& path() const { return path_; }

  // One frame on bulk OUT, sent whole or failed with failure() set.
  bool Send(const std::uint8_t* frame, std::int32_t length);
  // A register frame on bulk OUT, then its one-byte answer from bulk IN.
  // After a read whose answer did not come (in any session of the process),
  // what the board still holds is taken away first (held_answers.h), so
  // that the answer is this frame's.
  bool Ask(const RegisterFrame& frame, std::uint8_t& answer);

  // The register operations, each false with failure() set when a frame did
  // not reach the board or its answer did not come back.
  bool Read(std::uint16_t address, std::uint8_t& value);
  bool Write(std::uint16_t address, std::uint8_t value);
  bool Version(std::uint8_t& version);
  // The FPGA's version and pin count, asked one after the other.
  bool Fpga(std::uint8_t& version, std::uint8_t& pins);

  // Takes for index() the place the open board has among the boards present
  // now, which an earlier board's removal changes; keeps it when the board
  // is not among them.
  void Relocate();

  // Releases the device; passes on the device layer's ReleaseError.
  void Close();

  // For operations built of several transfers in flight (the stream's
  // queue, register batches): the board taken for one operation as Send and
  // Ask take it (false, with failure() Busy, when the bound passed; nothing
  // to take when the session holds the board throughout), the deadline that
  // Send and Ask put in force for a frame, and the failure set from what the
  // device layer said.
  bool HoldForOperation(std::optional<BoardLock>& lock) { return TakeLock(lock); }
  usb::Deadline& deadline() { return deadline_; }
  void Fail(const Failure& failure) { failure_ = failure; }

  // From now on the board lock is taken for each Send, Ask and Close alone,
  // so that other threads get the board between two of them. A caller that
  // needs several frames together holds a BoardLock around them (the lock is
  // recursive). Send and Ask fail Busy when the lock's bound passes; Close
  // takes no lock, as it sends no frame: it releases the device at once,
  // while another thread holds the board.
  void HoldPerOperation();

 private:
  // Takes the board for one operation when the session holds it per
  // operation; false, with failure() Busy, when the bound passed.
  bool TakeLock(std::optional<BoardLock>& lock);
  // Takes the lock of `path` and opens board index_ if it has that path.
  // False when another board had come to that place: nothing is held.
  bool OpenLocked(const std::string& path, bool recover);
  // How many times a board that moved between its lookup and its open is
  // looked up again.
  static constexpr int kMoves = 4;
  bool Carry(usb::UsbEndpoint* endpoint, Direction direction, void* data, std::int32_t length,
             std::int32_t& carried);
  // Carry in its two steps (usb::UsbEndpoint::Start and Finish); Complete
  // sets failure() from the transfer's outcome when it failed.
  void Begin(usb::UsbEndpoint& endpoint, void* data, std::int32_t length);
  bool Complete(usb::UsbEndpoint& endpoint, Direction direction, std::int32_t length,
                std::int32_t& carried);
  // Ends a started transfer at once: aborted, and its outcome dropped.
  void Withdraw(usb::UsbEndpoint& endpoint);
  bool MissingEndpoint(Direction direction, std::int32_t& carried);
  // Whether all `length` bytes were carried; failure() ShortTransfer if not.
  bool Whole(std::int32_t length, std::int32_t carried);

  // Taken before the device is opened, given back after it is released;
  // null when the session holds the lock per operation.
  std::unique_ptr<BoardLock> lock_;
  std::string path_;
  bool perOperation_ = false;
  std::unique_ptr<usb::UsbDevice> device_;
  // The open counts into the first frame's deadline, the close into the last's.
  usb::Deadline deadline_{usb::kExchangeDeadlineMs};
  Failure failure_;
  std::uint8_t index_;
  bool opened_ = false;
};

// The failure of a transfer of `length` bytes on `direction` that carried
// `count` and ended with `outcome` (which did not succeed).
Failure TransferFailureOf(const usb::TransferOutcome& outcome, Direction direction,
                          std::int32_t length, std::int32_t count);

// Whether the failure says the board is no longer there (removed, or its
// driver gone): no later request on the open device can succeed.
bool BoardGone(const Failure& failure);

// The boards present in the default interface class.
std::uint8_t CountBoards();

// The default interface class, as the driver publishes it.
const GUID& InterfaceClass();

// An index that no board has: the enumeration counts at most 255 boards.
constexpr unsigned kNoIndex = 256;

// A board chosen by its index among the boards present, or by a text: its
// interface path (without regard to case), its location as the driver gives
// it (winapi/location.h), or its serial string, tried in that order.
struct Choice {
  bool bySerial = false;
  unsigned index = 0;  // up to kNoIndex
  std::string serial;
};

// Opens the chosen board; `recover` as for Session. A path or a location is
// matched without opening a board. A serial is matched by
// opening each board in turn, without a reset, until one has it; when none
// does, the session's failure is NoSuchBoard. A failed release of a board that
// was not the one asked for does not stop the search.
std::unique_ptr<Session> OpenChosen(const Choice& choice, bool recover = true);

// One board present, as a listing shows it: its serial string, or why it
// could not be opened. A failed release of one board does not stop the
// listing.
struct Presence {
  std::uint8_t index = 0;
  Failure failure;
  std::string serial;
  std::string location;  // empty where the driver tells none
};
std::vector<Presence> ListPresent();

// UTF-8 of a NUL-terminated UTF-16 string from a string descriptor; a lone
// surrogate becomes U+FFFD.
std::string Utf8(const char16_t* text);

}  // namespace board
