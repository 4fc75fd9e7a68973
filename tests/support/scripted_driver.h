// A driver object whose answers a test scripts request by request, for exact
// checks of what the device library sends and how it reads the answers.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "winapi/standin/control.h"
#include "winapi/driver.h"

namespace support {

struct LoggedRequest {
  DWORD code = 0;
  std::vector<std::uint8_t> input;  // the input bytes as the driver received them
  DWORD outputSize = 0;
  bool overlapped = false;
};

class ScriptedDriver : public winapi::Driver {
 public:
  using Handler = std::function<void(const winapi::IoRequestPtr&)>;

  // Interfaces published under `classGuid` (any other class has none).
  GUID classGuid{};
  winapi::InterfaceSet interfaces;
  DWORD openError = 0;
  DWORD closeError = 0;
  // Serves each request; the default completes it at once with 0 bytes.
  Handler onIoControl;

  winapi::InterfaceSet Interfaces(const GUID& guid) override;
  DWORD Open(const std::string& path, winapi::FileId* file) override;
  DWORD Close(winapi::FileId file) override;
  void IoControl(winapi::FileId file, const winapi::IoRequestPtr& request) override;

  // Keeps a request pending; Close and CompletePending finish it.
  void Keep(const winapi::IoRequestPtr& request);
  void CompletePending(DWORD error, DWORD bytes);

  std::vector<LoggedRequest> Log() const;
  std::vector<std::string> OpenedPaths() const;
  unsigned Enumerations() const;
  unsigned OpenFiles() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedRequest> log_;
  std::vector<std::string> openedPaths_;
  std::vector<winapi::IoRequestPtr> pending_;
  unsigned enumerations_ = 0;
  unsigned openFiles_ = 0;
  winapi::FileId nextFile_ = 1;
};

// Installs a driver for the life of a test and checks, when the test ends,
// that the stand-in's census is back to zero.
class DriverScope {
 public:
  explicit DriverScope(winapi::Driver* driver);
  ~DriverScope();
  DriverScope(const DriverScope&) = delete;
  DriverScope& operator=(const DriverScope&) = delete;

 private:
  winapi::Driver* previous_;
};

// Writes `bytes` into the request's output (at most its size) and completes it.
void Answer(const winapi::IoRequestPtr& request, const std::vector<std::uint8_t>& bytes,
            DWORD reported, DWORD error = 0);

}  // namespace support
