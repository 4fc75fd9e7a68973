// Where a device interface sits on its bus, as the driver tells it: outside
// Windows the driver that serves the stand-in gives it (the libusb driver:
// BUS-PORT.PORT..., e.g. 1-4.2). Empty on Windows, whose interface paths
// already name the device, and wherever the driver does not know.
#pragma once

#include <string>

namespace winapi {

std::string InterfaceLocation(const char* path);

}  // namespace winapi
