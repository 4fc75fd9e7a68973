/*
 * Asks the serving driver where a device path sits; without a driver or a path the answer is
 * empty.
 */
#include "winapi/location.h"

#include "winapi/standin/state.h"

namespace winapi {

std::string InterfaceLocation(const char* path) {
  Driver* driver = standin::ServingDriver();
  return driver == nullptr || path == nullptr || *path == '\0' ? std::string()
                                                               : driver->Location(path);
}

}  // namespace winapi
