#include "board/batch.h"

#include <optional>
#include <string>

#include "board/held_answers.h"

namespace board {

namespace {

constexpr auto kFrameLength = static_cast<std::int32_t>(RegisterFrameLength);

Failure MissingEndpoint(Direction direction) {
  Failure failure;
  failure.problem = Problem::NoEndpoint;
  failure.direction = direction;
  return failure;
}

// The failure of a transfer taken back, or none when it carried all it asked.
Failure FailureOfTaken(const usb::Taken& taken, Direction direction) {
  if (!taken.outcome)
    return TransferFailureOf(taken.outcome, direction, taken.length, taken.outcome.count);
  Failure failure;
  if (taken.outcome.count == taken.length) return failure;
  if (direction == Direction::In) {
    failure.problem = Problem::NoAnswer;
    failure.direction = Direction::In;
    return failure;
  }
  failure.problem = Problem::ShortTransfer;
  failure.requested = taken.length;
  failure.transferred = taken.outcome.count;
  return failure;
}

}  // namespace

bool ReadRegisters(Session& session, const std::vector<std::uint16_t>& addresses,
                   BatchOutcome& outcome) {
  outcome = BatchOutcome{};
  std::optional<BoardLock> lock;
  if (!session.HoldForOperation(lock)) return false;
  usb::UsbEndpoint* in = session.device().bulkInEndpoint;
  usb::UsbEndpoint* out = session.device().bulkOutEndpoint;
  // Without bulk IN the questions would go unanswered: nothing is sent.
  if (in == nullptr) {
    session.Fail(MissingEndpoint(Direction::In));
    return false;
  }
  const std::string path = session.device().devicePath;
  if (out == nullptr) {
    // As a single read does: a held answer is drained, and the board stays marked.
    if (TakeAnswerHeld(path)) {
      usb::DeadlineScope deadline(session.deadline().ForFrame());
      DrainAnswers(*in);
    }
    MarkAnswerHeld(path);
    session.Fail(MissingEndpoint(Direction::Out));
    return false;
  }

  const std::size_t count = addresses.size();
  std::vector<RegisterFrame> questions(count);
  std::vector<std::uint8_t> answers(count, 0);
  Failure failure;
  {
    std::size_t next = 0;
    // Made once what the board still held is drained: the queues have their
    // endpoints to themselves.
    std::optional<usb::TransferQueue> asking;
    std::optional<usb::TransferQueue> answering;
    for (std::size_t at = 0; at < count; ++at) {
      // Each register has the deadline of one frame, as a single read does.
      usb::DeadlineScope deadline(session.deadline().ForFrame());
      if (at == 0) {
        if (TakeAnswerHeld(path)) DrainAnswers(*in);
        asking.emplace(*out, kBatchDepth);
        answering.emplace(*in, kBatchDepth);
      }
      // Each question is followed by the IN of its answer, so that the bus
      // can carry both in one (micro)frame.
      for (; next < count && !asking->Full() && !answering->Full(); ++next) {
        questions[next] = ReadFrame(addresses[next]);
        asking->Send(questions[next].data(), kFrameLength, next);
        answering->Send(&answers[next], 1, next);
      }
      failure = FailureOfTaken(asking->Take(), Direction::Out);
      if (!failure.failed()) failure = FailureOfTaken(answering->Take(), Direction::In);
      if (failure.failed()) {
        // Questions first, so that no more reach the board; what the answers
        // behind the failure brought is dropped, as it is no longer theirs.
        asking->Withdraw();
        answering->Withdraw();
        break;
      }
      outcome.values.push_back(answers[at]);
    }
  }
  if (!failure.failed()) return true;
  MarkAnswerHeld(path);
  outcome.failed = outcome.values.size();
  session.Fail(failure);
  return false;
}

bool WriteRegisters(Session& session,
                    const std::vector<std::pair<std::uint16_t, std::uint8_t>>& writes,
                    BatchOutcome& outcome) {
  outcome = BatchOutcome{};
  const std::size_t count = writes.size();
  outcome.reach.assign(count, usb::Reach::NotSent);
  std::optional<BoardLock> lock;
  if (!session.HoldForOperation(lock)) return false;
  usb::UsbEndpoint* out = session.device().bulkOutEndpoint;
  if (out == nullptr) {
    session.Fail(MissingEndpoint(Direction::Out));
    return false;
  }

  std::vector<RegisterFrame> frames(count);
  usb::TransferQueue queue(*out, kBatchDepth);
  std::size_t next = 0;
  for (std::size_t at = 0; at < count; ++at) {
    usb::DeadlineScope deadline(session.deadline().ForFrame());
    for (; next < count && !queue.Full(); ++next) {
      frames[next] = WriteFrame(writes[next].first, writes[next].second);
      queue.Send(frames[next].data(), kFrameLength, next);
    }
    const usb::Taken taken = queue.Take();
    outcome.reach[at] = taken.reach;
    const Failure failure = FailureOfTaken(taken, Direction::Out);
    if (failure.failed()) {
      outcome.failed = at;
      for (const usb::Taken& withdrawn : queue.Withdraw())
        outcome.reach[static_cast<std::size_t>(withdrawn.tag)] = withdrawn.reach;
      session.Fail(failure);
      return false;
    }
  }
  return true;
}

}  // namespace board
