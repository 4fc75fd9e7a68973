#include "board/stream.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include "board/frame_reader.h"
#include "board/stream_claim.h"
#include "usb/transfer_queue.h"

namespace board {

namespace {

constexpr std::int32_t kFrameLength = static_cast<std::int32_t>(ConfigurationFrameLength);
// Frames written one after another are the transfer's bytes.
static_assert(sizeof(ConfigurationFrame) == ConfigurationFrameLength, "frames are packed");

// One transfer sent and not yet taken back.
struct InFlight {
  std::uint64_t first = 0;    // its first frame, counted from 1
  std::size_t count = 0;      // its frames
  std::uint64_t carried = 0;  // the source bytes in them
  std::uint64_t total = 0;    // the total known once they were read
  bool last = false;          // the stream's last transfer
  bool beforeFailedRead = false;
  bool cut = false;  // ended where a report falls due by count
};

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
};

}  // namespace

unsigned QueueDepth(unsigned framesPerTransfer, unsigned asked) {
  if (asked == 0) {
    const unsigned per = std::max(framesPerTransfer, 1u);
    asked = std::max(2u, (kFramesKeptInFlight + per - 1) / per);
  }
  return std::min(std::max(asked, 1u), usb::kMostQueued);
}

ProgressPace::ProgressPace(std::uint64_t total, std::chrono::steady_clock::duration interval)
    : step_(total / 100), interval_(interval), lastTime_(std::chrono::steady_clock::now()) {}

bool ProgressPace::Reaches(std::uint64_t sent, bool last) const {
  if (reported_ && sent == lastSent_) return false;
  return !reported_ || last || sent - lastSent_ + ConfigurationPayload > step_;
}

bool ProgressPace::Due(std::uint64_t sent, bool last) {
  if (reported_ && sent == lastSent_) return false;
  if (Reaches(sent, last)) return true;
  return std::chrono::steady_clock::now() - lastTime_ >= interval_;
}

void ProgressPace::Reported(std::uint64_t sent) {
  reported_ = true;
  lastSent_ = sent;
  lastTime_ = std::chrono::steady_clock::now();
}

unsigned FramesPerTransfer(const Session& session, unsigned asked) {
  const usb::UsbEndpoint* out = session.device().bulkOutEndpoint;
  if (out == nullptr || out->maxPacketSize != ConfigurationFrameLength) return 1;
  return std::min(std::max(asked, 1u), kMostFramesPerTransfer);
}

StreamOutcome StreamConfiguration(Session& session, ByteSource& source, const StreamHooks& hooks,
                                  unsigned frames, unsigned queue) {
  StreamOutcome outcome;
  FrameReader reader(source);
  auto end = [&](StreamOutcome::Status status) {
    outcome.status = status;
    outcome.total = reader.total();
    return outcome;
  };
  StreamClaim claim(session.device().devicePath);
  if (!claim.held()) return end(StreamOutcome::Nested);

  const unsigned perTransfer = FramesPerTransfer(session, frames);
  const unsigned depth = QueueDepth(perTransfer, queue);
  usb::UsbEndpoint* out = session.device().bulkOutEndpoint;

  // `pace` is what was told; `plan` is what cuts the transfers, ahead of it
  // by the reports due by count on the transfers in flight. They are the
  // same whenever no transfer cut for a report is in flight, so that the
  // transfers are those of depth 1.
  ProgressPace pace(reader.announced(), std::chrono::milliseconds(100));
  ProgressPace plan = pace;
  std::uint64_t toldTotal = 0;
  std::deque<InFlight> flight;
  auto tell = [&](bool last, std::uint64_t total) {
    if (!hooks.progress) return true;
    // The last report has the total, even when only the total changed.
    if (!pace.Due(outcome.sent, last) && !(last && total != toldTotal)) return true;
    pace.Reported(outcome.sent);
    toldTotal = total;
    if (std::none_of(flight.begin(), flight.end(), [](const InFlight& f) { return f.cut; }))
      plan = pace;
    return hooks.progress(outcome.sent, toldTotal);
  };

  // Each transfer's frames stay where they are until it is taken: depth
  // buffers, used in turn, each made when first needed.
  std::vector<std::vector<ConfigurationFrame>> buffers(depth);
  std::optional<usb::TransferQueue> own;
  std::optional<usb::TransferQueue>& transfers =
      hooks.transfers != nullptr ? hooks.transfers->queue_ : own;
  // Withdrawn however the stream ends, before the buffers go.
  struct Withdrawn {
    std::optional<usb::TransferQueue>& queue;
    ~Withdrawn() { queue.reset(); }
  } withdrawn{transfers};
  if (out != nullptr) transfers.emplace(*out, depth);

  // Takes the oldest transfer back; false when it failed, with the session's
  // failure set and those behind it withdrawn and told in `outcome`.
  auto take = [&] {
    const InFlight done = flight.front();
    flight.pop_front();
    usb::Taken taken;
    {
      usb::DeadlineScope deadline(session.deadline());
      taken = transfers->Take();
    }
    const auto length = static_cast<std::int32_t>(done.count) * kFrameLength;
    if (taken.outcome && taken.outcome.count == length) {
      outcome.frames += done.count;
      outcome.sent += done.carried;
      if (hooks.carried) hooks.carried(outcome.sent, done.total);
      return true;
    }
    outcome.frame = done.first;
    outcome.lastFrame = done.first + done.count - 1;
    if (!taken.outcome) {
      session.Fail(TransferFailureOf(taken.outcome, Direction::Out, length, taken.outcome.count));
    } else {
      Failure shortened;
      shortened.problem = Problem::ShortTransfer;
      shortened.requested = length;
      shortened.transferred = taken.outcome.count;
      session.Fail(shortened);
    }
    std::vector<usb::Taken> behindIt;
    if (!flight.empty()) {
      usb::DeadlineScope deadline(session.deadline());
      behindIt = transfers->Withdraw();
    }
    Behind behind;
    for (std::size_t i = 0; i < flight.size(); ++i) {
      const std::uint64_t count = flight[i].count;
      if (i >= behindIt.size()) {
        behind.Add(usb::Reach::MayHave, count);
        continue;
      }
      const usb::Taken& t = behindIt[i];
      const auto whole = static_cast<std::int32_t>(count) * kFrameLength;
      if (t.reach == usb::Reach::Reached && t.outcome.count == whole) {
        behind.Add(usb::Reach::Reached, count);
      } else if (t.reach == usb::Reach::NotSent) {
        behind.Add(usb::Reach::NotSent, count);
      } else {
        // The bytes carried are whole frames from its start; the rest may have
        // gone. A count that does not fit the transfer tells of none.
        const std::int64_t told = t.outcome.reportedCount;
        const std::uint64_t carried =
            told >= 0 && told <= whole ? static_cast<std::uint64_t>(told) : 0;
        const std::uint64_t reached = std::min<std::uint64_t>(count, carried / kFrameLength);
        behind.Add(usb::Reach::Reached, reached);
        behind.Add(usb::Reach::MayHave, count - reached);
      }
    }
    outcome.reachedBehind = behind.reached;
    outcome.mayHaveBehind = behind.mayHave;
    outcome.notSentBehind = behind.notSent;
    flight.clear();
    return false;
  };

  // How the sending ended: Sent (the source's end), ReadFailed, Stopped or
  // Interrupted; what is in flight is taken in every case.
  StreamOutcome::Status ending = StreamOutcome::Sent;
  bool stopped = false;  // nothing more is told
  // Takes one transfer back and tells its progress, until a stop.
  auto settle = [&] {
    const InFlight done = flight.front();
    if (!take()) return false;
    if (!stopped && !done.beforeFailedRead && !tell(done.last, done.total)) {
      stopped = true;
      ending = StreamOutcome::Stopped;
    }
    return true;
  };

  std::uint64_t read = 0;  // source bytes in the frames sent so far, in flight or not
  std::uint64_t next = 1;  // the next frame's number
  for (std::uint64_t index = 0;; ++index) {
    while (transfers && transfers->Full()) {
      if (!settle()) return end(StreamOutcome::FrameFailed);
    }
    if (stopped) break;
    // Only ever between transfers: a stop leaves no frame half told.
    if (index > 0 && hooks.interrupted && hooks.interrupted()) {
      ending = StreamOutcome::Interrupted;
      stopped = true;
      break;
    }
    std::vector<ConfigurationFrame>& batch = buffers[static_cast<std::size_t>(index % depth)];
    if (batch.empty()) batch.resize(perTransfer);
    std::size_t count = 0;
    std::uint64_t carried = 0;
    bool readFailed = false;
    bool cut = false;
    while (count < batch.size() && !reader.ended()) {
      FrameReader::Step step = reader.Next(batch[count]);
      if (step == FrameReader::Failed) {
        readFailed = true;
        break;
      }
      ++count;
      carried += reader.carried();
      // A report due by count ends the transfer, so that it comes on time.
      if (hooks.progress && plan.Reaches(read + carried, reader.ended())) {
        cut = true;
        break;
      }
    }
    if (count > 0) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(batch.data());
      const auto length = static_cast<std::int32_t>(count) * kFrameLength;
      InFlight transfer{next, count, carried, reader.total(), reader.ended(), readFailed, cut};
      if (!transfers) {
        // Without bulk OUT the session says so, as for any frame.
        outcome.frame = next;
        outcome.lastFrame = next + count - 1;
        session.Send(bytes, length);
        return end(StreamOutcome::FrameFailed);
      }
      // Taken as Session::Send takes it, for the sending only: the transfers
      // in flight are the driver's, and nothing else goes out between them.
      std::optional<BoardLock> lock;
      if (!session.HoldForOperation(lock)) {
        const Failure busy = session.failure();
        while (!flight.empty()) {
          if (!take()) return end(StreamOutcome::FrameFailed);
        }
        session.Fail(busy);
        outcome.frame = next;
        outcome.lastFrame = next + count - 1;
        return end(StreamOutcome::FrameFailed);
      }
      if (cut) plan.Reported(read + carried);
      {
        usb::DeadlineScope deadline(session.deadline().ForFrame());
        SetLastError(ERROR_SUCCESS);
        // The OUT transfer only reads the frames.
        transfers->Send(const_cast<std::uint8_t*>(bytes), length, index);
      }
      flight.push_back(transfer);
      read += carried;
      next += count;
    }
    if (readFailed) {
      ending = StreamOutcome::ReadFailed;
      break;
    }
    if (reader.ended()) break;
  }
  while (!flight.empty()) {
    if (!settle()) return end(StreamOutcome::FrameFailed);
  }
  if (ending == StreamOutcome::ReadFailed) outcome.error = reader.error();
  return end(ending);
}

}  // namespace board
