// On Windows a name is UTF-8 and opens through the wide-character calls: the
// narrow ones would read it in the ANSI code page, where most names beyond
// ASCII are other characters or none. A full path of MAX_PATH characters or
// more opens in its extended form (\\?\), which has no such bound.
#include "winapi/file_open.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <string>

#include "winapi/winapi.h"

namespace {

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

// The UTF-16 name, or an empty one when `name` is not UTF-8.
std::wstring Wide(const std::string& name) {
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                   static_cast<int>(name.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                      &wide[0], length);
  return wide;
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// The name to open: as given while its full path is short, else the full
// path (back slashes, . and .. resolved, as the extended form needs them) in
// the extended form.
std::wstring Openable(const std::wstring& name) {
  if (StartsWith(name, L"\\\\?\\")) return name;
  DWORD length = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (length == 0) return name;
  std::wstring full(length, L'\0');
  DWORD written = GetFullPathNameW(name.c_str(), length, &full[0], nullptr);
  if (written == 0 || written >= length) return name;
  full.resize(written);
  if (full.size() < MAX_PATH || StartsWith(full, L"\\\\.\\")) return name;
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return name;
}

}  // namespace

namespace winapi {

const char* FileNameEncoding() {
  return "utf-8";
}

OpenedForReading OpenForReading(const std::string& name) {
  OpenedForReading opened;
  std::wstring wide = Wide(name);
  if (wide.empty()) {
    opened.error = name.empty() ? ENOENT : EILSEQ;
    return opened;
  }
  // Backup semantics let a directory open, so that it is told from a file
  // that may not be read.
  HANDLE handle = CreateFileW(Openable(wide).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    opened.error = ErrnoOf(GetLastError());
    return opened;
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &information)) {
    opened.directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    opened.regular = !opened.directory;
    opened.size =
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  }
  if (opened.directory) {
    CloseHandle(handle);
    opened.error = EISDIR;
    return opened;
  }
  int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (descriptor == -1) {
    CloseHandle(handle);
    opened.error = EMFILE;
    return opened;
  }
  opened.file = _fdopen(descriptor, "rb");
  if (opened.file == nullptr) {
    opened.error = errno != 0 ? errno : EMFILE;
    _close(descriptor);
  }
  return opened;
}

}  // namespace winapi
