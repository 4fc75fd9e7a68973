// What the fault tests share: the four commands' exchanges run against the
// emulated board, what one run left behind, and a driver that passes every
// call on to the emulated one while failing chosen closes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "board/exchanges.h"
#include "board/frames.h"
#include "sim/emulated_driver.h"
#include "tests/support/pass_through.h"
#include "tests/support/scratch.h"
#include "tests/support/test_bytes.h"
#include "usb/driver_request.h"
#include "winapi/standin/control.h"

namespace faults {

using sim::Bytes;

enum class Command { LireUSB, EcrireUSB, LireVersion, ConfigurationPS };
// The transfer shape that the board's driver version gives its bulk endpoints.
enum class Mode { Direct, Buffered };

constexpr std::uint16_t kReadAddress = 0x0123;
constexpr std::uint8_t kRegisterValue = 0xAB;
constexpr std::uint16_t kWriteAddress = 0x4567;
constexpr std::uint8_t kWriteValue = 0x89;
constexpr std::uint8_t kBoardVersion = 0x12;
// A byte on bulk IN that no frame asked for.
constexpr std::uint8_t kStray = 0x5C;
constexpr std::size_t kStreamFileSize = 100;  // a start frame and two data frames
constexpr std::uint32_t kBelowDirectThreshold = 0x01050400;
constexpr std::size_t kEndpointByte = 13;  // endpointAddress in the request record
constexpr std::uint32_t kRecordSize = 38;

inline const char* Name(Command command) {
  switch (command) {
    case Command::LireUSB:
      return "LireUSB";
    case Command::EcrireUSB:
      return "EcrireUSB";
    case Command::LireVersion:
      return "LireVersion";
    case Command::ConfigurationPS:
      return "ConfigurationPS";
  }
  return "?";
}

inline const char* Name(Mode mode) {
  return mode == Mode::Direct ? "Direct" : "Buffered";
}

inline bool Reads(Command command) {
  return command == Command::LireUSB || command == Command::LireVersion;
}

using support::OpenDescriptors;
using support::Pattern;

// A scratch folder with one file of pattern bytes; removed with the object.
class ScratchFile {
 public:
  explicit ScratchFile(std::size_t size) : path_(folder_.Write("image.bin", Pattern(size))) {}

  const std::string& path() const { return path_; }

 private:
  support::ScratchFolder folder_{"faults"};
  std::string path_;
};

// One board of the mode, logs empty, no fault, the register to read set.
inline void PrepareBoard(sim::EmulatedDriver& driver, Mode mode) {
  driver.Reset();
  if (mode == Mode::Buffered) {
    driver.DetachAll();
    sim::BoardConfig config;
    config.answers.driverVersion = kBelowDirectThreshold;
    driver.Attach(config);
  }
  driver.SetRegister(0, kReadAddress, kRegisterValue);
  driver.SetBoardVersion(0, kBoardVersion);
}

// The command's exchange: the byte read, EnvoyerTrame's result or
// EnvoyerFichierPS's.
inline int RunExchange(Command command, const std::string& file) {
  switch (command) {
    case Command::LireUSB: {
      board::RegisterFrame frame = board::ReadFrame(kReadAddress);
      return board::EnvoyerEtLire(frame);
    }
    case Command::EcrireUSB: {
      board::RegisterFrame frame = board::WriteFrame(kWriteAddress, kWriteValue);
      return board::EnvoyerTrame(frame.data(), static_cast<std::int32_t>(frame.size()));
    }
    case Command::LireVersion: {
      board::RegisterFrame frame = board::VersionFrame();
      return board::EnvoyerEtLire(frame);
    }
    case Command::ConfigurationPS:
      return board::EnvoyerFichierPS(file.c_str());
  }
  return -1;
}

inline bool IsTransfer(DWORD code) {
  return code == usb::DirectTransfer || code == usb::BufferedTransfer;
}

struct Transfer {
  DWORD code = 0;
  std::uint8_t endpoint = 0;
  DWORD length = 0;  // data bytes, whichever the shape
  bool operator==(const Transfer& o) const {
    return code == o.code && endpoint == o.endpoint && length == o.length;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Transfer& t) {
  return out << std::hex << "{0x" << t.code << " ep 0x" << unsigned{t.endpoint} << std::dec << " "
             << t.length << "}";
}

inline Transfer TransferOf(const sim::LoggedRequest& request) {
  Transfer transfer;
  transfer.code = request.code;
  if (request.input.size() > kEndpointByte) transfer.endpoint = request.input[kEndpointByte];
  // A buffered block carries the record in front of the data.
  transfer.length = request.code == usb::BufferedTransfer && request.outputSize >= kRecordSize
                        ? request.outputSize - kRecordSize
                        : request.outputSize;
  return transfer;
}

inline std::size_t CountCode(const std::vector<sim::LoggedRequest>& log, DWORD code) {
  std::size_t count = 0;
  for (const sim::LoggedRequest& request : log) count += request.code == code ? 1 : 0;
  return count;
}

inline std::uint8_t AnswerEndpoint(sim::EmulatedDriver& driver) {
  return driver.WithBoard(0, [](sim::Board& b) { return b.answerEndpoint(); });
}

inline std::size_t AnswersLeft(sim::EmulatedDriver& driver) {
  return driver.WithBoard(0, [](sim::Board& b) { return b.QueuedIn(b.answerEndpoint()); });
}

inline void DrainAnswers(sim::EmulatedDriver& driver) {
  driver.WithBoard(0, [](sim::Board& b) {
    std::uint8_t sink[64];
    while (b.TakeIn(b.answerEndpoint(), sink, sizeof sink) > 0) {
    }
  });
}

// Nothing of the stand-in or the driver is left: handles, events,
// registrations, information sets, pending requests, open files.
inline ::testing::AssertionResult NothingLeft(const sim::EmulatedDriver& driver) {
  winapi::Census census = winapi::CurrentCensus();
  if (census.handles == 0 && census.events == 0 && census.registrations == 0 &&
      census.infoSets == 0 && census.pending == 0 && driver.OpenFiles() == 0 &&
      driver.PendingRequests() == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "left: " << census.handles << " handles, " << census.events << " events, "
         << census.registrations << " registrations, " << census.infoSets << " info sets, "
         << census.pending << " pending in the stand-in, " << driver.OpenFiles() << " files and "
         << driver.PendingRequests() << " requests in the driver";
}

// Passes every call on to the emulated driver. Close number `failClose`
// (counting from 1) fails; `afterClose` runs after every close that went
// through; `onIoControl` sees every request before the driver does.
class Relay : public support::PassThrough {
 public:
  using PassThrough::PassThrough;

  unsigned failClose = 0;
  std::function<void(unsigned closes)> afterClose;
  std::function<void()> onIoControl;

  unsigned closes() const { return closes_; }

  DWORD Close(winapi::FileId file) override {
    ++closes_;
    if (closes_ == failClose) return ERROR_GEN_FAILURE;
    DWORD error = PassThrough::Close(file);
    if (afterClose) afterClose(closes_);
    return error;
  }
  void IoControl(winapi::FileId file, const winapi::IoRequestPtr& request) override {
    if (onIoControl) onIoControl();
    PassThrough::IoControl(file, request);
  }

 private:
  unsigned closes_ = 0;
};

}  // namespace faults
