// The stand-in's windows: message-only ones, which receive the device
// notices registered for them (RegisterDeviceNotificationA) as Windows sends
// them, WM_DEVICECHANGE with the record in lParam, valid during the call.
#pragma once

#include <functional>

#include "winapi/winapi.h"

namespace winapi {
namespace standin {

using WindowProcedure =
    std::function<void(HWND window, UINT message, WPARAM wParam, LPARAM lParam)>;

// A window whose messages are handed to `procedure` one at a time, in the
// order they were sent, on a thread of the stand-in's own. It counts as a
// handle in the census until destroyed.
HWND CreateMessageWindow(WindowProcedure procedure);

// Ends the window: messages not yet handed over are dropped. Returning, the
// procedure is neither running nor to run again, unless it is the procedure
// that destroys its window (it then ends after that call). FALSE with
// ERROR_INVALID_HANDLE for a window that is not one.
BOOL DestroyMessageWindow(HWND window);

}  // namespace standin
}  // namespace winapi
