// The FPGA board at the USB level, under umockdev: a sysfs entry with the
// board's descriptors and a device node whose usbfs requests (claims,
// control, bulk OUT and IN URBs, reaps, discards) are answered with sim's
// board logic. Needs the process to run under umockdev-wrapper.
#pragma once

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

class UsbBoardFixture {
 public:
  // A board on bus 1, device `number`, port `number - 1`; unless `plugged`,
  // only its testbed and node, its sysfs entry left to Plug().
  explicit UsbBoardFixture(sim::BoardConfig config = sim::BoardConfig(), unsigned number = 2,
                           bool plugged = true);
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
  // request fails with it, and the sysfs entry goes.
  void RemoveAfter(unsigned packets);
  // Adds the sysfs entry of a board made unplugged, and announces it.
  void Plug();
  // The next `count` bulk OUT URBs stall.
  void StallOut(unsigned count);
  // Bulk IN URBs are kept unanswered until discarded.
  void HoldIn(bool hold);

  // The device node's owner, group and mode, as udev would set them.
  void SetNodeAccess(unsigned owner, unsigned group, unsigned mode);

  bool KernelDriverBound();  // the kernel's driver holds interface 0
  std::size_t HeldUrbs();    // submitted, not yet reaped
  std::size_t Clients();     // device nodes open now
  unsigned Discards();       // URBs discarded so far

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
  void AddEntry();

  std::mutex mutex_;
  UMockdevTestbed* testbed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
  std::string syspath_;
  std::string devnode_;
  unsigned number_;
  sim::Board board_;
  std::deque<Urb*> held_;                                  // IN URBs waiting for data
  std::map<UMockdevIoctlClient*, std::deque<Urb*>> done_;  // reapable, per client
  std::map<unsigned, UMockdevIoctlClient*> claims_;
  std::map<UMockdevIoctlClient*, int> clients_;
  bool kernelBound_ = true;
  bool gone_ = false;
  bool removeArmed_ = false;
  unsigned removeAfter_ = 0;
  unsigned stallOut_ = 0;
  bool holdIn_ = false;
  unsigned discards_ = 0;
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
