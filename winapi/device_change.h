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
  path.assign(name, strnlen(name, header.dbch_size - head));
  arrived = kind == DBT_DEVICEARRIVAL;
  return true;
}

}  // namespace winapi
