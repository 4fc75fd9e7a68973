// The driver contract, served by the emulated driver.
#include "sim/emulated_driver.h"
#include "tests/contract/rig.h"

namespace {

// Each rig holds a driver of its own and passes the suite's questions on to it, tied to the first
// board that driver lists.
class EmulatedRig : public contract::Rig {
 public:
  winapi::Driver& driver() override { return driver_; }
  std::string Path() override {
    // Throws std::out_of_range once the board is removed, as the list is then empty.
    return driver_.Interfaces(driverside::kDefaultClassGuid).entries.at(0).path;
  }
  std::vector<std::vector<std::uint8_t>> Frames() override { return driver_.Frames(board_); }
  void RemoveBoard() override { driver_.Detach(board_); }
  std::size_t PendingRequests() override { return driver_.PendingRequests(); }

 private:
  sim::EmulatedDriver driver_;
  // Must follow driver_, which its initialiser queries.
  unsigned board_ = driver_.Boards().at(0);
};

std::unique_ptr<contract::Rig> MakeEmulated() {
  return std::make_unique<EmulatedRig>();
}

}  // namespace

namespace contract {
INSTANTIATE_TEST_SUITE_P(Emulated, DriverContract,
                         ::testing::Values(RigMaker{"emulated", &MakeEmulated}));
}  // namespace contract
