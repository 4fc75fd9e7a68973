// The six commands' exchanges through the libusb driver against the board
// played at the USB level, side by side with the emulated path: the same
// results and the same frames on the board.
#include "board/exchanges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board/frames.h"
#include "board/session.h"
#include "sim/emulated_driver.h"
#include "tests/support/scratch.h"
#include "tests/support/scripted_driver.h"
#include "tests/support/test_bytes.h"
#include "tests/usbhost/board_rig.h"
#include "tests/usbhost/usb_board_fixture.h"
#include "usb/overlapped_io.h"
#include "usbhost/libusb_driver.h"

namespace {

namespace fs = std::filesystem;
using sim::Bytes;

using usbtest::BoardIds;

// The value is promoted to int and written in decimal, so 0xAB gives "171" and not a character.
std::string Byte(std::uint8_t value) {
  return std::to_string(value);
}

// A command as a script sees it: the result text.
using Command = std::function<std::string()>;

// The command holds copies of its arguments and does nothing until called, so one list can be run
// first against the emulator and then against the libusb driver. Whichever driver is in scope at
// the call serves it.
Command Ecrire(std::uint16_t address, std::uint8_t value) {
  return [=] {
    board::RegisterFrame frame = board::WriteFrame(address, value);
    board::EnvoyerTrame(frame.data(), 4);
    // The result is empty whether or not the frame arrived, so a failed write shows in the board's
    // registers and frames, not here.
    return std::string();
  };
}
Command Lire(std::uint16_t address) {
  return [=] {
    board::RegisterFrame frame = board::ReadFrame(address);
    return Byte(board::EnvoyerEtLire(frame));
  };
}
Command Version() {
  return [] {
    board::RegisterFrame frame = board::VersionFrame();
    return Byte(board::EnvoyerEtLire(frame));
  };
}

class ImageFile {
 public:
  // The initializers run in the order the members are declared. The folder and the bytes have to
  // come before the path, since the path's initializer writes the bytes into the folder.
  explicit ImageFile(std::size_t size)
      : bytes_(support::Pattern(size, 31, 7)), path_(folder_.Write("image.bin", bytes_)) {}
  const Bytes& bytes() const { return bytes_; }
  Command Configure() const {
    // The path is copied into the command, which therefore keeps no pointer to this object.
    const std::string path = path_;
    return [path] { return board::EnvoyerFichierPS(path.c_str()) == 0 ? "0" : "1"; };
  }

 private:
  support::ScratchFolder folder_{"usb-image"};
  Bytes bytes_;
  std::string path_;
};

// What is compared between the two paths: what the script was told, what the board received, and
// the configuration the board ended up with.
struct Outcome {
  std::vector<std::string> results;
  std::vector<Bytes> frames;
  Bytes image;
};

// The emulator is new for each call, so no register written by an earlier list can affect this
// one.
Outcome ThroughEmulator(const std::vector<Command>& commands) {
  sim::EmulatedDriver emulator;
  support::DriverScope scope(&emulator);
  Outcome outcome;
  for (const Command& command : commands) outcome.results.push_back(command());
  outcome.frames = emulator.Frames(0);
  outcome.image = emulator.Image(0);
  return outcome;
}

// The same list on a newly made played board, with extra checks that the commands left nothing
// behind. The list must not be empty: the baseline is taken after its first command, and without
// one it stays zero and the comparisons below fail.
Outcome ThroughUsb(const std::vector<Command>& commands) {
  usbtest::UsbBoardFixture fixture;
  usbhost::LibusbDriver driver(BoardIds());
  support::DriverScope scope(&driver);
  Outcome outcome;
  // libusb's handles, transfers and threads go with each command: after the
  // first one, no more threads or descriptors.
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  for (const Command& command : commands) {
    outcome.results.push_back(command());
    // The later commands skip the baseline, so growth in any of them shows against the counts
    // taken after the first.
    if (outcome.results.size() > 1) continue;
    threads = support::SettledEntries("/proc/self/task");
    descriptors = support::SettledEntries("/proc/self/fd");
  }
  EXPECT_EQ(support::SettledEntries("/proc/self/task"), threads);
  EXPECT_EQ(support::SettledEntries("/proc/self/fd"), descriptors);
  // Frames and image are copied out here, because the fixture that holds them ends with this
  // function.
  outcome.frames = fixture.Frames();
  outcome.image = fixture.Image();
  EXPECT_EQ(driver.OpenFiles(), 0u);
  EXPECT_EQ(driver.PendingTransfers(), 0u);
  EXPECT_FALSE(driver.EventThreadRunning());
  EXPECT_TRUE(fixture.KernelDriverBound()) << "the kernel's driver was not given the board back";
  return outcome;
}

void ExpectSameAsEmulated(const std::vector<Command>& commands) {
  const Outcome emulated = ThroughEmulator(commands);
  const Outcome usb = ThroughUsb(commands);
  EXPECT_EQ(usb.results, emulated.results);
  // The counts are compared first to give a short message. The frames themselves go through
  // EXPECT_TRUE, so a mismatch in a long stream does not print the whole content.
  EXPECT_EQ(usb.frames.size(), emulated.frames.size());
  EXPECT_TRUE(usb.frames == emulated.frames) << "the board received other frames";
  EXPECT_EQ(usb.image, emulated.image);
}

TEST(UsbExchanges, RegisterCommandsGiveTheEmulatedResultsAndFrames) {
  const std::vector<Command> commands = {Ecrire(0x123, 0xAB),
                                         Lire(0x123),
                                         Ecrire(0xFFFF, 0x01),
                                         Lire(0xFFFF),
                                         Lire(0x0000),
                                         Version(),
                                         Lire(board::FpgaVersionRegister),
                                         Lire(board::FpgaPinCountRegister)};
  const Outcome usb = ThroughUsb(commands);
  // The results are also given literally, so an error shared by both paths cannot pass. Writes
  // give an empty text, 0xAB reads back as 171, and register 0x0000, which was not written, reads
  // 0.
  EXPECT_EQ(usb.results, (std::vector<std::string>{"", "171", "", "1", "0", "18", "33", "144"}));
  ExpectSameAsEmulated(commands);
}

class UsbConfiguration : public ::testing::TestWithParam<std::size_t> {};

// The steady clock is used because it does not jump when the system time is set.
double Seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_P(UsbConfiguration, StreamGivesTheEmulatedResultFramesAndImage) {
  const ImageFile file(GetParam());
  Outcome usb;
  // A command before the stream sets the baseline of threads and descriptors.
  const std::vector<Command> commands = {Version(), file.Configure()};
  // The time includes building the board and the leak checks in ThroughUsb, so the rate printed
  // below is lower than that of the exchanges alone.
  const double usbSeconds = Seconds([&] { usb = ThroughUsb(commands); });
  EXPECT_EQ(usb.results, (std::vector<std::string>{"18", "0"}));
  // The image is the file, padded to whole frames.
  ASSERT_GE(usb.image.size(), file.bytes().size());
  // Just the file's own length is compared, which leaves the padding out. The size check above
  // must stay ahead of this line, since std::equal reads that many bytes of the image without
  // knowing where it ends. The padding is covered by the comparison with the emulated image.
  EXPECT_TRUE(std::equal(file.bytes().begin(), file.bytes().end(), usb.image.begin()));
  Outcome emulated;
  const double emulatedSeconds = Seconds([&] { emulated = ThroughEmulator(commands); });
  // The pace of both paths, for the record.
  std::printf("stream of %zu bytes: %zu exchanges, %.0f/s through umockdev, %.0f/s emulated\n",
              GetParam(), usb.frames.size(), double(usb.frames.size()) / usbSeconds,
              double(emulated.frames.size()) / emulatedSeconds);
  EXPECT_EQ(usb.results, emulated.results);
  EXPECT_EQ(usb.frames.size(), emulated.frames.size());
  EXPECT_TRUE(usb.frames == emulated.frames) << "the board received other frames";
  EXPECT_EQ(usb.image, emulated.image);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UsbConfiguration, ::testing::Values(0, 63, 64));
// This is 1,048,576 bytes. It has its own prefix, so a test filter can leave the long stream out.
INSTANTIATE_TEST_SUITE_P(Long, UsbConfiguration, ::testing::Values(1 << 20));

// No board: nothing is listed, and every command gives its no-board result.
struct NoBoardCase {
  // The name becomes the end of the test's name, so it must be unique and made of characters gtest
  // accepts there.
  const char* name;
  const char* ids;
};

class UsbNoBoard : public ::testing::TestWithParam<NoBoardCase> {};

TEST_P(UsbNoBoard, CommandsGiveTheNoBoardResults) {
  // A board is plugged in during the whole test, but the id list does not match it. The results
  // must therefore equal those of an empty bus.
  usbtest::UsbBoardFixture fixture;
  usbhost::Options options;
  options.ids = usbhost::ParseUsbIds(GetParam().ids);
  usbhost::LibusbDriver driver(options);
  support::DriverScope scope(&driver);
  const ImageFile file(100);
  std::vector<std::string> results;
  // One command of each kind: a write stays silent, the two reads give "0", and the configuration
  // reports "1".
  for (const Command& command : {Ecrire(1, 2), Lire(1), Version(), file.Configure()})
    results.push_back(command());
  EXPECT_EQ(results, (std::vector<std::string>{"", "0", "0", "1"}));
  EXPECT_TRUE(fixture.Frames().empty());
  EXPECT_EQ(fixture.Clients(), 0u) << "a device that is not a board was opened";
}

// A null list and an empty one both leave no ids. The malformed list breaks the form in three
// ways, with no colon, with letters that are not hex and with a trailing character, and none of
// its items may be taken for a pair.
INSTANTIATE_TEST_SUITE_P(Lists, UsbNoBoard,
                         ::testing::Values(NoBoardCase{"None", nullptr}, NoBoardCase{"Empty", ""},
                                           NoBoardCase{"OtherIds", "1234:5678,6666:4e02"},
                                           NoBoardCase{"Malformed", "66664e01,zz:1,6666:4e01x"}),
                         [](const auto& entry) { return std::string(entry.param.name); });

TEST(UsbExchanges, BoardRemovedMidStreamEndsTheStreamWithNoBoard) {
  usbtest::UsbBoardFixture fixture;
  usbhost::LibusbDriver driver(BoardIds());
  support::DriverScope scope(&driver);
  const ImageFile file(63 * 20);
  // The board takes five frames and then goes, well before the 1260 bytes of the image have been
  // sent.
  fixture.RemoveAfter(5);
  EXPECT_EQ(file.Configure()(), "1");
  EXPECT_EQ(fixture.Frames().size(), 5u);
  // The reason survives the end of the command, so a caller can still learn that the board was
  // lost and not merely refused.
  EXPECT_EQ(driver.LastFailure(fixture.Path()), "gone");
  EXPECT_EQ(Lire(0x10)(), "0");
  EXPECT_EQ(driver.OpenFiles(), 0u);
  EXPECT_EQ(driver.PendingTransfers(), 0u);
}

TEST(UsbExchanges, StalledFrameReachesNoRegisterAndTheNextOneDoes) {
  usbtest::UsbBoardFixture fixture;
  usbhost::LibusbDriver driver(BoardIds());
  support::DriverScope scope(&driver);
  // One OUT transfer stalls and the following ones pass, so the failure hits the first write
  // alone.
  fixture.StallOut(1);
  EXPECT_EQ(Ecrire(0x20, 0x55)(), "");
  // The write gave the same empty result as a successful one, so the board itself is asked whether
  // the value got through.
  EXPECT_EQ(fixture.Register(0x20), 0);
  EXPECT_TRUE(fixture.Frames().empty());
  EXPECT_EQ(Ecrire(0x20, 0x56)(), "");
  // 86 is 0x56, the second value. An answer of 85 would mean that the stalled 0x55 had reached the
  // register after all.
  EXPECT_EQ(Lire(0x20)(), "86");
}

// Through libusb every question goes pending, so its answer's IN is asked
// for beside it: a question that stalls has that IN taken back, and the
// next question gets its own register.
TEST(UsbExchanges, AStalledQuestionHasItsAnswerWithdrawn) {
  usbtest::UsbBoardFixture fixture;
  usbhost::LibusbDriver driver(BoardIds());
  support::DriverScope scope(&driver);
  // The two registers hold different values, so an answer left over from the stalled question
  // would be seen as 0x55 where 0x66 is expected.
  fixture.SetRegister(0x20, 0x55);
  fixture.SetRegister(0x21, 0x66);
  // One session stays open across the stall, unlike the commands above, which open and close the
  // board themselves. A leftover request would therefore meet the next question.
  board::Session session(0, true);
  ASSERT_FALSE(session.failure().failed());
  std::uint8_t answer = 0;
  ASSERT_TRUE(session.Ask(board::ReadFrame(0x20), answer));
  EXPECT_EQ(answer, 0x55);

  fixture.StallOut(1);
  EXPECT_FALSE(session.Ask(board::ReadFrame(0x20), answer));
  // The failure is put down to the question's own direction, although an IN was outstanding beside
  // it.
  EXPECT_EQ(session.failure().direction, board::Direction::Out);
  // The one discard is the withdrawn IN. Together with no held URB and no parked request, it shows
  // that nothing is left that could take the next answer.
  EXPECT_EQ(fixture.Discards(), 1u);
  EXPECT_EQ(fixture.HeldUrbs(), 0u);
  EXPECT_EQ(usb::ParkedRequests(), 0u);
  ASSERT_TRUE(session.Ask(board::ReadFrame(0x21), answer));
  EXPECT_EQ(answer, 0x66);
  session.Close();
  EXPECT_EQ(driver.PendingTransfers(), 0u);
}

}  // namespace
