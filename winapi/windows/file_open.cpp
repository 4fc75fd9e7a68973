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

// The UTF-16 name, or an empty one when `name` is not UTF-8. A UTF-16 half
// encoded alone is taken as that half: Tcl 8.4 (and a Tcl 8 of 16-bit
// characters) holds a character beyond U+FFFF as its two halves, each
// encoded alone, and Windows names are sequences of such halves.
std::wstring Wide(const std::string& name) {
  std::wstring wide;
  std::size_t at = 0;
  while (at < name.size()) {
    unsigned char lead = static_cast<unsigned char>(name[at]);
    std::size_t more;
    if (lead < 0x80) {
      more = 0;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      more = 1;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      more = 2;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      more = 3;
    } else {
      return std::wstring();
    }
    if (name.size() - at <= more) return std::wstring();
    std::uint32_t code = more == 0 ? lead : lead & (0x3Fu >> more);
    for (std::size_t i = 1; i <= more; ++i) {
      unsigned char next = static_cast<unsigned char>(name[at + i]);
      if ((next & 0xC0) != 0x80) return std::wstring();
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms and code points past U+10FFFF name nothing.
    if ((more == 2 && code < 0x800) || (more == 3 && (code < 0x10000 || code > 0x10FFFF)))
      return std::wstring();
    if (code >= 0x10000) {
      code -= 0x10000;
      wide += static_cast<wchar_t>(0xD800 + (code >> 10));
      wide += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
    } else {
      wide += static_cast<wchar_t>(code);
    }
    at += more + 1;
  }
  return wide;
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// The name to open: as given while its full path is short, else the full
// path (back slashes, . and .. resolved, as the extended form needs them) in
// the extended form.
std::wstring Openable(const std::wstring& name) {
  // Windows takes the extended form as it is, where a slash is part of no
  // name: Tcl's open reads the slashes as separators, and so do we.
  if (StartsWith(name, L"\\\\?\\")) {
    std::wstring extended = name;
    for (wchar_t& c : extended)
      if (c == L'/') c = L'\\';
    return extended;
  }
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
