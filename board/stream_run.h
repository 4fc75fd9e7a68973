// One run of StreamConfiguration (stream.h), past its claim on the board: the
// frame reader's frames filled into transfers, sent with up to `depth` of
// them in flight, each taken back oldest first and its progress told, and
// when one fails, those behind it withdrawn and counted by where they got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "board/frame_reader.h"
#include "board/frames.h"
#include "board/session.h"
#include "board/stream.h"
#include "usb/transfer_queue.h"

namespace board {

class StreamRun {
 public:
  // `transfers` is where the transfers in flight are kept: the caller's
  // (StreamTransfers) or one of the run's own when it is null.
  StreamRun(Session& session, FrameReader& reader, const StreamHooks& hooks, unsigned perTransfer,
            unsigned depth, std::optional<usb::TransferQueue>* transfers);
  // Withdraws what is in flight however the run ends, before the buffers go.
  ~StreamRun() { transfers_.reset(); }
  StreamRun(const StreamRun&) = delete;
  StreamRun& operator=(const StreamRun&) = delete;

  StreamOutcome Run();

 private:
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

  // The frames filled into one transfer's buffer.
  struct Filled {
    std::vector<ConfigurationFrame>* frames = nullptr;
    std::size_t count = 0;
    std::uint64_t carried = 0;
    bool readFailed = false;
    bool cut = false;
  };

  // Fills and sends transfers until the source's end, a failed read or a
  // stop; false when a transfer failed.
  bool SendAll();
  // The next transfer's frames, read into buffer `index` % depth.
  Filled Fill(std::uint64_t index);
  // Sends them under the board lock; false, with the failure set, when
  // they could not be.
  bool Send(const Filled& filled, std::uint64_t index);
  // Settles transfers until the queue has room; false when one failed.
  bool MakeRoom();
  // Settles every transfer in flight; false when one failed.
  bool SettleAll();
  // Takes the oldest transfer back and tells its progress, until a stop.
  bool Settle();
  // Takes every transfer in flight back, telling nothing.
  bool TakeAll();
  // Takes the oldest transfer back; false when it failed, with the
  // session's failure set and those behind it withdrawn and told in
  // `outcome_`.
  bool Take();
  void Fail(const InFlight& done, const usb::Taken& taken);
  void WithdrawBehind();
  // Tells progress when it is due; false when the progress hook stops.
  bool Tell(bool last, std::uint64_t total);
  // The failed transfer's first and last frame.
  void FailAt(std::uint64_t first, std::size_t count);
  StreamOutcome End(StreamOutcome::Status status);

  Session& session_;
  FrameReader& reader_;
  const StreamHooks& hooks_;
  const unsigned perTransfer_;
  const unsigned depth_;
  StreamOutcome outcome_;

  // `pace_` is what was told; `plan_` is what cuts the transfers, ahead of it
  // by the reports due by count on the transfers in flight. They are the
  // same whenever no transfer cut for a report is in flight, so that the
  // transfers are those of depth 1.
  ProgressPace pace_;
  ProgressPace plan_;
  std::uint64_t toldTotal_ = 0;
  std::deque<InFlight> flight_;

  // Each transfer's frames stay where they are until it is taken: depth
  // buffers, used in turn, each made when first needed.
  std::vector<std::vector<ConfigurationFrame>> buffers_;
  std::optional<usb::TransferQueue> own_;
  std::optional<usb::TransferQueue>& transfers_;

  // How the sending ended: Sent (the source's end), ReadFailed, Stopped or
  // Interrupted; what is in flight is taken in every case.
  StreamOutcome::Status ending_ = StreamOutcome::Sent;
  bool stopped_ = false;    // nothing more is told
  std::uint64_t read_ = 0;  // source bytes in the frames sent so far, in flight or not
  std::uint64_t next_ = 1;  // the next frame's number
};

}  // namespace board
