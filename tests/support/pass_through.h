// A driver that passes every call on to another: a test's own driver
// overrides only the calls it changes.
#pragma once

#include <string>

#include "winapi/driver.h"

namespace support {

class PassThrough : public winapi::Driver {
 public:
  explicit PassThrough(winapi::Driver& inner) : inner_(inner) {}

  winapi::InterfaceSet Interfaces(const GUID& guid) override;
  DWORD Open(const std::string& path, winapi::FileId* file) override;
  DWORD Close(winapi::FileId file) override;
  void IoControl(winapi::FileId file, const winapi::IoRequestPtr& request) override;
  std::string Location(const std::string& path) override;

 private:
  winapi::Driver& inner_;
};

}  // namespace support
