// Arrivals and removals of boards, for NoticeInterfaces: from libusb's
// hotplug callbacks on the event thread, or from a poll of the device list,
// told to the callable by a notice thread of their own.
#include <libusb.h>

#include <algorithm>

#include "driverside/interface_paths.h"
#include "usbhost/libusb_driver.h"

namespace usbhost {

struct HotplugGate {
  static int LIBUSB_CALL Call(libusb_context* context, libusb_device* device,
                              libusb_hotplug_event event, void* self) {
    static_cast<void>(context);
    static_cast<LibusbDriver*>(self)->Noticed(device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    return 0;  // stays registered
  }
};

bool LibusbDriver::NoticesByHotplug() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hotplug_;
}

void LibusbDriver::NoticeInterfaces(winapi::Driver::InterfaceNotice notice) {
  if (!notice) return StopNotices();
  std::lock_guard<std::mutex> serial(noticeMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool running = notice_ != nullptr;
    notice_ = std::make_shared<winapi::Driver::InterfaceNotice>(std::move(notice));
    if (running) return;
  }
  if (retired_.joinable() && retired_.get_id() != std::this_thread::get_id()) retired_.join();
  // Read before the registration: a board that arrives after the read is
  // told, whenever libusb tells of it.
  Snapshot last = BoardsNow();
  {
    // Before the registration, as an event thread may run its callbacks at once.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : last) present_.push_back(libusb_ref_device(entry.second));
  }
  // What libusb tells from here on waits in notices_ for the thread below.
  std::vector<int> handles;
  bool registered = !options_.pollForBoards && context_ != nullptr && !options_.ids.empty() &&
                    libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
  for (const UsbId& id : options_.ids) {
    if (!registered) break;
    libusb_hotplug_callback_handle handle = 0;
    registered =
        libusb_hotplug_register_callback(
            context_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0,
            id.vendor, id.product, LIBUSB_HOTPLUG_MATCH_ANY, &HotplugGate::Call, this,
            &handle) == LIBUSB_SUCCESS;
    if (registered) handles.push_back(handle);
  }
  if (!registered) {
    for (int handle : handles) libusb_hotplug_deregister_callback(context_, handle);
    handles.clear();
    LogLine("no hotplug: the device list is read every " +
            std::to_string(kBoardPollPeriod.count()) + " ms for boards");
  }
  std::vector<libusb_device*> unused;  // the poll's, or the callbacks'
  std::unique_lock<std::mutex> lock(mutex_);
  if (registered) {
    for (const auto& entry : last) unused.push_back(entry.second);
    last.clear();
  } else {
    unused.swap(present_);
  }
  hotplug_ = registered;
  hotplugHandles_ = std::move(handles);
  auto stop = std::make_shared<bool>(false);
  noticeStop_ = stop;
  noticeThread_ = std::thread(&LibusbDriver::NoticeLoop, this, stop, std::move(last));
  if (hotplug_) {
    StartEvents();
    submitted_.notify_all();
  }
  lock.unlock();
  for (libusb_device* device : unused) libusb_unref_device(device);
}

void LibusbDriver::StopNotices() {
  std::lock_guard<std::mutex> serial(noticeMutex_);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!notice_) return;
  notice_.reset();
  notices_.clear();
  *noticeStop_ = true;
  noticed_.notify_all();
  hotplug_ = false;
  std::vector<int> handles;
  handles.swap(hotplugHandles_);
  std::thread thread = std::move(noticeThread_);
  std::vector<libusb_device*> present;
  present.swap(present_);
  lock.unlock();
  for (libusb_device* device : present) libusb_unref_device(device);
  // A callback running now finds notice_ gone and drops what it was told.
  for (int handle : handles) libusb_hotplug_deregister_callback(context_, handle);
  if (thread.get_id() == std::this_thread::get_id()) {
    // Called by the callable: the thread ends once it returns.
    if (retired_.joinable()) retired_.join();
    retired_ = std::move(thread);
  } else {
    thread.join();
  }
  lock.lock();
  if (!EventsNeeded()) StopEvents(lock);
}

void LibusbDriver::Noticed(libusb_device* device, bool arrived) {
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!notice_) return;
    auto found = std::find(present_.begin(), present_.end(), device);
    known = found != present_.end();
    if (known) present_.erase(found);
    if (!arrived) MarkGone(device);
    if (!known || !arrived) {
      notices_.push_back({PathOf(device), arrived});
      noticed_.notify_all();
    }
  }
  // libusb holds the device for the callback: this is not its last reference.
  if (known) libusb_unref_device(device);
}

void LibusbDriver::NoticeLoop(std::shared_ptr<bool> stop, Snapshot last) {
  auto nextPoll = std::chrono::steady_clock::now() + kBoardPollPeriod;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!*stop) {
    if (!notices_.empty()) {
      const Notice notice = std::move(notices_.front());
      notices_.pop_front();
      const std::shared_ptr<winapi::Driver::InterfaceNotice> call = notice_;
      lock.unlock();
      (*call)(driverside::kDefaultClassGuid, notice.path, notice.arrived);
      lock.lock();
      continue;
    }
    if (hotplug_) {
      noticed_.wait(lock);
      continue;
    }
    if (noticed_.wait_until(lock, nextPoll) != std::cv_status::timeout) continue;
    nextPoll = std::chrono::steady_clock::now() + kBoardPollPeriod;
    lock.unlock();
    Snapshot now = BoardsNow();
    lock.lock();
    // A board plugged out and in again between two reads is another device.
    auto in = [](const Snapshot& set, const Snapshot::value_type& entry) {
      return std::find(set.begin(), set.end(), entry) != set.end();
    };
    for (const auto& entry : last) {
      if (in(now, entry)) continue;
      MarkGone(entry.second);
      notices_.push_back({entry.first, false});
    }
    for (const auto& entry : now)
      if (!in(last, entry)) notices_.push_back({entry.first, true});
    last.swap(now);
    lock.unlock();
    for (const auto& entry : now) libusb_unref_device(entry.second);
    lock.lock();
  }
  lock.unlock();
  for (const auto& entry : last) libusb_unref_device(entry.second);
}

}  // namespace usbhost
