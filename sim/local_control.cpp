// The Control of the emulator that serves this process's stand-in.
#include "sim/control.h"
#include "winapi/standin/control.h"

namespace sim {

namespace {

class LocalEmulatorControl : public Control {
 public:
  explicit LocalEmulatorControl(EmulatedDriver& driver) : driver_(driver) {}

  void Reset() override { driver_.Reset(); }
  unsigned Attach(const BoardConfig& config) override { return driver_.Attach(config); }
  bool Detach(unsigned board) override { return driver_.Detach(board); }
  void DetachAll() override { driver_.DetachAll(); }
  std::vector<unsigned> Boards() override { return driver_.Boards(); }

  BoardSummary Summary(unsigned board) override {
    return driver_.WithBoard(board, [](Board& b) {
      BoardSummary summary;
      summary.id = b.id();
      summary.path = b.path();
      summary.classGuid = b.config().classGuid;
      summary.alternateSetting = b.config().answers.alternateSetting;
      summary.resets = b.resets();
      summary.answerEndpoint = b.answerEndpoint();
      return summary;
    });
  }

  std::uint8_t Register(unsigned board, std::uint16_t address) override {
    return driver_.Register(board, address);
  }
  void SetRegister(unsigned board, std::uint16_t address, std::uint8_t value) override {
    driver_.SetRegister(board, address, value);
  }
  std::uint8_t BoardVersion(unsigned board) override { return driver_.BoardVersion(board); }
  void SetBoardVersion(unsigned board, std::uint8_t version) override {
    driver_.SetBoardVersion(board, version);
  }
  void QueueIn(unsigned board, std::uint8_t endpoint, const Bytes& bytes) override {
    driver_.QueueIn(board, endpoint, bytes);
  }

  std::vector<Bytes> Frames(unsigned board) override { return driver_.Frames(board); }
  Bytes Image(unsigned board) override { return driver_.Image(board); }
  std::vector<LoggedRequest> Requests() override { return driver_.Requests(); }
  void ClearLogs() override { driver_.ClearLogs(); }

  LiveObjects Census() override {
    const winapi::Census census = winapi::CurrentCensus();
    LiveObjects live;
    live.handles = census.handles;
    live.events = census.events;
    live.registrations = census.registrations;
    live.infoSets = census.infoSets;
    live.pending = census.pending;
    return live;
  }

  void AddRequestFault(const RequestFault& fault) override { driver_.AddRequestFault(fault); }
  void FailCalls(CallFault kind, DWORD error, unsigned times) override {
    switch (kind) {
      case CallFault::ClassDevs:
        driver_.FailClassDevs(error, times);
        break;
      case CallFault::Open:
        driver_.FailOpen(error, times);
        break;
      case CallFault::Close:
        driver_.FailClose(error, times);
        break;
      case CallFault::Unregister:
        driver_.FailUnregisterNotification(error, times);
        break;
      case CallFault::CreateEvent:
        winapi::FailCreateEvent(error, times);
        break;
    }
  }
  void FailEnumeration(unsigned index, DWORD error, bool onward) override {
    driver_.FailEnumeration(index, error, onward);
  }
  void FailDetail(unsigned index, DWORD error) override { driver_.FailDetail(index, error); }
  void ClearFaults() override { driver_.ClearFaults(); }

 private:
  EmulatedDriver& driver_;
};

}  // namespace

Control* LocalControl() {
  if (!EmulatorInUse()) return nullptr;
  EmulatedDriver& emulator = Emulator();
  static LocalEmulatorControl* control = new LocalEmulatorControl(emulator);  // never destroyed
  return control;
}

}  // namespace sim
