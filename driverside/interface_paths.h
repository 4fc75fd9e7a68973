// The class under which a driver publishes its boards' interfaces, and the
// parts of an interface path that every driver writes and reads alike.
#pragma once

#include <string>

#include "winapi/winapi.h"

namespace driverside {

// {AE18AA60-7F6A-11D4-97DD-00010229B959}: the class every board joins unless told otherwise.
extern const GUID kDefaultClassGuid;

// "{ae18aa60-7f6a-11d4-97dd-00010229b959}": lowercase, with braces.
std::string GuidText(const GUID& guid);

// Whether `given` names the interface `published`: paths compare without
// regard to case, as the platform's own do.
bool SamePath(const std::string& given, const std::string& published);

}  // namespace driverside
