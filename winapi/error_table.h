/* The Win32 errors the package names, with their values as Windows defines
 * them: X(name, value, fault). `fault` is 1 where a Trameursim fault may give
 * the error by its name. C and C++ both read it: the stand-in defines its
 * constants from it, messages name errors from it, and on Windows the build
 * checks each value against the platform's own (error_check.cpp). Kept in
 * order of value. */
#ifndef TRAMEUR_WINAPI_ERROR_TABLE_H
#define TRAMEUR_WINAPI_ERROR_TABLE_H

#define TRAMEUR_WIN32_ERRORS(X)          \
  X(ERROR_INVALID_FUNCTION, 1, 0)        \
  X(ERROR_FILE_NOT_FOUND, 2, 1)          \
  X(ERROR_PATH_NOT_FOUND, 3, 0)          \
  X(ERROR_ACCESS_DENIED, 5, 1)           \
  X(ERROR_INVALID_HANDLE, 6, 1)          \
  X(ERROR_NOT_ENOUGH_MEMORY, 8, 1)       \
  X(ERROR_INVALID_DATA, 13, 1)           \
  X(ERROR_NOT_READY, 21, 0)              \
  X(ERROR_GEN_FAILURE, 31, 1)            \
  X(ERROR_SHARING_VIOLATION, 32, 0)      \
  X(ERROR_NOT_SUPPORTED, 50, 1)          \
  X(ERROR_INVALID_PARAMETER, 87, 1)      \
  X(ERROR_SEM_TIMEOUT, 121, 1)           \
  X(ERROR_INSUFFICIENT_BUFFER, 122, 1)   \
  X(ERROR_BUSY, 170, 0)                  \
  X(ERROR_ALREADY_EXISTS, 183, 0)        \
  X(ERROR_NO_MORE_ITEMS, 259, 1)         \
  X(ERROR_NOT_OWNER, 288, 0)             \
  X(ERROR_OPERATION_ABORTED, 995, 1)     \
  X(ERROR_IO_INCOMPLETE, 996, 0)         \
  X(ERROR_IO_PENDING, 997, 0)            \
  X(ERROR_NOACCESS, 998, 0)              \
  X(ERROR_IO_DEVICE, 1117, 0)            \
  X(ERROR_DEVICE_NOT_CONNECTED, 1167, 1) \
  X(ERROR_NOT_FOUND, 1168, 0)            \
  X(ERROR_TIMEOUT, 1460, 0)              \
  X(ERROR_INVALID_USER_BUFFER, 1784, 1)

#endif
