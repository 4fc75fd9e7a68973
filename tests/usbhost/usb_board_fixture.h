// The FPGA board at the USB level, under umockdev: a sysfs entry with the
// board's descriptors and a device node whose usbfs requests (claims,
// control, bulk OUT and IN URBs, reaps, discards) are answered with sim's
// board logic. Needs the process to run under umockdev-wrapper.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/board.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace usbtest {

// A testbed for boards plugged in while a driver runs. umockdev gives each
// testbed a root of its own and routes a uevent socket to the root there was
// when it was bound: libusb binds its own at its first context, so the
// testbed must be made before the driver, and the boards put into it.
class Testbed {
 public:
  Testbed();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;
  UMockdevTestbed* get() const { return testbed_; }

 private:
  UMockdevTestbed* testbed_ = nullptr;
};

class UsbBoardFixture {
 public:
  // A board on bus 1, device `number`, port `number - 1`, announced with an
  // "add" uevent, in a testbed of its own or in `testbed`.
  explicit UsbBoardFixture(sim::BoardConfig config = sim::BoardConfig(), unsigned number = 2,
                           Testbed* testbed = nullptr);
  ~UsbBoardFixture();
  UsbBoardFixture(const UsbBoardFixture&) = delete;
  UsbBoardFixture& operator=(const UsbBoardFixture&) = delete;

  // The interface path the libusb driver publishes for this board.
  std::string Path() const;

  std::vector<sim::Bytes> Frames();
  sim::Bytes Image();
  std::uint8_t Register(std::uint16_t address);
  void SetRegister(std::uint16_t address, std::uint8_t value);
  unsigned Resets();

  // Unplugs the board once `packets` more bulk OUT packets have arrived (0:
  // now): pending URBs end with ENODEV, the one cut short too, every later
  // request fails with it, and the sysfs entry goes (with a "remove" uevent
  // when now).
  void RemoveAfter(unsigned packets);
  // The next `count` bulk OUT URBs after the next `after` stall. A stall
  // halts its endpoint, as a device's does: OUT URBs submitted on it later
  // are held, unserved, until the halt is cleared (CLEAR_HALT, the interface
  // released, the client gone) or a discard leaves none of them held (the
  // host's abort after a stall); a discarded one ends with -ENOENT and 0
  // bytes.
  void StallOut(unsigned count, unsigned after = 0);
  // Bulk IN URBs are kept unanswered until discarded.
  void HoldIn(bool hold);
  // The next `answers` bulk IN URBs are answered, then HoldIn(true).
  void HoldInAfter(unsigned answers);
  // Once `packets` more bulk OUT packets have arrived, the URB that would
  // carry the next one stops there, pending, and its endpoint halts: a
  // discard ends it with -ENOENT and the bytes it carried, as the kernel
  // reports a URB unlinked part-way.
  void HoldOutAfter(unsigned packets);

  // The device node's owner, group and mode, as udev would set them.
  void SetNodeAccess(unsigned owner, unsigned group, unsigned mode);

  bool KernelDriverBound();  // the kernel's driver holds interface 0
  std::size_t HeldUrbs();    // submitted, not yet reaped
  std::size_t Clients();     // device nodes open now
  unsigned Discards();       // URBs discarded so far
  unsigned Ioctls();         // usbfs requests answered so far
  // Each discarded URB's place among all submitted (from 1), in the order
  // of the discards.
  std::vector<unsigned> DiscardOrder();

 private:
  struct Urb;
  static int OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
  static void OnVanished(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
  void Ioctl(UMockdevIoctlClient* client);
  void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  int Claim(UMockdevIoctlClient* client, unsigned interface, bool detach);
  void ServeUrb(Urb& urb);
  void FeedIn();
  void Done(Urb& urb, int status, int actual);
  void GoneLocked();
  void ClearHalts();  // serves the held OUT URBs, in order

  std::atomic<bool> attached_{false};  // orders the construction before the worker's requests
  std::mutex mutex_;
  UMockdevTestbed* testbed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
  std::string syspath_;
  std::string devnode_;
  unsigned number_;
  sim::Board board_;
  std::deque<Urb*> held_;                                  // IN URBs waiting for data
  std::deque<Urb*> heldOut_;                               // OUT URBs behind a halt
  std::map<unsigned, bool> halted_;                        // OUT endpoints stalled
  std::map<UMockdevIoctlClient*, std::deque<Urb*>> done_;  // reapable, per client
  std::map<unsigned, UMockdevIoctlClient*> claims_;
  std::map<UMockdevIoctlClient*, int> clients_;
  bool kernelBound_ = true;
  bool gone_ = false;
  bool removeArmed_ = false;
  unsigned removeAfter_ = 0;
  unsigned stallOut_ = 0;
  unsigned stallAfter_ = 0;
  bool holdIn_ = false;
  bool holdInArmed_ = false;
  unsigned holdInAfter_ = 0;
  bool holdOutArmed_ = false;
  std::size_t holdOutAfter_ = 0;
  unsigned discards_ = 0;
  unsigned submitted_ = 0;
  unsigned ioctls_ = 0;
  std::vector<unsigned> discardOrder_;
};

// While it lives, the calling thread opens files as a user would: without
// root's right to pass over their permissions (the tests run as root).
class UserFileAccess {
 public:
  UserFileAccess();
  ~UserFileAccess();
  UserFileAccess(const UserFileAccess&) = delete;
  UserFileAccess& operator=(const UserFileAccess&) = delete;

 private:
  unsigned saved_[6] = {};  // the thread's capability sets before
};

}  // namespace usbtest
