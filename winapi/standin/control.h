// What tests and the emulator use to steer the stand-in: the installed driver,
// the census of live objects, and the faults that belong to the system rather
// than to the driver.
#pragma once

#include <cstddef>

#include "winapi/census.h"
#include "winapi/driver.h"

namespace winapi {

// Installs the driver that serves every later call; null uninstalls it (then
// enumeration finds nothing and CreateFileA fails with ERROR_FILE_NOT_FOUND).
// Until a driver is installed, DefaultDriver() serves.
// The caller keeps ownership and keeps it alive while it is installed.
void InstallDriver(Driver* driver);
Driver* InstalledDriver();

// The driver that serves until one is installed, asked at each call; null
// for none. Declared here and defined by the program's link, not by the
// stand-in, which knows no driver: the package's by drivers/chooser.cpp.
Driver* DefaultDriver();

Census CurrentCensus();

// The next `count` calls of UnregisterDeviceNotification fail with `error`
// (the registration stays). A count of 0 clears the fault.
void FailUnregisterNotification(DWORD error, unsigned count);
// The next `count` calls of CreateEventA fail with `error`.
void FailCreateEvent(DWORD error, unsigned count);
// The next `count` calls of WaitForSingleObject fail outright: WAIT_FAILED
// with `error`, the event untouched.
void FailWait(DWORD error, unsigned count);
// Clears every fault above.
void ClearFaults();

// Test-only: every wait with a finite time-out (WaitForSingleObject) lasts
// 1/`divisor` of its time, so that a time-out of seconds passes in
// milliseconds; 1 (the default) is real time. For fuzz targets that cannot
// wait out real time-outs; ClearFaults leaves it as it is.
void SetWaitTimeDivisor(unsigned divisor);

// Registrations made on a device handle (DBT_DEVTYP_HANDLE) and on a class
// (DBT_DEVTYP_DEVICEINTERFACE), for tests that check what was registered.
struct Registration {
  HANDLE recipient = nullptr;
  DWORD deviceType = 0;
  HANDLE handle = nullptr;  // DBT_DEVTYP_HANDLE: the device handle
  GUID classGuid{};         // DBT_DEVTYP_DEVICEINTERFACE: the class
};
std::vector<Registration> LiveRegistrations();

}  // namespace winapi
