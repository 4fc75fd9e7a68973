// Why the driver refused to open a device path, in words for the user, when
// it can say more than the error: outside Windows, the libusb driver names
// the device node whose permissions keep the user off and the udev rule that
// would let them in. Empty on Windows, whose error is all the system tells,
// and after an open that the driver did not refuse for want of permission.
#pragma once

#include <string>

namespace winapi {

// Asked right after CreateFileA failed on `path`.
std::string OpenRefusal(const char* path);

}  // namespace winapi
