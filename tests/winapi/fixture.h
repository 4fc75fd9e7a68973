// What the stand-in's tests share: a scripted driver installed for the test,
// publishing interfaces under one class.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scripted_driver.h"
#include "winapi/winapi.h"

namespace standin_test {

constexpr GUID kClass = {
    0xAE18AA60, 0x7F6A, 0x11D4, {0x97, 0xDD, 0x00, 0x01, 0x02, 0x29, 0xB9, 0x59}};
constexpr GUID kOtherClass = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

class StandinTest : public ::testing::Test {
 protected:
  // Interfaces are published under kClass; kOtherClass gives tests a class that does not match.
  StandinTest() { driver.classGuid = kClass; }

  // Replaces the earlier list instead of adding to it, and keeps the order of the paths given.
  void Publish(const std::vector<std::string>& paths) {
    driver.interfaces.entries.clear();
    for (const std::string& path : paths) driver.interfaces.entries.push_back({path, 0, 0});
  }

  HANDLE Open(bool overlapped) {
    return CreateFileA("\\\\?\\board#0", GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  }

  support::ScriptedDriver driver;

 private:
  // Declared after the driver on purpose: members are destroyed in reverse order, so the scope
  // ends while the driver it points to still exists.
  support::DriverScope scope_{&driver};
};

}  // namespace standin_test
