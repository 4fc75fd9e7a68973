/* install FILE.inf: puts the fixture's root-enumerated device in place and
 * its driver on it, then waits until the control channel answers.
 * install --wait: only waits (a prefix that already has the driver). */
/* clang-format off */
#include <windows.h>
#include <newdev.h>
#include <setupapi.h>
/* clang-format on */
#include <stdio.h>
#include <string.h>

#include "sim/channel/channel.h"
#include "host.h"

#define SLOTS HOST_SLOTS

static const char hardware_id[] = "trameur_fixture_board\0";

static int fail(const char* step) {
  printf("install: %s failed with error %lu\n", step, GetLastError());
  return 1;
}

static int wait_for_channel(void) {
  int tries;
  /* The driver may take long to start on a busy machine: up to 30 s. */
  for (tries = 0; tries < 600; ++tries) {
    HANDLE channel = CreateFileA(TRAMEUR_CHANNEL_PATH, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                 OPEN_EXISTING, 0, NULL);
    if (channel != INVALID_HANDLE_VALUE) {
      CloseHandle(channel);
      return 0;
    }
    Sleep(50);
  }
  return fail("opening the control channel");
}

int main(int argc, char** argv) {
  static const GUID no_class;
  SP_DEVINFO_DATA device = {sizeof device};
  char inf[MAX_PATH];
  BOOL reboot = FALSE;
  HDEVINFO set;
  int slot;

  if (argc != 2) {
    printf("usage: install FILE.inf | --wait\n");
    return 2;
  }
  if (!strcmp(argv[1], "--wait")) return wait_for_channel();
  if (!GetFullPathNameA(argv[1], sizeof inf, inf, NULL)) return fail("GetFullPathNameA");
  set = SetupDiCreateDeviceInfoList(NULL, NULL);
  if (set == INVALID_HANDLE_VALUE) return fail("SetupDiCreateDeviceInfoList");
  /* One device per board slot, as many as the driver serves. */
  for (slot = 0; slot < SLOTS; ++slot) {
    char name[64];
    snprintf(name, sizeof name, "root\\trameur_fixture\\%04d", slot);
    if (!SetupDiCreateDeviceInfoA(set, name, &no_class, NULL, NULL, 0, &device))
      return fail("SetupDiCreateDeviceInfoA");
    if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, (const BYTE*)hardware_id,
                                           sizeof hardware_id))
      return fail("SetupDiSetDeviceRegistryPropertyA");
    if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device))
      return fail("DIF_REGISTERDEVICE");
  }
  if (!UpdateDriverForPlugAndPlayDevicesA(NULL, "trameur_fixture_board", inf, INSTALLFLAG_FORCE,
                                          &reboot))
    return fail("UpdateDriverForPlugAndPlayDevicesA");
  SetupDiDestroyDeviceInfoList(set);
  if (wait_for_channel()) return 1;
  printf("install: fixture board driver in place\n");
  return 0;
}
