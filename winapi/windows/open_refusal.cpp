#include "winapi/open_refusal.h"

namespace winapi {

std::string OpenRefusal(const char*) {
  return std::string();
}

}  // namespace winapi
