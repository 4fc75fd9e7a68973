// The emulated driver tells of the interfaces it publishes and takes away,
// in their order, while the stand-in asks it to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/emulated_driver.h"

namespace {

std::vector<std::string> Listen(sim::EmulatedDriver& driver, std::vector<std::string>& heard) {
  driver.NoticeInterfaces([&heard](const GUID&, const std::string& path, bool arrived) {
    heard.push_back((arrived ? "+" : "-") + path);
  });
  return heard;
}

std::string PathOf(sim::EmulatedDriver& driver, unsigned id) {
  return driver.WithBoard(id, [](sim::Board& board) { return board.path(); });
}

TEST(EmulatedNotices, AttachDetachAndResetAreToldInOrder) {
  sim::EmulatedDriver driver;
  std::vector<std::string> heard;
  const std::string first = PathOf(driver, 1);
  Listen(driver, heard);
  const unsigned second = driver.Attach();
  const std::string secondPath = PathOf(driver, second);
  const unsigned third = driver.Attach();
  const std::string thirdPath = PathOf(driver, third);
  EXPECT_TRUE(driver.Detach(second));
  EXPECT_FALSE(driver.Detach(second));
  driver.Reset();
  EXPECT_EQ(heard, std::vector<std::string>({"+" + secondPath, "+" + thirdPath, "-" + secondPath,
                                             "-" + first, "-" + thirdPath, "+" + first}));
  heard.clear();
  driver.DetachAll();
  EXPECT_EQ(heard, std::vector<std::string>({"-" + first}));

  driver.NoticeInterfaces(nullptr);
  heard.clear();
  driver.Attach();
  EXPECT_TRUE(heard.empty());
}

}  // namespace
