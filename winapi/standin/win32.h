// Our own declarations of the Win32 types, constants and calls that the
// device library uses, for platforms that are not Windows. Record layouts and
// sizes are those of a 64-bit Windows build; the implementation checks the
// size fields the way the platform does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winapi/error_table.h"

#define WINAPI

using BOOL = int;
using BYTE = std::uint8_t;
using CHAR = char;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using ULONG_PTR = std::uintptr_t;
using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;
using HWND = void*;
using HDEVINFO = void*;
using HDEVNOTIFY = void*;
using LPCSTR = const char*;
using PCSTR = const char*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
#define ANYSIZE_ARRAY 1

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
inline bool operator!=(const GUID& a, const GUID& b) {
  return !(a == b);
}

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// The platform's layout has an anonymous struct inside the union.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
struct OVERLAPPED {
  ULONG_PTR Internal;      // NTSTATUS of the request; STATUS_PENDING while pending
  ULONG_PTR InternalHigh;  // bytes transferred, once complete
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
};
#pragma GCC diagnostic pop
using LPOVERLAPPED = OVERLAPPED*;

// SetupAPI records.
struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  CHAR DevicePath[ANYSIZE_ARRAY];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;

static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "64-bit record size");
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "64-bit record size");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8, "64-bit fixed part");
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4, "path offset");

// Device-change notification filters, and the records WM_DEVICECHANGE
// carries: every one starts with this header.
struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};

struct DEV_BROADCAST_DEVICEINTERFACE_A {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  char dbcc_name[1];
};

struct DEV_BROADCAST_HANDLE {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
  HANDLE dbch_handle;
  HDEVNOTIFY dbch_hdevnotify;
  GUID dbch_eventguid;
  LONG dbch_nameoffset;
  BYTE dbch_data[1];
};

static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32, "filter size");
static_assert(sizeof(DEV_BROADCAST_HANDLE) == 56, "64-bit filter size");

// Error codes, from the one table of them.
#define ERROR_SUCCESS 0UL
#define TRAMEUR_ERROR_CONSTANT(name, value, fault) constexpr DWORD name = value;
TRAMEUR_WIN32_ERRORS(TRAMEUR_ERROR_CONSTANT)
#undef TRAMEUR_ERROR_CONSTANT

#define STATUS_PENDING 0x00000103UL

// CreateFileA.
#define GENERIC_READ 0x80000000UL
#define GENERIC_WRITE 0x40000000UL
#define FILE_SHARE_READ 0x00000001UL
#define FILE_SHARE_WRITE 0x00000002UL
#define OPEN_EXISTING 3UL
#define FILE_FLAG_OVERLAPPED 0x40000000UL

// Waits.
#define INFINITE 0xFFFFFFFFUL
#define WAIT_OBJECT_0 0x00000000UL
#define WAIT_ABANDONED 0x00000080UL
#define WAIT_TIMEOUT 0x00000102UL
#define WAIT_FAILED 0xFFFFFFFFUL

// SetupDiGetClassDevsA flags.
#define DIGCF_DEFAULT 0x00000001UL
#define DIGCF_PRESENT 0x00000002UL
#define DIGCF_ALLCLASSES 0x00000004UL
#define DIGCF_PROFILE 0x00000008UL
#define DIGCF_DEVICEINTERFACE 0x00000010UL

// Notifications.
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000UL
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005UL
#define DBT_DEVTYP_HANDLE 0x00000006UL
#define WM_DEVICECHANGE 0x0219U
#define DBT_DEVICEARRIVAL 0x8000U
#define DBT_DEVICEREMOVECOMPLETE 0x8004U

// I/O control code composition.
#define FILE_DEVICE_UNKNOWN 0x00000022UL
#define METHOD_BUFFERED 0UL
#define METHOD_IN_DIRECT 1UL
#define METHOD_OUT_DIRECT 2UL
#define METHOD_NEITHER 3UL
#define FILE_ANY_ACCESS 0UL
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                                     DWORD Flags);
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI CloseHandle(HANDLE hObject);
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);
// An event or a mutex. A mutex is owned by one thread at a time, which may
// wait for it again (each wait then needs its ReleaseMutex); a thread that
// gets it after its owner ended without releasing it gets WAIT_ABANDONED,
// and owns it.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// A named mutex is one object for every handle made with its name: a later
// create gives another handle to it, with ERROR_ALREADY_EXISTS as the last
// error, and does not take it even with bInitialOwner.
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                           LPCSTR lpName);
// FALSE with ERROR_NOT_OWNER unless the calling thread owns the mutex.
BOOL WINAPI ReleaseMutex(HANDLE hMutex);
// Asks the driver to cancel the requests pending on hFile (issued by any
// thread), or only the one issued with lpOverlapped. TRUE once asked; FALSE
// with ERROR_NOT_FOUND when none is pending. It does not wait: the requests
// complete later (ERROR_OPERATION_ABORTED when the driver honours the cancel).
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD dwErrCode);

HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter,
                                              DWORD Flags);
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle);
