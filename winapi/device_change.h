// What a WM_DEVICECHANGE says of an interface, read the same by both halves
// of winapi/notice_window.h.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "winapi/winapi.h"

namespace winapi {

// Whether the message tells of an interface of `classGuid` arriving
// (`arrived` true) or removed, with its path.
inline bool ReadInterfaceChange(const GUID& classGuid, WPARAM kind, LPARAM data, std::string& path,
                                bool& arrived) {
  if (kind != DBT_DEVICEARRIVAL && kind != DBT_DEVICEREMOVECOMPLETE) return false;
  if (data == 0) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  DEV_BROADCAST_HDR header;
  std::memcpy(&header, bytes, sizeof header);
  const std::size_t head = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
  if (header.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE || header.dbch_size <= head)
    return false;
  DEV_BROADCAST_DEVICEINTERFACE_A record;
  std::memcpy(&record, bytes, head);
  if (!(record.dbcc_classguid == classGuid)) return false;
  const char* name = reinterpret_cast<const char*>(bytes + head);
  const std::size_t room = header.dbch_size - head;
  path.clear();
  if (room >= 2 && name[0] != '\0' && name[1] == '\0') {
    // Wine gives the wide record whichever form was registered for; a
    // device path is ASCII.
    for (std::size_t i = 0; i + 1 < room; i += 2) {
      const unsigned unit = static_cast<unsigned char>(name[i]) |
                            (static_cast<unsigned>(static_cast<unsigned char>(name[i + 1])) << 8);
      if (unit == 0) break;
      path.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
  } else {
    path.assign(name, strnlen(name, room));
  }
  arrived = kind == DBT_DEVICEARRIVAL;
  return true;
}

}  // namespace winapi
