#include "winapi/location.h"

namespace winapi {

std::string InterfaceLocation(const char*) {
  return std::string();
}

}  // namespace winapi
