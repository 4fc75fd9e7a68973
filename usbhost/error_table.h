// How libusb's outcomes reach the library: one table from libusb's error
// codes and transfer statuses to the Win32 error of the request, the status
// words written into its record, and the reason a failed open is logged with.
#pragma once

#include <libusb.h>

#include <cstdint>

#include "winapi/winapi.h"

namespace usbhost {

struct Outcome {
  DWORD error = 0;                  // the Win32 error the request completes with
  std::uint32_t requestStatus = 0;  // written into the record
  std::uint32_t transferStatus = 0;
  const char* reason = "";  // "permission", "busy", "gone", ... for the open-failure log
};

// A libusb_error (0 is success).
Outcome OutcomeOfError(int error);
// A finished transfer's status.
Outcome OutcomeOfTransfer(libusb_transfer_status status);

}  // namespace usbhost
