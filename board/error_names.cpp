/*
 * Looks a Win32 error up in a table expanded from TRAMEUR_WIN32_ERRORS; where two entries share a
 * number, the first one's name is returned.
 */
#include "board/error_names.h"

#include "winapi/error_table.h"

namespace board {

namespace {

struct Named {
  std::uint32_t error;
  const char* name;
};

#define TRAMEUR_NAMED_ERROR(name, value, fault) {value, #name},
constexpr Named kNames[] = {TRAMEUR_WIN32_ERRORS(TRAMEUR_NAMED_ERROR)};
#undef TRAMEUR_NAMED_ERROR

}  // namespace

std::string Win32ErrorName(std::uint32_t error) {
  for (const Named& named : kNames) {
    if (named.error == error) return named.name;
  }
  return std::to_string(error);
}

}  // namespace board
