// The stand-in's tests serve it with drivers of their own: none serves until
// a test installs one.
#include "winapi/standin/control.h"

winapi::Driver* winapi::DefaultDriver() {
  return nullptr;
}
