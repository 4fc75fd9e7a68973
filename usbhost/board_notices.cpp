// Arrivals and removals of boards, for NoticeInterfaces: from libusb's
// hotplug callbacks on the event thread, or from a poll of the device list,
// told to the callable by a notice thread of their own.
#include <libusb.h>

#include <algorithm>

#include "driverside/interface_paths.h"
#include "usbhost/libusb_driver.h"

namespace usbhost {

// libusb takes a plain function, so the driver travels as the user pointer given at registration.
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
  // An empty callable means stop. Here and in StopNotices noticeMutex_ is taken before mutex_, so
  // a start and a stop cannot interleave.
  if (!notice) return StopNotices();
  std::lock_guard<std::mutex> serial(noticeMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool running = notice_ != nullptr;
    notice_ = std::make_shared<winapi::Driver::InterfaceNotice>(std::move(notice));
    // The running thread reads notice_ afresh for each notice, so it picks up the new callable
    // without a restart.
    if (running) return;
  }
  if (retired_.joinable() && retired_.get_id() != std::this_thread::get_id()) retired_.join();
  // What libusb tells from here on waits in notices_ for the thread below.
  std::vector<int> handles;
  // Hotplug is used for all ids or for none: one failed registration undoes the others, and
  // polling covers the whole list.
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
  // The first snapshot is the baseline: boards already present are not announced, just as
  // registration without the enumerate flag stays silent about them.
  Snapshot last;
  if (!registered) last = BoardsNow();
  std::lock_guard<std::mutex> lock(mutex_);
  hotplug_ = registered;
  hotplugHandles_ = std::move(handles);
  // Each notice thread has a stop flag of its own, so a retired one still sees true after a new
  // start. mutex_ is held to the end, so the thread reads hotplug_ once it is set.
  auto stop = std::make_shared<bool>(false);
  noticeStop_ = stop;
  noticeThread_ = std::thread(&LibusbDriver::NoticeLoop, this, stop, std::move(last));
  if (hotplug_) {
    // Callbacks fire from libusb's event handling, so the event thread must run even with no file
    // open; the notify wakes one that sleeps with nothing pending.
    StartEvents();
    submitted_.notify_all();
  }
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
  // The callback and the notice loop both take mutex_, so it is let go before the join.
  lock.unlock();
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
  std::lock_guard<std::mutex> lock(mutex_);
  if (!notice_) return;
  // Marked before the notice is queued, so the callable no longer finds an open board among the
  // interfaces.
  if (!arrived) MarkGone(device);
  notices_.push_back({PathOf(device), arrived});
  noticed_.notify_all();
}

void LibusbDriver::NoticeLoop(std::shared_ptr<bool> stop, Snapshot last) {
  auto nextPoll = std::chrono::steady_clock::now() + kBoardPollPeriod;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!*stop) {
    if (!notices_.empty()) {
      const Notice notice = std::move(notices_.front());
      notices_.pop_front();
      // Copied under the lock and called outside it: the callable may call back into the driver,
      // and a replaced callable stays alive until its call returns.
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
    // The deadline is absolute: a wake for another reason rechecks the flag and the queue without
    // putting off the next poll.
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
    // After the swap `now` holds the older snapshot. Its references kept the device pointers from
    // being reused while the two were compared.
    last.swap(now);
    lock.unlock();
    for (const auto& entry : now) libusb_unref_device(entry.second);
    lock.lock();
  }
  lock.unlock();
  for (const auto& entry : last) libusb_unref_device(entry.second);
}

}  // namespace usbhost
