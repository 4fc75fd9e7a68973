/*
 * Translates libusb error codes and transfer statuses into Outcome values, so that both kinds of
 * failure come out in the same terms. One constant table serves both lookups: each scans it from
 * the top, one by the error column and the other by the status column, and returns a copy of the
 * first matching row's outcome. A code without a row gets the last row's general failure, so a
 * lookup always yields an outcome.
 */
#include "usbhost/error_table.h"

#include "driverside/status_words.h"

namespace usbhost {

namespace {

// A transfer status has no libusb_error of its own; rows for them carry kNone
// as the error and the status in `status`.
constexpr int kNone = 1;
// Transfer statuses start at 0, so -1 in a row matches none of them.
constexpr int kNoStatus = -1;

constexpr DWORD kErrorBusy = 170;  // ERROR_BUSY

// One row can answer both lookups, as LIBUSB_ERROR_TIMEOUT and LIBUSB_TRANSFER_TIMED_OUT share
// theirs; a row with a placeholder serves only one.
struct Row {
  int error;   // libusb_error, or kNone
  int status;  // libusb_transfer_status, or kNoStatus
  Outcome outcome;
};

using driverside::kRequestStatusCancelled;
using driverside::kRequestStatusFailed;
using driverside::kRequestStatusGone;
using driverside::kRequestStatusTimeout;
using driverside::kTransferStatusCancelled;
using driverside::kTransferStatusGone;
using driverside::kTransferStatusOverflow;
using driverside::kTransferStatusStall;
using driverside::kTransferStatusTimeout;

// The one table. The last row is what any other code becomes.
constexpr Row kRows[] = {
    {LIBUSB_SUCCESS, LIBUSB_TRANSFER_COMPLETED, {0, 0, 0, ""}},
    {LIBUSB_ERROR_NO_DEVICE,
     LIBUSB_TRANSFER_NO_DEVICE,
     {ERROR_DEVICE_NOT_CONNECTED, kRequestStatusGone, kTransferStatusGone, "gone"}},
    {LIBUSB_ERROR_NOT_FOUND,
     kNoStatus,
     {ERROR_FILE_NOT_FOUND, kRequestStatusGone, kTransferStatusGone, "gone"}},
    {LIBUSB_ERROR_TIMEOUT,
     LIBUSB_TRANSFER_TIMED_OUT,
     {ERROR_SEM_TIMEOUT, kRequestStatusTimeout, kTransferStatusTimeout, "time-out"}},
    {LIBUSB_ERROR_PIPE,
     LIBUSB_TRANSFER_STALL,
     {ERROR_GEN_FAILURE, kRequestStatusFailed, kTransferStatusStall, "stall"}},
    {LIBUSB_ERROR_BUSY,
     kNoStatus,
     {kErrorBusy, kRequestStatusFailed, kTransferStatusStall, "busy"}},
    {LIBUSB_ERROR_ACCESS,
     kNoStatus,
     {ERROR_ACCESS_DENIED, kRequestStatusFailed, kTransferStatusStall, "permission"}},
    {LIBUSB_ERROR_OVERFLOW,
     LIBUSB_TRANSFER_OVERFLOW,
     {ERROR_INSUFFICIENT_BUFFER, kRequestStatusFailed, kTransferStatusOverflow, "overflow"}},
    {LIBUSB_ERROR_INTERRUPTED,
     LIBUSB_TRANSFER_CANCELLED,
     {ERROR_OPERATION_ABORTED, kRequestStatusCancelled, kTransferStatusCancelled, "cancelled"}},
    {LIBUSB_ERROR_INVALID_PARAM,
     kNoStatus,
     {ERROR_INVALID_PARAMETER, kRequestStatusFailed, kTransferStatusStall, "invalid"}},
    {LIBUSB_ERROR_NO_MEM,
     kNoStatus,
     {ERROR_NOT_ENOUGH_MEMORY, kRequestStatusFailed, kTransferStatusStall, "no memory"}},
    {LIBUSB_ERROR_NOT_SUPPORTED,
     kNoStatus,
     {ERROR_NOT_SUPPORTED, kRequestStatusFailed, kTransferStatusStall, "not supported"}},
    {kNone,
     LIBUSB_TRANSFER_ERROR,
     {ERROR_GEN_FAILURE, kRequestStatusFailed, kTransferStatusStall, "failed"}},
};

}  // namespace

// LIBUSB_ERROR_IO, for instance, has no row and comes out as ERROR_GEN_FAILURE with "failed". Only
// 0 counts as success: a positive value falls to the last row too.
Outcome OutcomeOfError(int error) {
  for (const Row& row : kRows)
    if (row.error == error) return row.outcome;
  // The index is worked out from the table's size, so new rows must go in above the last one.
  return kRows[sizeof kRows / sizeof kRows[0] - 1].outcome;
}

// LIBUSB_TRANSFER_STALL gives the same outcome as LIBUSB_ERROR_PIPE, since one row holds both.
Outcome OutcomeOfTransfer(libusb_transfer_status status) {
  for (const Row& row : kRows)
    if (row.status == status) return row.outcome;
  return kRows[sizeof kRows / sizeof kRows[0] - 1].outcome;
}

}  // namespace usbhost
