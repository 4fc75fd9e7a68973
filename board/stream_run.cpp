#include "board/stream_run.h"

#include <algorithm>
#include <chrono>

namespace board {

namespace {

constexpr std::int32_t kFrameLength = static_cast<std::int32_t>(ConfigurationFrameLength);
// Frames written one after another are the transfer's bytes.
static_assert(sizeof(ConfigurationFrame) == ConfigurationFrameLength, "frames are packed");

std::int32_t LengthOf(std::uint64_t frames) {
  return static_cast<std::int32_t>(frames) * kFrameLength;
}

// Where each frame behind a failed transfer got, run by run.
struct Behind {
  std::uint64_t reached = 0, mayHave = 0, notSent = 0;
  bool pastReached = false;  // a frame that is not known to have reached came

  // `frames` frames in one state; runs are merged so that each frame told
  // reached or not sent is known to be so, the rest being told "may have".
  void Add(usb::Reach reach, std::uint64_t frames) {
    if (frames == 0) return;
    if (reach == usb::Reach::Reached && !pastReached) {
      reached += frames;
      return;
    }
    pastReached = true;
    if (reach == usb::Reach::NotSent) {
      notSent += frames;
      return;
    }
    // Anything after frames not sent that may have reached makes them "may have".
    mayHave += notSent + frames;
    notSent = 0;
  }

  // A withdrawn transfer of `count` frames, as the queue gave it back.
  void AddWithdrawn(const usb::Taken& taken, std::uint64_t count) {
    const std::int32_t whole = LengthOf(count);
    if (taken.reach == usb::Reach::Reached && taken.outcome.count == whole) {
      Add(usb::Reach::Reached, count);
    } else if (taken.reach == usb::Reach::NotSent) {
      Add(usb::Reach::NotSent, count);
    } else {
      // The bytes carried are whole frames from its start; the rest may have
      // gone. A count that does not fit the transfer tells of none.
      const std::int64_t told = taken.outcome.reportedCount;
      const std::uint64_t carried =
          told >= 0 && told <= whole ? static_cast<std::uint64_t>(told) : 0;
      const std::uint64_t arrived = std::min<std::uint64_t>(count, carried / kFrameLength);
      Add(usb::Reach::Reached, arrived);
      Add(usb::Reach::MayHave, count - arrived);
    }
  }
};

}  // namespace

StreamRun::StreamRun(Session& session, FrameReader& reader, const StreamHooks& hooks,
                     unsigned perTransfer, unsigned depth,
                     std::optional<usb::TransferQueue>* transfers)
    : session_(session),
      reader_(reader),
      hooks_(hooks),
      perTransfer_(perTransfer),
      depth_(depth),
      pace_(reader.announced(), std::chrono::milliseconds(100)),
      plan_(pace_),
      buffers_(depth),
      transfers_(transfers != nullptr ? *transfers : own_) {
  usb::UsbEndpoint* out = session.device().bulkOutEndpoint;
  if (out != nullptr) transfers_.emplace(*out, depth);
}

StreamOutcome StreamRun::Run() {
  if (!SendAll() || !SettleAll()) return End(StreamOutcome::FrameFailed);
  if (ending_ == StreamOutcome::ReadFailed) outcome_.error = reader_.error();
  return End(ending_);
}

bool StreamRun::SendAll() {
  for (std::uint64_t index = 0;; ++index) {
    if (!MakeRoom()) return false;
    if (stopped_) return true;
    // Only ever between transfers: a stop leaves no frame half told.
    if (index > 0 && hooks_.interrupted && hooks_.interrupted()) {
      ending_ = StreamOutcome::Interrupted;
      stopped_ = true;
      return true;
    }
    const Filled filled = Fill(index);
    if (filled.count > 0 && !Send(filled, index)) return false;
    if (filled.readFailed) {
      ending_ = StreamOutcome::ReadFailed;
      return true;
    }
    if (reader_.ended()) return true;
  }
}

StreamRun::Filled StreamRun::Fill(std::uint64_t index) {
  Filled filled;
  filled.frames = &buffers_[static_cast<std::size_t>(index % depth_)];
  std::vector<ConfigurationFrame>& batch = *filled.frames;
  if (batch.empty()) batch.resize(perTransfer_);
  while (filled.count < batch.size() && !reader_.ended()) {
    if (reader_.Next(batch[filled.count]) == FrameReader::Failed) {
      filled.readFailed = true;
      break;
    }
    ++filled.count;
    filled.carried += reader_.carried();
    // A report due by count ends the transfer, so that it comes on time.
    if (hooks_.progress && plan_.Reaches(read_ + filled.carried, reader_.ended())) {
      filled.cut = true;
      break;
    }
  }
  return filled;
}

bool StreamRun::Send(const Filled& filled, std::uint64_t index) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(filled.frames->data());
  const std::int32_t length = LengthOf(filled.count);
  const InFlight transfer{next_,           filled.count,      filled.carried, reader_.total(),
                          reader_.ended(), filled.readFailed, filled.cut};
  if (!transfers_) {
    // Without bulk OUT the session says so, as for any frame.
    FailAt(next_, filled.count);
    session_.Send(bytes, length);
    return false;
  }
  // Taken as Session::Send takes it, for the sending only: the transfers
  // in flight are the driver's, and nothing else goes out between them.
  std::optional<BoardLock> lock;
  if (!session_.HoldForOperation(lock)) {
    const Failure busy = session_.failure();
    if (!TakeAll()) return false;
    session_.Fail(busy);
    FailAt(next_, filled.count);
    return false;
  }
  if (filled.cut) plan_.Reported(read_ + filled.carried);
  {
    usb::DeadlineScope deadline(session_.deadline().ForFrame());
    SetLastError(ERROR_SUCCESS);
    // The OUT transfer only reads the frames.
    transfers_->Send(const_cast<std::uint8_t*>(bytes), length, index);
  }
  flight_.push_back(transfer);
  read_ += filled.carried;
  next_ += filled.count;
  return true;
}

bool StreamRun::MakeRoom() {
  while (transfers_ && transfers_->Full()) {
    if (!Settle()) return false;
  }
  return true;
}

bool StreamRun::SettleAll() {
  while (!flight_.empty()) {
    if (!Settle()) return false;
  }
  return true;
}

bool StreamRun::Settle() {
  const InFlight done = flight_.front();
  if (!Take()) return false;
  if (!stopped_ && !done.beforeFailedRead && !Tell(done.last, done.total)) {
    stopped_ = true;
    ending_ = StreamOutcome::Stopped;
  }
  return true;
}

bool StreamRun::TakeAll() {
  while (!flight_.empty()) {
    if (!Take()) return false;
  }
  return true;
}

bool StreamRun::Take() {
  const InFlight done = flight_.front();
  flight_.pop_front();
  usb::Taken taken;
  {
    usb::DeadlineScope deadline(session_.deadline());
    taken = transfers_->Take();
  }
  if (taken.outcome && taken.outcome.count == LengthOf(done.count)) {
    outcome_.frames += done.count;
    outcome_.sent += done.carried;
    if (hooks_.carried) hooks_.carried(outcome_.sent, done.total);
    return true;
  }
  Fail(done, taken);
  WithdrawBehind();
  return false;
}

void StreamRun::Fail(const InFlight& done, const usb::Taken& taken) {
  FailAt(done.first, done.count);
  const std::int32_t length = LengthOf(done.count);
  if (!taken.outcome) {
    session_.Fail(TransferFailureOf(taken.outcome, Direction::Out, length, taken.outcome.count));
    return;
  }
  Failure shortened;
  shortened.problem = Problem::ShortTransfer;
  shortened.requested = length;
  shortened.transferred = taken.outcome.count;
  session_.Fail(shortened);
}

void StreamRun::WithdrawBehind() {
  std::vector<usb::Taken> behindIt;
  if (!flight_.empty()) {
    usb::DeadlineScope deadline(session_.deadline());
    behindIt = transfers_->Withdraw();
  }
  Behind behind;
  for (std::size_t i = 0; i < flight_.size(); ++i) {
    if (i < behindIt.size()) {
      behind.AddWithdrawn(behindIt[i], flight_[i].count);
    } else {
      behind.Add(usb::Reach::MayHave, flight_[i].count);
    }
  }
  outcome_.reachedBehind = behind.reached;
  outcome_.mayHaveBehind = behind.mayHave;
  outcome_.notSentBehind = behind.notSent;
  flight_.clear();
}

bool StreamRun::Tell(bool last, std::uint64_t total) {
  if (!hooks_.progress) return true;
  // The last report has the total, even when only the total changed.
  if (!pace_.Due(outcome_.sent, last) && !(last && total != toldTotal_)) return true;
  pace_.Reported(outcome_.sent);
  toldTotal_ = total;
  if (std::none_of(flight_.begin(), flight_.end(), [](const InFlight& f) { return f.cut; }))
    plan_ = pace_;
  return hooks_.progress(outcome_.sent, toldTotal_);
}

void StreamRun::FailAt(std::uint64_t first, std::size_t count) {
  outcome_.frame = first;
  outcome_.lastFrame = first + count - 1;
}

StreamOutcome StreamRun::End(StreamOutcome::Status status) {
  outcome_.status = status;
  outcome_.total = reader_.total();
  return outcome_;
}

}  // namespace board
