// The Win32 calls that the device library makes. On Windows these are the
// platform's own; elsewhere they come from our stand-in, which hands every
// device request to the installed driver object (winapi/driver.h).
#pragma once

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <setupapi.h>
#include <dbt.h>
// clang-format on
#else
#include "winapi/standin/win32.h"
#endif
