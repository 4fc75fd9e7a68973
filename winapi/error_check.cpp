// Built on Windows only: every value in the error table is the platform's.
#include "winapi/error_table.h"
#include "winapi/winapi.h"

#define TRAMEUR_CHECK_ERROR(name, value, fault) \
  static_assert(name == value, #name " differs from the platform's value");
TRAMEUR_WIN32_ERRORS(TRAMEUR_CHECK_ERROR)
#undef TRAMEUR_CHECK_ERROR
