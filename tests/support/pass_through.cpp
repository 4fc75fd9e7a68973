/*
 * Hands each call to the wrapped driver unchanged and returns its answer, errors included. The
 * wrapped driver is held by reference and must outlive this object.
 */
#include "tests/support/pass_through.h"

namespace support {

winapi::InterfaceSet PassThrough::Interfaces(const GUID& guid) {
  return inner_.Interfaces(guid);
}

DWORD PassThrough::Open(const std::string& path, winapi::FileId* file) {
  return inner_.Open(path, file);
}

DWORD PassThrough::Close(winapi::FileId file) {
  return inner_.Close(file);
}

void PassThrough::IoControl(winapi::FileId file, const winapi::IoRequestPtr& request) {
  inner_.IoControl(file, request);
}

std::string PassThrough::Location(const std::string& path) {
  return inner_.Location(path);
}

}  // namespace support
