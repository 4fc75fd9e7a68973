/*
 * Plays a driver whose answers the test decides, and guards the installed driver around a test.
 * Opens, enumerations and requests are logged under one mutex, and a request then goes to the
 * test's onIoControl handler or, without one, succeeds at once with 0 bytes. A handler can finish
 * a request through Answer, or hand it to Keep until CompletePending or Close finishes it.
 * Requests are completed after the mutex is released, so a completion may call back into the
 * driver.
 */
#include "tests/support/scripted_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace support {

winapi::InterfaceSet ScriptedDriver::Interfaces(const GUID& guid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the class is compared, so a query for another GUID counts too.
  ++enumerations_;
  if (guid != classGuid) return {};
  return interfaces;
}

DWORD ScriptedDriver::Open(const std::string& path, winapi::FileId* file) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Logged before the error check, so refused opens appear among the paths as well.
  openedPaths_.push_back(path);
  if (openError != 0) return openError;
  *file = nextFile_++;
  ++openFiles_;
  return 0;
}

DWORD ScriptedDriver::Close(winapi::FileId) {
  std::vector<winapi::IoRequestPtr> cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused close changes nothing: the open count stays and the kept requests remain pending.
    if (closeError != 0) return closeError;
    --openFiles_;
    // The file id is ignored, so closing any file cancels every kept request.
    cancelled.swap(pending_);
  }
  for (auto& request : cancelled) request->Complete(ERROR_OPERATION_ABORTED, 0);
  return 0;
}

void ScriptedDriver::IoControl(winapi::FileId, const winapi::IoRequestPtr& request) {
  LoggedRequest entry;
  entry.code = request->code();
  if (request->input() != nullptr) {
    auto* in = static_cast<const std::uint8_t*>(request->input());
    // Copies the input before the handler runs, because a buffered request may use the same memory
    // for its output.
    entry.input.assign(in, in + request->inputSize());
  }
  entry.outputSize = request->outputSize();
  entry.overlapped = request->overlapped();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(std::move(entry));
  }
  if (onIoControl) {
    // Called without the lock, since the handler may call Keep, which takes the same non-recursive
    // mutex.
    onIoControl(request);
  } else {
    request->Complete(0, 0);
  }
}

void ScriptedDriver::Keep(const winapi::IoRequestPtr& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.push_back(request);
}

void ScriptedDriver::CompletePending(DWORD error, DWORD bytes) {
  std::vector<winapi::IoRequestPtr> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping empties the list first, so a request kept during these completions waits for the
    // next call.
    done.swap(pending_);
  }
  for (auto& request : done) request->Complete(error, bytes);
}

std::vector<LoggedRequest> ScriptedDriver::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::vector<std::string> ScriptedDriver::OpenedPaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openedPaths_;
}

unsigned ScriptedDriver::Enumerations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enumerations_;
}

unsigned ScriptedDriver::OpenFiles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openFiles_;
}

// Remembers the installed driver before replacing it, and clears faults so that none carries over
// from earlier.
DriverScope::DriverScope(winapi::Driver* driver) : previous_(winapi::InstalledDriver()) {
  winapi::ClearFaults();
  winapi::InstallDriver(driver);
}

// Takes the census before anything is restored. What a test leaves open is reported as a failure
// of that test, so handles and events must be closed before the scope ends.
DriverScope::~DriverScope() {
  winapi::Census census = winapi::CurrentCensus();
  EXPECT_EQ(census.handles, 0u) << "device handles left open";
  EXPECT_EQ(census.events, 0u) << "events left open";
  EXPECT_EQ(census.registrations, 0u) << "notification registrations left";
  EXPECT_EQ(census.infoSets, 0u) << "device information sets left";
  EXPECT_EQ(census.pending, 0u) << "requests left pending";
  winapi::ClearFaults();
  winapi::InstallDriver(previous_);
}

void Answer(const winapi::IoRequestPtr& request, const std::vector<std::uint8_t>& bytes,
            DWORD reported, DWORD error) {
  if (request->output() != nullptr) {
    // Copies no more than the output buffer holds; reported is passed on as given, so a test can
    // claim a count that differs from the bytes copied.
    std::size_t n = std::min<std::size_t>(bytes.size(), request->outputSize());
    if (n > 0) std::memcpy(request->output(), bytes.data(), n);
  }
  request->Complete(error, reported);
}

}  // namespace support
