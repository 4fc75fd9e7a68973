/*
 * Checks how DeviceIoControl carries a request from a caller's handle to a scripted driver and
 * brings the result back. A test typically installs driver.onIoControl, opens a device, issues a
 * request and then reads the outcome from the return value, the last error, the caller's buffers
 * and the OVERLAPPED. The handler may complete the request at once, hand it to another thread or
 * hold it, which decides whether the call returns a final result, reports ERROR_IO_PENDING or
 * blocks. Later tests cover closing with requests outstanding, errors passing through the status
 * field, and cancellation.
 */
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/winapi/fixture.h"

namespace standin_test {
namespace {

// CTL_CODE puts the transfer method in the two lowest bits, the function number above them and the
// device type from bit 16. Function 9 with METHOD_BUFFERED gives 0x220024; function 18 with
// METHOD_NEITHER gives 0x22004B. The method alone decides whether the driver sees a system buffer
// or the caller's own pointers.
constexpr DWORD kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 9, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 18, METHOD_NEITHER, FILE_ANY_ACCESS);

class DeviceIoTest : public StandinTest {
 protected:
  // The driver keeps every request pending until the test completes it.
  void KeepRequests() {
    // Returning without completing is what leaves the request pending. Requests kept this way are
    // ended through driver.CompletePending(error, bytes), or by closing the device.
    driver.onIoControl = [this](const winapi::IoRequestPtr& request) { driver.Keep(request); };
  }
};

// The caller offers 4 bytes, the driver supplies 5 and reports 10. The copy back is limited to the
// 4 offered, while the reported count reaches the caller unchanged as 10.
TEST_F(DeviceIoTest, BufferedRequestGoesThroughASystemBuffer) {
  std::uint8_t in[3] = {1, 2, 3};
  std::uint8_t out[6] = {};
  // The array is 6 bytes long but only 4 are passed as the output size, so the last two 0xEE bytes
  // reveal a copy that runs past the caller's limit.
  std::memset(out, 0xEE, sizeof out);
  const void* seenInput = nullptr;
  driver.onIoControl = [&seenInput](const winapi::IoRequestPtr& request) {
    seenInput = request->input();
    EXPECT_EQ(request->input(), request->output()) << "one buffer for both directions";
    // Claims more bytes than the caller's output holds.
    support::Answer(request, {9, 8, 7, 6, 5}, 10);
  };
  HANDLE device = Open(false);
  DWORD bytes = 0;
  ASSERT_TRUE(DeviceIoControl(device, kBuffered, in, sizeof in, out, 4, &bytes, nullptr));
  EXPECT_EQ(bytes, 10u);
  // The driver must have seen a different address from the caller's array, while the log shows
  // that the contents arrived intact.
  EXPECT_NE(seenInput, static_cast<const void*>(in));
  EXPECT_EQ(driver.Log().at(0).input, std::vector<std::uint8_t>({1, 2, 3}));
  EXPECT_EQ(driver.Log().at(0).outputSize, 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 6),
            std::vector<std::uint8_t>({9, 8, 7, 6, 0xEE, 0xEE}))
      << "copied back no more than the output size";
  CloseHandle(device);
}

// With METHOD_NEITHER there is no intermediate copy: the handler gets the very addresses passed to
// the call, so what it writes lands directly in the caller's array.
TEST_F(DeviceIoTest, NeitherMethodHandsTheCallersBuffers) {
  std::uint8_t in[2] = {4, 5};
  std::uint8_t out[2] = {};
  driver.onIoControl = [&](const winapi::IoRequestPtr& request) {
    EXPECT_EQ(request->input(), static_cast<void*>(in));
    EXPECT_EQ(request->output(), static_cast<void*>(out));
    support::Answer(request, {0xAB}, 1);
  };
  HANDLE device = Open(false);
  DWORD bytes = 0;
  ASSERT_TRUE(DeviceIoControl(device, kNeither, in, 2, out, 2, &bytes, nullptr));
  EXPECT_EQ(bytes, 1u);
  EXPECT_EQ(out[0], 0xAB);
  CloseHandle(device);
}

// The driver fails the request with a count of 5, yet the caller's variable keeps its 77: a failed
// synchronous call does not store the count. The second call repeats the request on the closed
// handle and must fail on the handle itself.
TEST_F(DeviceIoTest, SynchronousFailureLeavesTheByteCount) {
  driver.onIoControl = [](const winapi::IoRequestPtr& request) {
    request->Complete(ERROR_GEN_FAILURE, 5);
  };
  HANDLE device = Open(false);
  DWORD bytes = 77;
  EXPECT_FALSE(DeviceIoControl(device, kBuffered, nullptr, 0, nullptr, 0, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_EQ(bytes, 77u);
  CloseHandle(device);
  EXPECT_FALSE(DeviceIoControl(device, kBuffered, nullptr, 0, nullptr, 0, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceIoTest, OverlappedRequestCompletedAtOnceSignalsTheEvent) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Sampled inside the handler, because the status must already read STATUS_PENDING when the
  // driver receives the request. Completion then overwrites it with 0, so the state cannot be
  // observed after the call.
  ULONG_PTR statusSeenByDriver = 0;
  driver.onIoControl = [&](const winapi::IoRequestPtr& request) {
    statusSeenByDriver = overlapped.Internal;
    EXPECT_TRUE(request->overlapped());
    support::Answer(request, {1, 2}, 2);
  };
  HANDLE device = Open(true);
  std::uint8_t out[2] = {};
  DWORD bytes = 0;
  ASSERT_TRUE(DeviceIoControl(device, kBuffered, nullptr, 0, out, 2, &bytes, &overlapped));
  EXPECT_EQ(statusSeenByDriver, STATUS_PENDING);
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(overlapped.Internal, 0u);
  EXPECT_EQ(overlapped.InternalHigh, 2u);
  // This wait resets the automatic event. The GetOverlappedResult below still succeeds, since for
  // a finished request it goes by the status in the OVERLAPPED and needs no signal.
  EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
  DWORD transferred = 0;
  EXPECT_TRUE(GetOverlappedResult(device, &overlapped, &transferred, FALSE));
  EXPECT_EQ(transferred, 2u);
  CloseHandle(overlapped.hEvent);
  CloseHandle(device);
}

TEST_F(DeviceIoTest, PendingOverlappedRequestCompletesLaterFromAnotherThread) {
  KeepRequests();
  HANDLE device = Open(true);
  OVERLAPPED overlapped{};
  // Left signalled on purpose: issuing a request resets its event.
  overlapped.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  std::uint8_t out[4] = {};
  DWORD bytes = 55;
  EXPECT_FALSE(DeviceIoControl(device, kNeither, nullptr, 0, out, 4, &bytes, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(overlapped.Internal, STATUS_PENDING);
  EXPECT_EQ(winapi::CurrentCensus().pending, 1u);
  // The event was created signalled, so a timeout here proves that issuing the request reset it.
  // Without that reset a caller would take the old signal for the completion.
  EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 20), WAIT_TIMEOUT);
  DWORD transferred = 99;
  // An unfinished request leaves the output count alone, hence the 99 that is still there
  // afterwards.
  EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &transferred, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  EXPECT_EQ(transferred, 99u);

  // The thread writes to a local array through a reference, so it has to be joined before the test
  // returns. The byte is stored before the completion signals the event, which lets the waiting
  // thread read it afterwards.
  std::thread completer([&out, this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out[0] = 0x5A;  // written in place, as METHOD_NEITHER lets the driver
    driver.CompletePending(0, 3);
  });
  EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
  completer.join();
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(overlapped.InternalHigh, 3u);
  EXPECT_TRUE(GetOverlappedResult(device, &overlapped, &transferred, FALSE));
  EXPECT_EQ(transferred, 3u);
  EXPECT_EQ(bytes, 55u) << "the returned-bytes variable is not written later";
  EXPECT_EQ(winapi::CurrentCensus().pending, 0u);
  CloseHandle(overlapped.hEvent);
  CloseHandle(device);
}

// With the wait flag TRUE the call blocks until the other thread completes the request, then
// returns that request's error. The count of 38 is delivered although the request failed.
TEST_F(DeviceIoTest, GetOverlappedResultWaitsForTheCompletion) {
  KeepRequests();
  HANDLE device = Open(true);
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(device, kBuffered, nullptr, 0, nullptr, 0, nullptr, &overlapped));
  std::thread completer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    driver.CompletePending(ERROR_SEM_TIMEOUT, 38);
  });
  DWORD transferred = 0;
  EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &transferred, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  EXPECT_EQ(transferred, 38u);
  completer.join();
  EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_TIMEOUT)
      << "the wait consumed the automatic event's signal";
  CloseHandle(overlapped.hEvent);
  CloseHandle(device);
}

// Closing the device ends a request held through driver.Keep before CloseHandle returns: the
// status is final and the event signalled without any further wait. The OVERLAPPED and its event
// must therefore outlive the close.
TEST_F(DeviceIoTest, CloseAbortsPendingRequests) {
  KeepRequests();
  HANDLE device = Open(true);
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(device, kBuffered, nullptr, 0, nullptr, 0, nullptr, &overlapped));
  CloseHandle(device);
  EXPECT_EQ(overlapped.Internal, 0xC0000120u);  // STATUS_CANCELLED
  EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
  // As on Windows, the result is read from the OVERLAPPED, the handle gone or not.
  DWORD transferred = 9;
  EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &transferred, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(transferred, 0u);
  CloseHandle(overlapped.hEvent);
}

// A driver that still holds a request once its file is closed leaves it
// incomplete, as Windows reports it: nobody may free what the driver writes.
// A wait without an event would wait on the handle, which is gone.
TEST_F(DeviceIoTest, ARequestHeldPastTheCloseStaysIncompleteUntilTheDriverEndsIt) {
  std::vector<winapi::IoRequestPtr> held;
  // Holding the requests in a local vector instead of driver.Keep is what lets them survive the
  // close, since the driver's own list no longer knows them.
  driver.onIoControl = [&held](const winapi::IoRequestPtr& request) { held.push_back(request); };
  HANDLE device = Open(true);
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED eventless{};
  std::uint8_t out[4] = {};
  EXPECT_FALSE(DeviceIoControl(device, kNeither, nullptr, 0, out, 4, nullptr, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(DeviceIoControl(device, kNeither, nullptr, 0, out, 4, nullptr, &eventless));
  EXPECT_TRUE(CloseHandle(device));
  ASSERT_EQ(held.size(), 2u);
  DWORD transferred = 0;
  EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &transferred, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  // Still pending and without an event, so a wait has only the closed handle to wait on and fails
  // at once instead of blocking.
  EXPECT_FALSE(GetOverlappedResult(device, &eventless, &transferred, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  held[0]->Complete(0, 3);
  held[1]->Complete(ERROR_GEN_FAILURE, 0);
  EXPECT_TRUE(GetOverlappedResult(device, &overlapped, &transferred, FALSE));
  EXPECT_EQ(transferred, 3u);
  // The same call as before the completion, with the same closed handle. Now that the status is
  // final no wait is needed, so the request's own error comes back instead of
  // ERROR_INVALID_HANDLE.
  EXPECT_FALSE(GetOverlappedResult(device, &eventless, &transferred, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  CloseHandle(overlapped.hEvent);
}

// Each error a request completes with comes back from GetOverlappedResult,
// with the byte count, through the status the OVERLAPPED holds.
class CompletionErrorTest : public DeviceIoTest, public testing::WithParamInterface<DWORD> {};

// The handler completes inside the call, so DeviceIoControl itself returns the final error rather
// than ERROR_IO_PENDING. The OVERLAPPED needs no event because nothing is left to wait for.
TEST_P(CompletionErrorTest, ComesBackWithTheByteCount) {
  const DWORD error = GetParam();
  driver.onIoControl = [error](const winapi::IoRequestPtr& request) {
    request->Complete(error, 7);
  };
  HANDLE device = Open(true);
  OVERLAPPED overlapped{};
  EXPECT_FALSE(DeviceIoControl(device, kBuffered, nullptr, 0, nullptr, 0, nullptr, &overlapped));
  EXPECT_EQ(GetLastError(), error);
  EXPECT_NE(overlapped.Internal, STATUS_PENDING);
  EXPECT_NE(overlapped.Internal, 0u);
  DWORD transferred = 0;
  // Clears the error left by DeviceIoControl, so that the value checked below can only come from
  // GetOverlappedResult translating the stored status back.
  SetLastError(0);
  EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &transferred, FALSE));
  EXPECT_EQ(GetLastError(), error);
  EXPECT_EQ(transferred, 7u);
  CloseHandle(device);
}

// The values must be nonzero: 0 would mean success and make both calls return TRUE.
INSTANTIATE_TEST_SUITE_P(Errors, CompletionErrorTest,
                         testing::Values(ERROR_OPERATION_ABORTED, ERROR_GEN_FAILURE,
                                         ERROR_SEM_TIMEOUT, ERROR_DEVICE_NOT_CONNECTED,
                                         ERROR_FILE_NOT_FOUND, ERROR_INVALID_DATA, 0xFFFFu));

// No OVERLAPPED means there is nowhere to look up the result later, but the request still owns the
// output buffer. That buffer has to stay alive until the completion, which is why the answering
// thread is joined before the array is read. The byte count keeps its 66.
TEST_F(DeviceIoTest, WithoutOverlappedOnAnOverlappedHandleThePendingRequestStillWritesLater) {
  winapi::IoRequestPtr kept;
  driver.onIoControl = [&kept](const winapi::IoRequestPtr& request) { kept = request; };
  HANDLE device = Open(true);
  std::uint8_t out[2] = {0, 0};
  DWORD bytes = 66;
  EXPECT_FALSE(DeviceIoControl(device, kBuffered, nullptr, 0, out, 2, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(out[0], 0);
  std::thread([&kept] { support::Answer(kept, {0x11, 0x22}, 2); }).join();
  EXPECT_EQ(out[0], 0x11) << "the late completion writes the caller's buffer";
  EXPECT_EQ(out[1], 0x22);
  EXPECT_EQ(bytes, 66u);
  EXPECT_EQ(winapi::CurrentCensus().pending, 0u);
  CloseHandle(device);
}

TEST_F(DeviceIoTest, WithoutOverlappedOnAPlainHandleTheCallBlocksUntilCompletion) {
  std::thread completer;
  driver.onIoControl = [&completer](const winapi::IoRequestPtr& request) {
    // The request pointer is captured by value, so the thread keeps its own reference after the
    // handler has returned. The handler returns with the request unfinished, and the blocking
    // happens in DeviceIoControl.
    completer = std::thread([request] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      support::Answer(request, {0x42, 0x43}, 2);
    });
  };
  HANDLE device = Open(false);
  std::uint8_t out[2] = {};
  DWORD bytes = 0;
  EXPECT_TRUE(DeviceIoControl(device, kBuffered, nullptr, 0, out, 2, &bytes, nullptr));
  completer.join();
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(out[1], 0x43);
  CloseHandle(device);
}

// The way the handle was opened decides, not the OVERLAPPED argument: the call returns the final
// error where an overlapped handle would have given ERROR_IO_PENDING.
TEST_F(DeviceIoTest, OverlappedOnAPlainHandleStillWaits) {
  std::thread completer;
  driver.onIoControl = [&completer](const winapi::IoRequestPtr& request) {
    completer = std::thread([request] { request->Complete(ERROR_GEN_FAILURE, 0); });
  };
  HANDLE device = Open(false);
  OVERLAPPED overlapped{};
  EXPECT_FALSE(DeviceIoControl(device, kBuffered, nullptr, 0, nullptr, 0, nullptr, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE) << "a handle opened without overlapped I/O waits";
  completer.join();
  CloseHandle(device);
}

// The event is closed before the call. The empty log shows that the request was turned down before
// the handler could see it, so there is nothing to complete or cancel.
TEST_F(DeviceIoTest, OverlappedWithADeadEventIsRefusedBeforeTheDriver) {
  HANDLE device = Open(true);
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(overlapped.hEvent);
  EXPECT_FALSE(DeviceIoControl(device, kBuffered, nullptr, 0, nullptr, 0, nullptr, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(driver.Log().empty());
  CloseHandle(device);
}

// CancelIoEx names the requests still pending on a handle, by OVERLAPPED or
// all of them, runs the cancel routines the driver gave them, and waits for
// nothing: a request without a routine stays pending.
TEST_F(DeviceIoTest, CancelIoExRunsTheCancelRoutinesOfThePendingRequestsItNames) {
  std::vector<winapi::IoRequestPtr> held;
  // Captured by reference and changed in the loop below, so the first two requests get a cancel
  // routine and the third does not. Requests arrive in loop order: held[0] belongs to first,
  // held[2] to third.
  bool withRoutine = true;
  driver.onIoControl = [&](const winapi::IoRequestPtr& request) {
    held.push_back(request);
    driver.Keep(request);
    if (withRoutine) {
      EXPECT_TRUE(
          request->SetCancelRoutine([request] { request->Complete(ERROR_OPERATION_ABORTED, 0); }));
    }
  };
  HANDLE device = Open(true);
  OVERLAPPED first{};
  OVERLAPPED second{};
  OVERLAPPED third{};
  for (OVERLAPPED* overlapped : {&first, &second, &third}) {
    overlapped->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    withRoutine = overlapped != &third;
    EXPECT_FALSE(DeviceIoControl(device, kBuffered, nullptr, 0, nullptr, 0, nullptr, overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  }
  DWORD bytes = 0;

  // The routine completes the request during this call, so the result can be read straight
  // afterwards without waiting.
  EXPECT_TRUE(CancelIoEx(device, &second));
  EXPECT_FALSE(GetOverlappedResult(device, &second, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(WaitForSingleObject(second.hEvent, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(held[0]->cancelled()) << "only the request of that OVERLAPPED";
  EXPECT_FALSE(CancelIoEx(device, &second));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND) << "a completed request is not found";

  // A null OVERLAPPED names what is still pending, here first and third. The first one's routine
  // completes it; the third is only marked as cancelled.
  EXPECT_TRUE(CancelIoEx(device, nullptr));
  EXPECT_FALSE(GetOverlappedResult(device, &first, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_TRUE(held[2]->cancelled());
  EXPECT_FALSE(GetOverlappedResult(device, &third, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE) << "no routine: still pending";
  // Once a request is marked as cancelled a routine is refused and not run, so a driver that gets
  // FALSE here has to end the request itself.
  EXPECT_FALSE(held[2]->SetCancelRoutine([] { ADD_FAILURE() << "set after the cancel"; }));

  EXPECT_FALSE(CancelIoEx(reinterpret_cast<HANDLE>(0x7777), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The third request is still pending, so the device is closed while its OVERLAPPED and event
  // still exist; the events go last.
  CloseHandle(device);
  for (OVERLAPPED* overlapped : {&first, &second, &third}) CloseHandle(overlapped->hEvent);
}

}  // namespace
}  // namespace standin_test
