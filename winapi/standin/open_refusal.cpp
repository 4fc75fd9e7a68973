/*
 * Passes the path to the serving driver; a null driver or path gives an empty string.
 */
#include "winapi/open_refusal.h"

#include "winapi/standin/state.h"

namespace winapi {

std::string OpenRefusal(const char* path) {
  Driver* driver = standin::ServingDriver();
  return driver == nullptr || path == nullptr ? std::string() : driver->OpenRefusal(path);
}

}  // namespace winapi
