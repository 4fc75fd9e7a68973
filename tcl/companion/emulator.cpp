// A library whose stand-in may be served by the emulator: Trameursim steers it
// through the emulator's control, each call made while this library's board
// lock is held, so that it falls between two exchanges as a frame does.
#include <utility>

#include "board/board_lock.h"
#include "sim/control.h"
#include "tcl/companion.h"

namespace {

class HeldControl : public sim::Control {
 public:
  explicit HeldControl(sim::Control& inner) : inner_(inner) {}

  void Reset() override {
    Held([&] { inner_.Reset(); });
  }
  unsigned Attach(const sim::BoardConfig& config) override {
    return Held([&] { return inner_.Attach(config); });
  }
  bool Detach(unsigned board) override {
    return Held([&] { return inner_.Detach(board); });
  }
  void DetachAll() override {
    Held([&] { inner_.DetachAll(); });
  }
  std::vector<unsigned> Boards() override {
    return Held([&] { return inner_.Boards(); });
  }
  sim::BoardSummary Summary(unsigned board) override {
    return Held([&] { return inner_.Summary(board); });
  }
  std::uint8_t Register(unsigned board, std::uint16_t address) override {
    return Held([&] { return inner_.Register(board, address); });
  }
  void SetRegister(unsigned board, std::uint16_t address, std::uint8_t value) override {
    Held([&] { inner_.SetRegister(board, address, value); });
  }
  std::uint8_t BoardVersion(unsigned board) override {
    return Held([&] { return inner_.BoardVersion(board); });
  }
  void SetBoardVersion(unsigned board, std::uint8_t version) override {
    Held([&] { inner_.SetBoardVersion(board, version); });
  }
  void QueueIn(unsigned board, std::uint8_t endpoint, const sim::Bytes& bytes) override {
    Held([&] { inner_.QueueIn(board, endpoint, bytes); });
  }
  std::vector<sim::Bytes> Frames(unsigned board) override {
    return Held([&] { return inner_.Frames(board); });
  }
  sim::Bytes Image(unsigned board) override {
    return Held([&] { return inner_.Image(board); });
  }
  std::vector<sim::LoggedRequest> Requests() override {
    return Held([&] { return inner_.Requests(); });
  }
  void ClearLogs() override {
    Held([&] { inner_.ClearLogs(); });
  }
  sim::LiveObjects Census() override {
    return Held([&] { return inner_.Census(); });
  }
  void AddRequestFault(const sim::RequestFault& fault) override {
    Held([&] { inner_.AddRequestFault(fault); });
  }
  void FailCalls(sim::CallFault kind, DWORD error, unsigned times) override {
    Held([&] { inner_.FailCalls(kind, error, times); });
  }
  void FailEnumeration(unsigned index, DWORD error, bool onward) override {
    Held([&] { inner_.FailEnumeration(index, error, onward); });
  }
  void FailDetail(unsigned index, DWORD error) override {
    Held([&] { inner_.FailDetail(index, error); });
  }
  void ClearFaults() override {
    Held([&] { inner_.ClearFaults(); });
  }

 private:
  template <typename Call>
  static auto Held(Call&& call) -> decltype(call()) {
    board::BoardLock lock;
    if (!lock.owns()) throw sim::Busy("the board is busy: another thread held it past the wait");
    return std::forward<Call>(call)();
  }

  sim::Control& inner_;
};

}  // namespace

void* CompanionData() {
  sim::Control* local = sim::LocalControl();
  if (local == nullptr) return nullptr;
  static auto* held = new HeldControl(*local);  // never destroyed, as the emulator
  return static_cast<sim::Control*>(held);
}
