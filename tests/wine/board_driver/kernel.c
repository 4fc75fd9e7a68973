/* The kernel side of the fixture board driver: a WDM function driver for
 * the fixture's root-enumerated devices, one per board slot. The board at
 * position N (in attach order) is published on slot N, under the board's
 * class GUID. Every open, close and device request on a slot goes to the
 * host of the emulator (host.h); the control channel (channel.h) is served
 * on a control device of its own.
 *
 * It only loads under Wine, which runs drivers in a user-mode process: the
 * host is user-mode C++ (heap, threads, exceptions). Wine 8 cannot open a
 * name past a device (an interface's reference string), hence a device per
 * board rather than one device with an interface per board. */
#include <ntddk.h>

#include "sim/channel/channel.h"
#include "host.h"

/* As many as the installer makes: root\trameur_fixture\0000 onwards. */
#define SLOTS HOST_SLOTS

/* What a file object's FsContext2 says of it. */
#define FILE_BOARD ((void*)1)
#define FILE_CHANNEL ((void*)2)
#define FILE_CLOSED ((void*)3)

typedef struct {
  DEVICE_OBJECT* device; /* ours, on top of the slot's physical device */
  DEVICE_OBJECT* physical;
  DEVICE_OBJECT* lower;
  int started;
  int published;
  unsigned char guid[16];
  UNICODE_STRING link;
} slot;

static slot slots[SLOTS];
static DEVICE_OBJECT* channel_device;
static UNICODE_STRING channel_link;
static FAST_MUTEX publish_lock;

extern char __ImageBase;
int __stdcall DllMainCRTStartup(void* module, unsigned long reason, void* reserved);

/* Win32 errors travel as NTSTATUS values of the Win32 facility, which the
 * I/O manager turns back into the same error for the caller. */
static NTSTATUS status_of(uint32_t error) {
  return error == 0 ? STATUS_SUCCESS : (NTSTATUS)(0xC0070000u | (error & 0xFFFFu));
}

static NTSTATUS finish(IRP* irp, NTSTATUS status, ULONG_PTR bytes) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = bytes;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* A failed transfer still reports the bytes it moved before it failed. */
static void complete(void* irp, uint32_t error, uint32_t bytes) {
  finish((IRP*)irp, status_of(error), bytes);
}

static slot* slot_of(DEVICE_OBJECT* device) {
  size_t i;
  for (i = 0; i < SLOTS; ++i)
    if (slots[i].device && slots[i].device == device) return &slots[i];
  return NULL;
}

static void withdraw(slot* s) {
  if (!s->published) return;
  IoSetDeviceInterfaceState(&s->link, FALSE);
  RtlFreeUnicodeString(&s->link);
  s->published = 0;
}

/* Brings the published interfaces in line with the emulator's boards. */
static void publish(void) {
  unsigned char guids[SLOTS][16];
  size_t count, i;

  ExAcquireFastMutex(&publish_lock);
  count = host_boards(guids, SLOTS);
  for (i = 0; i < SLOTS; ++i) {
    slot* s = &slots[i];
    int wanted = i < count && s->started;
    if (s->published && (!wanted || RtlCompareMemory(s->guid, guids[i], 16) != 16)) withdraw(s);
    if (!wanted || s->published) continue;
    RtlCopyMemory(s->guid, guids[i], 16);
    if (IoRegisterDeviceInterface(s->physical, (const GUID*)s->guid, NULL, &s->link) !=
        STATUS_SUCCESS)
      continue;
    IoSetDeviceInterfaceState(&s->link, TRUE);
    s->published = 1;
  }
  ExReleaseFastMutex(&publish_lock);
}

static NTSTATUS NTAPI on_create(DEVICE_OBJECT* device, IRP* irp) {
  FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  slot* s = slot_of(device);
  uint64_t id = 0;
  uint32_t error;

  if (device == channel_device) {
    file->FsContext = (void*)(ULONG_PTR)host_channel_open();
    file->FsContext2 = FILE_CHANNEL;
    return finish(irp, STATUS_SUCCESS, 0);
  }
  if (!s) return finish(irp, STATUS_NO_SUCH_DEVICE, 0);
  error = host_open((size_t)(s - slots), &id);
  if (error == 0) {
    file->FsContext = (void*)(ULONG_PTR)id;
    file->FsContext2 = FILE_BOARD;
  }
  return finish(irp, status_of(error), 0);
}

/* A file is closed once, at the first of its cleanup and its close: the
 * emulator completes its pending requests then. */
static NTSTATUS NTAPI on_cleanup_close(DEVICE_OBJECT* device, IRP* irp) {
  FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  (void)device;
  if (file && file->FsContext2 == FILE_BOARD) host_close((ULONG_PTR)file->FsContext);
  if (file && file->FsContext2 == FILE_CHANNEL) host_channel_close((ULONG_PTR)file->FsContext);
  if (file && file->FsContext2) file->FsContext2 = FILE_CLOSED;
  return finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS on_channel(IRP* irp, IO_STACK_LOCATION* stack) {
  uint32_t bytes = 0;
  void* buffer = irp->AssociatedIrp.SystemBuffer;
  uint32_t error = host_channel_request(
      (ULONG_PTR)stack->FileObject->FsContext, stack->Parameters.DeviceIoControl.IoControlCode,
      buffer, stack->Parameters.DeviceIoControl.InputBufferLength, buffer,
      stack->Parameters.DeviceIoControl.OutputBufferLength, &bytes);
  /* A call may have attached or detached boards. */
  publish();
  return finish(irp, status_of(error), error == 0 ? bytes : 0);
}

static NTSTATUS NTAPI on_device_control(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  FILE_OBJECT* file = stack->FileObject;
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  void* input;
  void* output;

  if (!file) return finish(irp, STATUS_INVALID_HANDLE, 0);
  if (device == channel_device && file->FsContext2 == FILE_CHANNEL) return on_channel(irp, stack);
  if (file->FsContext2 != FILE_BOARD) return finish(irp, STATUS_INVALID_HANDLE, 0);
  switch (code & 3) {
    case METHOD_NEITHER:
      input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
      output = irp->UserBuffer;
      break;
    case METHOD_BUFFERED:
      input = output = irp->AssociatedIrp.SystemBuffer;
      break;
    default: /* direct: the input is a copy, the output the caller's pages */
      input = irp->AssociatedIrp.SystemBuffer;
      output = irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)
                               : NULL;
      break;
  }
  /* The emulator completes now or later (from its timer thread, or inside
   * another request): pending either way. */
  IoMarkIrpPending(irp);
  host_io_control((ULONG_PTR)file->FsContext, code, input,
                  stack->Parameters.DeviceIoControl.InputBufferLength, output,
                  stack->Parameters.DeviceIoControl.OutputBufferLength,
                  !(file->Flags & FO_SYNCHRONOUS_IO), irp);
  return STATUS_PENDING;
}

static NTSTATUS NTAPI on_pnp(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  slot* s = slot_of(device);
  DEVICE_OBJECT* lower;
  NTSTATUS status;

  if (!s) return finish(irp, STATUS_NO_SUCH_DEVICE, 0);
  lower = s->lower;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      ExAcquireFastMutex(&publish_lock);
      s->started = 1;
      ExReleaseFastMutex(&publish_lock);
      publish();
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE:
      ExAcquireFastMutex(&publish_lock);
      withdraw(s);
      s->started = 0;
      s->device = NULL;
      ExReleaseFastMutex(&publish_lock);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      status = IoCallDriver(lower, irp);
      IoDetachDevice(lower);
      IoDeleteDevice(device);
      return status;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

/* The slot's number is the instance number in the device's interface path
 * ("...#trameur_fixture#0003#{...}"), so that slots enumerate in order. */
static int slot_number(DEVICE_OBJECT* physical) {
  /* The boards' default class: registering is not enabling. */
  static const GUID probe = {
      0xAE18AA60, 0x7F6A, 0x11D4, {0x97, 0xDD, 0x00, 0x01, 0x02, 0x29, 0xB9, 0x59}};
  UNICODE_STRING link;
  int number = -1;
  USHORT i, length;
  if (IoRegisterDeviceInterface(physical, &probe, NULL, &link) != STATUS_SUCCESS) return -1;
  length = link.Length / sizeof(WCHAR);
  for (i = 0; i + 5 < length; ++i) {
    if (link.Buffer[i] == L'#' && link.Buffer[i + 5] == L'#') {
      USHORT j;
      number = 0;
      for (j = 1; j <= 4; ++j) {
        WCHAR c = link.Buffer[i + j];
        if (c < L'0' || c > L'9') break;
        number = number * 10 + (c - L'0');
      }
      if (j == 5) break;
      number = -1;
    }
  }
  RtlFreeUnicodeString(&link);
  return number;
}

static NTSTATUS NTAPI on_add_device(DRIVER_OBJECT* driver, DEVICE_OBJECT* physical) {
  int number = slot_number(physical);
  DEVICE_OBJECT* device;
  NTSTATUS status;
  if (number < 0 || number >= SLOTS || slots[number].device) return STATUS_NO_SUCH_DEVICE;
  status = IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (status != STATUS_SUCCESS) return status;
  ExAcquireFastMutex(&publish_lock);
  slots[number].physical = physical;
  slots[number].lower = IoAttachDeviceToDeviceStack(device, physical);
  slots[number].device = device;
  ExReleaseFastMutex(&publish_lock);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

static VOID NTAPI on_unload(DRIVER_OBJECT* driver) {
  (void)driver;
  IoDeleteSymbolicLink(&channel_link);
  if (channel_device) IoDeleteDevice(channel_device);
}

static NTSTATUS create_channel(DRIVER_OBJECT* driver) {
  UNICODE_STRING name;
  NTSTATUS status;
  RtlInitUnicodeString(&name, TRAMEUR_CHANNEL_DEVICE);
  RtlInitUnicodeString(&channel_link, TRAMEUR_CHANNEL_LINK);
  status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &channel_device);
  if (status != STATUS_SUCCESS) return status;
  status = IoCreateSymbolicLink(&channel_link, &name);
  if (status != STATUS_SUCCESS) IoDeleteDevice(channel_device);
  channel_device->Flags &= ~DO_DEVICE_INITIALIZING;
  return status;
}

NTSTATUS NTAPI DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registry) {
  NTSTATUS status;
  /* A .sys that imports user-mode DLLs is loaded as one: its entry point is
   * first called as DllMain(module, reason, reserved), which must start (and
   * later stop) the C and C++ runtime; ntoskrnl then calls it as DriverEntry. */
  if ((void*)driver == (void*)&__ImageBase)
    return DllMainCRTStartup(&__ImageBase, (unsigned long)(ULONG_PTR)registry, NULL);

  ExInitializeFastMutex(&publish_lock);
  if (host_start(complete) != 0) return STATUS_UNSUCCESSFUL;
  status = create_channel(driver);
  if (status != STATUS_SUCCESS) return status;
  driver->DriverExtension->AddDevice = on_add_device;
  driver->DriverUnload = on_unload;
  driver->MajorFunction[IRP_MJ_PNP] = on_pnp;
  driver->MajorFunction[IRP_MJ_CREATE] = on_create;
  driver->MajorFunction[IRP_MJ_CLEANUP] = on_cleanup_close;
  driver->MajorFunction[IRP_MJ_CLOSE] = on_cleanup_close;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = on_device_control;
  return STATUS_SUCCESS;
}
