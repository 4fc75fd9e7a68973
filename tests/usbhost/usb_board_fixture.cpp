/*
 * Plays a USB board behind a umockdev device node by answering the usbfs requests made on it. The
 * constructor sets up the sysfs entry, the uevent and the node, then attaches the handler; from
 * then on umockdev's worker thread comes in through OnIoctl and OnVanished, the tests through the
 * public methods, and mutex_ guards what they share. A submitted URB is served against board_ at
 * once or parked in held_ (IN) or heldOut_ (OUT). Once ended it goes to its client's queue in
 * done_, where Reap picks it up. Parked IN URBs move on in FeedIn, parked OUT ones in ClearHalts,
 * and a discard or an unplug ends both kinds.
 */
#include "tests/usbhost/usb_board_fixture.h"

#include <linux/capability.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace usbtest {

namespace {

// This one capability says that a bulk URB may be of any size. Continuation and scatter-gather are
// not offered, so libusb sends a bulk transfer as one URB.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_NO_PACKET_SIZE_LIM;

// The memory behind a pointer-sized argument, or the fields of a structure.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
  // The caller owns the reference returned and must unref it; null means that the client's memory
  // could not be reached. What is written into the data goes back to the client when its request
  // is completed.
  GError* error = nullptr;
  UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, length, &error);
  if (resolved == nullptr) {
    std::fprintf(stderr, "fixture: resolve failed: %s\n", error ? error->message : "?");
    if (error != nullptr) g_error_free(error);
  }
  return resolved;
}

// Ends the client's ioctl call, which waits for this: a request needs exactly one answer, given
// after its data is filled in. The error is a positive errno and goes with a result of -1.
void Answer(UMockdevIoctlClient* client, long result, int error = 0) {
  umockdev_ioctl_client_complete(client, result, error);
}

}  // namespace

// Sits in one queue at a time (held_, heldOut_ or done_), which owns it: code that takes it out
// must queue it again or delete it. It keeps its two references beyond the answer to the submit,
// as status and bytes are filled in later.
struct UsbBoardFixture::Urb {
  UMockdevIoctlClient* client = nullptr;
  unsigned number = 0;                  // its place among all submitted
  bool partial = false;                 // held part-way by HoldOutAfter
  int carried = 0;                      // bytes of it that reached the board
  UMockdevIoctlData* data = nullptr;    // the usbdevfs_urb
  UMockdevIoctlData* buffer = nullptr;  // its buffer, null when empty
  usbdevfs_urb* urb() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
  std::uint8_t* bytes() const { return buffer == nullptr ? nullptr : buffer->data; }
  ~Urb() {
    if (buffer != nullptr) g_object_unref(buffer);
    if (data != nullptr) g_object_unref(data);
  }
};

UsbBoardFixture::UsbBoardFixture(sim::BoardConfig config, unsigned number, Testbed* testbed)
    : number_(number), board_(1, std::move(config)) {
  char devnode[64];
  std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03u", number);
  devnode_ = devnode;
  // Port and minor are both the number less one: device 2 is 1-1, with minor 1 and the node
  // /dev/bus/usb/001/002.
  const std::string name = "1-" + std::to_string(number - 1);
  const std::string devnum = std::to_string(number) + "\n";
  const std::string devMajorMinor = "189:" + std::to_string(number - 1);
  char devnumText[8];
  std::snprintf(devnumText, sizeof devnumText, "%03u", number);
  const sim::Bytes& device = board_.config().deviceDescriptor;
  char vendor[8], product[8];
  // The descriptor holds its ids low byte first, and sysfs shows them as plain hex: bytes 8 and 9
  // of 0x34 0x12 give "1234".
  std::snprintf(vendor, sizeof vendor, "%02x%02x", device[9], device[8]);
  std::snprintf(product, sizeof product, "%02x%02x", device[11], device[10]);

  // umockdev's node waits in zero-length sleeps; the default timer slack
  // makes each of them 100 us. Threads made from here on inherit this.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // A shared testbed gets one more reference here, so that the destructor can drop one in either
  // case.
  testbed_ = testbed != nullptr ? static_cast<UMockdevTestbed*>(g_object_ref(testbed->get()))
                                : umockdev_testbed_new();
  // Attributes, then properties, are name and value pairs, and each list needs its own closing
  // nullptr.
  gchar* syspath = umockdev_testbed_add_device(
      testbed_, "usb", name.c_str(), nullptr,
      // attributes
      "busnum", "1\n", "devnum", devnum.c_str(), "speed", "480\n", "bConfigurationValue", "1\n",
      "bNumConfigurations", "1\n", "idVendor", vendor, "idProduct", product, "dev",
      devMajorMinor.c_str(), nullptr,
      // properties
      "BUSNUM", "001", "DEVNUM", devnumText, "DEVNAME", devnode, "DEVTYPE", "usb_device", nullptr);
  syspath_ = syspath;
  g_free(syspath);
  // The attribute has the layout of the kernel's file: the device descriptor, then the whole first
  // configuration, as raw bytes.
  sim::Bytes descriptors = device;
  const sim::Bytes& configuration = board_.config().configurations.at(0);
  descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
  umockdev_testbed_set_attribute_binary(testbed_, syspath_.c_str(), "descriptors",
                                        descriptors.data(), static_cast<gint>(descriptors.size()));
  // The kernel tells of a device once its descriptors can be read; the
  // testbed's own "add" came before them.
  umockdev_testbed_uevent(testbed_, syspath_.c_str(), "add");

  // The node the ioctl handler answers on; the testbed makes none of its own.
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  const std::filesystem::path node = std::string(root) + devnode_;
  g_free(root);
  std::filesystem::create_directories(node.parent_path());
  std::ofstream(node.string()).close();

  handler_ = umockdev_ioctl_base_new();
  // The handler keeps a bare pointer to this fixture, which must therefore stay at its address
  // until it is detached.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbBoardFixture::OnIoctl), this);
  g_signal_connect(handler_, "client-vanished", G_CALLBACK(&UsbBoardFixture::OnVanished), this);
  GError* error = nullptr;
  // A shared testbed's worker thread is older than this fixture, and GLib
  // hands it the node's requests in ways the thread sanitizer cannot see.
  attached_.store(true, std::memory_order_release);
  if (!umockdev_testbed_attach_ioctl(testbed_, devnode_.c_str(), handler_, &error)) {
    // The text is copied before the error that owns it is freed.
    const std::string message = error != nullptr ? error->message : "attach failed";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error(message);
  }
}

// The node is detached first, as its handler points to this fixture and works on the queues freed
// below. A URB is in just one of the three, so none is deleted twice.
UsbBoardFixture::~UsbBoardFixture() {
  umockdev_testbed_detach_ioctl(testbed_, devnode_.c_str(), nullptr);
  g_object_unref(handler_);
  g_object_unref(testbed_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (Urb* urb : held_) delete urb;
  for (Urb* urb : heldOut_) delete urb;
  for (auto& queue : done_)
    for (Urb* urb : queue.second) delete urb;
}

std::string UsbBoardFixture::Path() const {
  const sim::Bytes& device = board_.config().deviceDescriptor;
  char text[96];
  std::snprintf(text, sizeof text, "\\\\?\\usb#vid_%02x%02x&pid_%02x%02x#1-%u#", device[9],
                device[8], device[11], device[10], number_ - 1);
  return text + driverside::GuidText(board_.config().classGuid);
}

// Gives a copy made under the lock, so the caller can go through it while the worker thread takes
// in further frames.
std::vector<sim::Bytes> UsbBoardFixture::Frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<sim::Bytes>(board_.frames().begin(), board_.frames().end());
}

sim::Bytes UsbBoardFixture::Image() {
  std::lock_guard<std::mutex> lock(mutex_);
  return board_.image();
}

std::uint8_t UsbBoardFixture::Register(std::uint16_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  return board_.Register(address);
}

void UsbBoardFixture::SetRegister(std::uint16_t address, std::uint8_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  board_.SetRegister(address, value);
}

unsigned UsbBoardFixture::Resets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return board_.resets();
}

// With 0 the board goes now. Otherwise the unplug is only armed, and ServeUrb carries it out once
// that many more OUT packets have arrived; the node then answers ENODEV, but the sysfs entry stays
// and no uevent is sent.
void UsbBoardFixture::RemoveAfter(unsigned packets) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (packets > 0) {
      removeArmed_ = true;
      removeAfter_ = packets;
      return;
    }
    // Comes before the uevent, so that a client acting on the "remove" finds the node answering
    // ENODEV already.
    GoneLocked();
  }
  // The testbed removes without a word: the "remove" a kernel would send.
  umockdev_testbed_uevent(testbed_, syspath_.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, syspath_.c_str());
}

// StallOut(2, 1) lets one bulk OUT through and ends the next with EPIPE, which halts the endpoint.
// Those behind it wait until the halt is cleared; then the first of them stalls too, and the rest
// wait for a second clear. A new call replaces the counts of the last.
void UsbBoardFixture::StallOut(unsigned count, unsigned after) {
  std::lock_guard<std::mutex> lock(mutex_);
  stallOut_ = count;
  stallAfter_ = after;
}

// Also drops a count still running from HoldInAfter, which would otherwise bring the hold back
// later.
void UsbBoardFixture::HoldIn(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  holdIn_ = hold;
  holdInArmed_ = false;
  if (!hold) FeedIn();
}

// Packets are counted across transfers. The URB in which the count runs out is parked with what it
// has carried, and later ones on that endpoint wait behind it.
void UsbBoardFixture::HoldOutAfter(unsigned packets) {
  std::lock_guard<std::mutex> lock(mutex_);
  holdOutArmed_ = true;
  holdOutAfter_ = packets;
}

// With 0 the hold starts at once. With 2, FeedIn completes two more IN URBs and then sets holdIn_
// itself. It is called here because an earlier hold may just have been lifted.
void UsbBoardFixture::HoldInAfter(unsigned answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  holdIn_ = answers == 0;
  holdInArmed_ = answers > 0;
  holdInAfter_ = answers;
  FeedIn();
}

void UsbBoardFixture::SetNodeAccess(unsigned owner, unsigned group, unsigned mode) {
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  // devnode_ starts with a slash, so joining the two gives the node under the testbed's root.
  const std::string node = std::string(root) + devnode_;
  g_free(root);
  if (chown(node.c_str(), owner, group) != 0 || chmod(node.c_str(), mode) != 0)
    throw std::runtime_error("cannot set the access of " + node + ": " + std::strerror(errno));
}

Testbed::Testbed() : testbed_(umockdev_testbed_new()) {}

// Fixtures given this testbed hold references of their own, so it lasts until the last of them
// lets go.
Testbed::~Testbed() {
  g_object_unref(testbed_);
}

// capget and capset on the calling thread alone (pid 0), as the kernel's
// version 3 records: two words per set.
UserFileAccess::UserFileAccess() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) throw std::runtime_error("capget failed");
  // Word i of the three sets goes to saved_[3 * i] and the two after it: word 0 to places 0 to 2,
  // word 1 to 3 to 5.
  for (int i = 0; i < 2; ++i) {
    saved_[3 * i] = data[i].effective;
    saved_[3 * i + 1] = data[i].permitted;
    saved_[3 * i + 2] = data[i].inheritable;
  }
  // Without these two, root is held to the node's owner and mode like another user. Only the
  // effective set loses them: they stay permitted, which is what lets the destructor raise them
  // again. Both are numbered below 32, hence the first word.
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  if (syscall(SYS_capset, &header, data) != 0) throw std::runtime_error("capset failed");
}

// Has to run on the thread that made the object, as capset changes the calling thread alone.
UserFileAccess::~UserFileAccess() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  for (int i = 0; i < 2; ++i) {
    data[i].effective = saved_[3 * i];
    data[i].permitted = saved_[3 * i + 1];
    data[i].inheritable = saved_[3 * i + 2];
  }
  syscall(SYS_capset, &header, data);
}

bool UsbBoardFixture::KernelDriverBound() {
  std::lock_guard<std::mutex> lock(mutex_);
  return kernelBound_;
}

// Counts the parked URBs and also the ended ones not reaped yet, so 0 means that the fixture still
// owes no client a URB.
std::size_t UsbBoardFixture::HeldUrbs() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = held_.size() + heldOut_.size();
  for (const auto& queue : done_) count += queue.second.size();
  return count;
}

// A client counts from its first request, not from its open, until it vanishes.
std::size_t UsbBoardFixture::Clients() {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

unsigned UsbBoardFixture::Discards() {
  std::lock_guard<std::mutex> lock(mutex_);
  return discards_;
}

// Includes requests answered with an error and reaps that found nothing.
unsigned UsbBoardFixture::Ioctls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ioctls_;
}

// URBs are numbered from 1 as they are submitted, so three of them discarded last to first read 3,
// 2, 1.
std::vector<unsigned> UsbBoardFixture::DiscardOrder() {
  std::lock_guard<std::mutex> lock(mutex_);
  return discardOrder_;
}

// ---- usbfs, on umockdev's worker thread.

int UsbBoardFixture::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  // Pairs with the release store in the constructor, which makes what was written before it
  // visible on this thread. The value loaded does not matter.
  static_cast<UsbBoardFixture*>(self)->attached_.load(std::memory_order_acquire);
  static_cast<UsbBoardFixture*>(self)->Ioctl(client);
  return TRUE;
}

// A client that closed the node can reap nothing more, so its URBs are deleted without being ended
// and its claims are dropped.
void UsbBoardFixture::OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  auto* fixture = static_cast<UsbBoardFixture*>(self);
  fixture->attached_.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> lock(fixture->mutex_);
  for (auto it = fixture->claims_.begin(); it != fixture->claims_.end();)
    it = it->second == client ? fixture->claims_.erase(it) : std::next(it);
  for (auto it = fixture->held_.begin(); it != fixture->held_.end();) {
    if ((*it)->client != client) {
      ++it;
      continue;
    }
    delete *it;
    it = fixture->held_.erase(it);
  }
  for (auto it = fixture->heldOut_.begin(); it != fixture->heldOut_.end();) {
    if ((*it)->client != client) {
      ++it;
      continue;
    }
    delete *it;
    it = fixture->heldOut_.erase(it);
  }
  fixture->halted_.clear();
  // The lookup makes an empty queue for a client that had none; the erase below removes it either
  // way.
  for (Urb* urb : fixture->done_[client]) delete urb;
  fixture->done_.erase(client);
  fixture->clients_.erase(client);
}

void UsbBoardFixture::Ioctl(UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // Held for the whole request: Claim, Submit, Discard, Reap and what they call rely on it and
  // must not lock mutex_ again.
  std::lock_guard<std::mutex> lock(mutex_);
  ++ioctls_;
  clients_[client] = 1;
  // Reaps come before the check for an unplugged board, so that URBs ended with ENODEV can still
  // be collected after it.
  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) return Reap(client, arg);
  if (gone_) return Answer(client, -1, ENODEV);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = Resolve(arg, 0, sizeof(std::uint32_t));
      std::memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
      Answer(client, 0);
      g_object_unref(caps);
      return;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      UMockdevIoctlData* number = Resolve(arg, 0, sizeof(unsigned));
      unsigned interface = 0;
      std::memcpy(&interface, number->data, sizeof interface);
      g_object_unref(number);
      if (request == USBDEVFS_CLAIMINTERFACE) {
        // Claim gives 0 or an errno, which becomes the -1 and errno of a failed ioctl.
        const int error = Claim(client, interface, false);
        return Answer(client, error == 0 ? 0 : -1, error);
      }
      auto claim = claims_.find(interface);
      if (claim == claims_.end() || claim->second != client) return Answer(client, -1, EINVAL);
      claims_.erase(claim);
      // Giving up the interface also moves the parked OUT URBs on: one held part-way ends with
      // ENOENT, the others are served again.
      ClearHalts();
      return Answer(client, 0);
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      UMockdevIoctlData* claim = Resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
      unsigned interface = 0;
      // The interface is the structure's first field; its flags and driver name are not looked at.
      std::memcpy(&interface, claim->data, sizeof interface);
      g_object_unref(claim);
      const int error = Claim(client, interface, true);
      return Answer(client, error == 0 ? 0 : -1, error);
    }
    case USBDEVFS_GETDRIVER: {
      UMockdevIoctlData* driver = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
      auto* fields = reinterpret_cast<usbdevfs_getdriver*>(driver->data);
      const bool bound = kernelBound_;
      if (bound) std::snprintf(fields->driver, sizeof fields->driver, "fpga-kernel");
      // ENODATA is how usbfs says that no driver is bound.
      Answer(client, bound ? 0 : -1, bound ? 0 : ENODATA);
      g_object_unref(driver);
      return;
    }
    case USBDEVFS_IOCTL: {
      UMockdevIoctlData* call = Resolve(arg, 0, sizeof(usbdevfs_ioctl));
      const int code = reinterpret_cast<usbdevfs_ioctl*>(call->data)->ioctl_code;
      g_object_unref(call);
      if (code == static_cast<int>(USBDEVFS_CONNECT)) {
        // The kernel's driver cannot come back while interface 0 is claimed, so a client has to
        // release before it attaches.
        if (claims_.count(0) != 0) return Answer(client, -1, EBUSY);
        kernelBound_ = true;
        return Answer(client, 0);
      }
      if (code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        if (!kernelBound_) return Answer(client, -1, ENODATA);
        kernelBound_ = false;
        return Answer(client, 0);
      }
      return Answer(client, -1, ENOTTY);
    }
    case USBDEVFS_SUBMITURB:
      return Submit(client, arg);
    case USBDEVFS_DISCARDURB:
      return Discard(client, arg);
    case USBDEVFS_RESET:
      // Only counted: halts, claims and parked URBs stay as they were.
      board_.CountReset();
      return Answer(client, 0);
    case USBDEVFS_CLEAR_HALT:
      // The request names one endpoint, but the halts of every endpoint are lifted.
      ClearHalts();
      return Answer(client, 0);
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
      return Answer(client, 0);
    default:
      return Answer(client, -1, ENOTTY);
  }
}

// An interface is one client's at a time; a detaching claim takes it from
// the kernel's driver, a plain one fails while that driver holds it.
int UsbBoardFixture::Claim(UMockdevIoctlClient* client, unsigned interface, bool detach) {
  // Claiming again what the client already holds succeeds. kernelBound_ is one flag for the whole
  // board, whichever interface is claimed.
  auto claim = claims_.find(interface);
  if (claim != claims_.end()) return claim->second == client ? 0 : EBUSY;
  if (kernelBound_ && !detach) return EBUSY;
  if (detach) kernelBound_ = false;
  claims_[interface] = client;
  return 0;
}

void UsbBoardFixture::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  auto* held = new Urb;
  held->client = client;
  held->number = ++submitted_;
  held->data = Resolve(arg, 0, sizeof(usbdevfs_urb));
  if (held->data == nullptr) {
    delete held;
    return Answer(client, -1, EFAULT);
  }
  // An empty transfer keeps a null buffer, as there is nothing to resolve.
  const int length = held->urb()->buffer_length;
  if (length > 0) {
    held->buffer = Resolve(held->data, offsetof(usbdevfs_urb, buffer), std::size_t(length));
    if (held->buffer == nullptr) {
      delete held;
      return Answer(client, -1, EFAULT);
    }
  }
  // From here the URB belongs to a queue. A stall or an unplug shows in its status when it is
  // reaped; the submit itself still succeeds.
  ServeUrb(*held);
  Answer(client, 0);
}

// Leaves the URB in done_, held_ or heldOut_ on every path. ClearHalts passes parked URBs through
// here again, so it must not be in a queue on entry.
void UsbBoardFixture::ServeUrb(Urb& held) {
  usbdevfs_urb* urb = held.urb();
  std::uint8_t* bytes = held.bytes();
  const auto length = static_cast<std::size_t>(urb->buffer_length);
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    // A control URB's buffer starts with the 8-byte setup packet, whose 16-bit fields are low byte
    // first: 0x23 0x01 is 0x0123. The data follows it, and the actual length leaves those 8 bytes
    // out: a buffer of 72 with a wLength of 64 moves at most 64.
    if (length < 8) return Done(held, -EINVAL, 0);
    sim::SetupPacket setup{bytes[0], bytes[1], static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8),
                           static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8),
                           static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8)};
    const std::size_t stage = std::min<std::size_t>(setup.wLength, length - 8);
    const bool in = (setup.bmRequestType & 0x80) != 0;
    sim::Bytes data;
    if (!in) data.assign(bytes + 8, bytes + 8 + stage);
    // A request the board refuses ends as a stall on the control endpoint, which halts nothing
    // here.
    if (!board_.Control(setup, data)) return Done(held, -EPIPE, 0);
    if (!in) return Done(held, 0, static_cast<int>(stage));
    const std::size_t moved = std::min(stage, data.size());
    std::copy_n(data.begin(), moved, bytes + 8);
    return Done(held, 0, static_cast<int>(moved));
  }
  if ((urb->endpoint & 0x80) != 0) {
    // Queued even when the board has data waiting, so that URBs submitted earlier on the same
    // endpoint are filled first.
    held_.push_back(&held);
    return FeedIn();
  }
  // Nothing may overtake a transfer that stalled or was held, or the board would get its frames
  // out of order.
  if (halted_.count(urb->endpoint) != 0) return heldOut_.push_back(&held);
  if (stallOut_ > 0 && stallAfter_ == 0) {
    --stallOut_;
    halted_[urb->endpoint] = true;
    return Done(held, -EPIPE, 0);
  }
  // Above 0 here, since the branch before took the case of 0, so it cannot wrap.
  if (stallOut_ > 0) --stallAfter_;
  // With both a hold and an unplug armed the nearer one sets the limit, and a tie goes to the
  // hold. A hold after 3 packets and an unplug after 5 stop the transfer after 3, which leaves 2
  // until the unplug.
  const bool holding = holdOutArmed_ && (!removeArmed_ || holdOutAfter_ <= removeAfter_);
  const std::size_t limit = holding        ? holdOutAfter_
                            : removeArmed_ ? removeAfter_
                                           : sim::kAllPackets;
  const sim::Received got = board_.ReceiveOut(urb->endpoint, bytes, length, limit);
  if (!got.whole && holding) {  // stops part-way, those behind it wait
    holdOutArmed_ = false;
    if (removeArmed_) removeAfter_ -= static_cast<unsigned>(got.packets);
    held.partial = true;
    held.carried = static_cast<int>(got.bytes);
    // Makes later OUT URBs on this endpoint wait behind this one, as after a stall.
    halted_[urb->endpoint] = true;
    return heldOut_.push_back(&held);
  }
  if (holdOutArmed_) holdOutAfter_ -= got.packets;
  if (!got.whole) {  // unplugged with packets of the transfer still to go
    removeArmed_ = false;
    GoneLocked();
    return Done(held, -ENODEV, static_cast<int>(got.bytes));
  }
  // FeedIn comes before the unplug below, so that a reply to the last packet still reaches a
  // waiting IN URB.
  Done(held, 0, static_cast<int>(length));
  FeedIn();
  // The count ran out just at the transfer's end, so this URB has succeeded and only the parked
  // ones get ENODEV. With 3 packets to go, a transfer of 2 leaves 1, and a transfer of 1 after it
  // is the last.
  if (removeArmed_ && (removeAfter_ -= static_cast<unsigned>(got.packets)) == 0) {
    removeArmed_ = false;
    GoneLocked();
  }
}

void UsbBoardFixture::FeedIn() {
  for (auto it = held_.begin(); it != held_.end();) {
    // Tested on each turn, as the count of HoldInAfter can run out in the middle of the walk.
    if (holdIn_) return;
    Urb& held = **it;
    const std::uint8_t endpoint = held.urb()->endpoint;
    // An endpoint with nothing to send is passed over, so that it does not keep the others
    // waiting.
    if (board_.QueuedIn(endpoint) == 0) {
      ++it;
      continue;
    }
    const std::size_t moved = board_.TakeIn(endpoint, held.bytes(), held.urb()->buffer_length);
    it = held_.erase(it);
    Done(held, 0, static_cast<int>(moved));
    if (holdInArmed_ && --holdInAfter_ == 0) {
      holdInArmed_ = false;
      holdIn_ = true;
    }
  }
}

void UsbBoardFixture::ClearHalts() {
  // Must come before the URBs are served, or ServeUrb would park them all again.
  halted_.clear();
  std::deque<Urb*> waiting;
  // ServeUrb may add to heldOut_ during the walk, so the walk has a queue of its own. If the first
  // URB stalls again, those after it are parked again in their old order.
  waiting.swap(heldOut_);
  for (Urb* urb : waiting) {
    // One held part-way is ended, as the kernel kills a URB at a release.
    if (gone_ || urb->partial) {
      Done(*urb, gone_ ? -ENODEV : -ENOENT, urb->carried);
      continue;
    }
    ServeUrb(*urb);
  }
}

// Status is 0 or a negative errno, as in the kernel's structure. The caller must have taken the
// URB out of held_ or heldOut_ first. Clients reap in the order of these calls, which may differ
// from that of the submits.
void UsbBoardFixture::Done(Urb& held, int status, int actual) {
  held.urb()->status = status;
  held.urb()->actual_length = actual;
  done_[held.client].push_back(&held);
}

// The caller holds mutex_. Parked URBs are ended, not dropped, as the client waits to reap them;
// one held part-way reports the bytes it had carried.
void UsbBoardFixture::GoneLocked() {
  gone_ = true;
  for (std::deque<Urb*>* queue : {&held_, &heldOut_}) {
    while (!queue->empty()) {
      Urb* held = queue->front();
      queue->pop_front();
      Done(*held, -ENODEV, held->carried);
    }
  }
}

void UsbBoardFixture::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  auto& queue = done_[client];
  // Both reap requests are answered at once, also the one that would wait in the kernel. After an
  // unplug ENODEV comes only when the client's queue is empty, so it loses no ended URB.
  if (queue.empty()) return Answer(client, -1, gone_ ? ENODEV : EAGAIN);
  Urb* held = queue.front();
  queue.pop_front();
  UMockdevIoctlData* slot = Resolve(arg, 0, sizeof(void*));
  // The client gets back the address it submitted, and the URB's status, length and bytes go with
  // the answer. The delete therefore comes last.
  umockdev_ioctl_data_set_ptr(slot, 0, held->data);
  Answer(client, 0);
  g_object_unref(slot);
  delete held;
}

void UsbBoardFixture::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  gulong address = 0;
  // The argument is the URB's address itself, not a pointer to it, and is compared with the
  // address the URB had at its submit.
  std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, arg->data_len));
  // A URB ends with the bytes it carried before the discard: 0 for one not
  // yet served, as the kernel reports one unlinked before any of it went.
  for (std::deque<Urb*>* queue : {&heldOut_, &held_}) {
    for (auto it = queue->begin(); it != queue->end(); ++it) {
      // The client is compared too, as two processes may use the same address for different URBs.
      if ((*it)->client != client || (*it)->data->client_addr != address) continue;
      Urb* held = *it;
      queue->erase(it);
      ++discards_;
      discardOrder_.push_back(held->number);
      // A discarded URB is still reaped, with ENOENT as its status.
      Done(*held, -ENOENT, held->carried);
      // The host's abort after a stall: the halt goes with the last URB behind it.
      if (heldOut_.empty()) halted_.clear();
      return Answer(client, 0);
    }
  }
  if (heldOut_.empty()) halted_.clear();
  // The URB has ended already or is unknown; one that has ended stays in done_ and is reaped with
  // the status it got.
  Answer(client, -1, EINVAL);
}

}  // namespace usbtest
