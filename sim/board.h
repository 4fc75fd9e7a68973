// One emulated board as the host sees it: its descriptors, the driver's
// answers about it, its endpoints, and the FPGA logic behind the bulk pipes.
//
// A Board is plain data with no lock of its own: the EmulatedDriver that owns
// it serialises every access (use EmulatedDriver::WithBoard from outside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driverside/interface_paths.h"
#include "sim/descriptors.h"
#include "winapi/winapi.h"

namespace sim {

// What the driver reports about the device on the short queries.
struct DriverAnswers {
  std::uint32_t driverVersion = 0x01050500;  // at the threshold: transfers go Direct
  std::uint32_t stackVersion = 0x00020000;
  std::uint8_t address = 1;
  std::string deviceName = "\\Device\\USBPDO-1";  // 8-bit text
  std::string friendlyName = "FPGA board";
  std::uint32_t speed = 2;  // 2: high speed
  std::uint8_t alternateSetting = 0;
  // A short query code mapped to the error every request with it fails with,
  // e.g. {0x220000, ERROR_GEN_FAILURE}: the driver version "fails".
  std::map<DWORD, DWORD> errors;
};

struct SetupPacket {
  std::uint8_t bmRequestType = 0;
  std::uint8_t bRequest = 0;
  std::uint16_t wValue = 0;
  std::uint16_t wIndex = 0;
  std::uint16_t wLength = 0;
};

// Serves a control request that the board does not know itself. For a
// device-to-host request it fills `data` (at most wLength bytes are sent); for
// host-to-device, `data` holds what the host sent. Returns false to stall.
using ControlHandler = std::function<bool(const SetupPacket& setup, Bytes& data)>;

struct BoardConfig {
  Bytes deviceDescriptor = MakeDeviceDescriptor();
  // Raw string descriptors by index; index 0 is the language table. A missing
  // index stalls.
  std::map<std::uint8_t, Bytes> strings = {
      {0, MakeLanguageTable({0x0409})},
      {1, MakeStringDescriptor("Trameur")},
      {2, MakeStringDescriptor("FPGA board")},
      {3, MakeStringDescriptor("0001")},
  };
  // Raw configuration descriptor sets by index, served as given (malformed
  // ones included). The endpoints of set 0 are the board's pipes.
  std::vector<Bytes> configurations = {DefaultConfiguration()};
  DriverAnswers answers;
  GUID classGuid = driverside::kDefaultClassGuid;
  // The interface path; empty gives
  // "\\?\usb#vid_VVVV&pid_PPPP#<board id>#{class guid}".
  std::string path;
  std::uint8_t boardVersion = 0x12;
  std::uint8_t fpgaVersion = 0x21;  // register 0x6000
  std::uint8_t pinCount = 0x90;     // register 0x6001
  ControlHandler control;
};

struct EndpointInfo {
  std::uint8_t address = 0;
  std::uint8_t type = 0;  // bmAttributes & 3
  std::uint16_t wMaxPacketSize = 0;
  std::uint8_t alternateSetting = 0;
  bool isIn() const { return (address & 0x80) != 0; }
  // Bytes per packet on the bus: bits 10-0 (the others count transactions).
  std::size_t packetSize() const { return wMaxPacketSize & 0x7FFu; }
  // Bytes per (micro)frame, high-bandwidth transactions included.
  std::size_t maxPacketSize() const {
    return static_cast<std::size_t>(wMaxPacketSize & 0x7FF) *
           (static_cast<std::size_t>((wMaxPacketSize >> 11) & 3) + 1);
  }
};

constexpr std::uint16_t kFpgaVersionRegister = 0x6000;
constexpr std::uint16_t kPinCountRegister = 0x6001;
constexpr std::size_t kRegisterFrameSize = 4;
constexpr std::size_t kConfigurationFrameSize = 64;
// Packets kept in the frame log; the oldest go first past this.
constexpr std::size_t kFrameLogLimit = 100000;
constexpr std::size_t kAllPackets = ~std::size_t{0};  // no packet limit

// What reached the board of an OUT transfer.
struct Received {
  std::size_t packets = 0;
  std::size_t bytes = 0;
  bool whole = true;  // false: the packet limit cut it short
};

class Board {
 public:
  Board(unsigned id, BoardConfig config);

  unsigned id() const { return id_; }
  const BoardConfig& config() const { return config_; }
  BoardConfig& config() { return config_; }
  const std::string& path() const { return path_; }

  // The pipes, from configuration set 0 as it was at construction. An
  // endpoint of the current alternate setting wins over one of another.
  const std::vector<EndpointInfo>& endpoints() const { return endpoints_; }
  const EndpointInfo* FindEndpoint(std::uint8_t address) const;

  // A control request on the default pipe. Returns false for a stall;
  // otherwise `data` holds the device-to-host answer (already cut to wLength).
  bool Control(const SetupPacket& setup, Bytes& data);

  // Data the host sent on an OUT endpoint, as the bus carries it: packets of
  // the endpoint's packet size, the last one short, a zero-length transfer one
  // empty packet. On bulk OUT each packet is logged and acted on as if it had
  // come alone: 4 bytes are a register frame, 64 a configuration frame, the
  // rest (the empty packet too) is ignored. At most `packetLimit` packets
  // arrive. An endpoint with a packet size of 0 takes the transfer whole.
  Received ReceiveOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size,
                      std::size_t packetLimit = kAllPackets);
  // Moves at most `size` queued bytes of an IN endpoint to `dest`.
  std::size_t TakeIn(std::uint8_t endpoint, std::uint8_t* dest, std::size_t size);
  std::size_t QueuedIn(std::uint8_t endpoint) const;
  void QueueIn(std::uint8_t endpoint, const Bytes& bytes);
  // The IN endpoint that carries the register answers: the first bulk IN.
  std::uint8_t answerEndpoint() const { return answerEndpoint_; }

  std::uint8_t Register(std::uint16_t address) const { return registers_[address]; }
  void SetRegister(std::uint16_t address, std::uint8_t value) { registers_[address] = value; }
  std::uint8_t version() const { return config_.boardVersion; }
  void SetVersion(std::uint8_t version) { config_.boardVersion = version; }

  // Every bulk OUT packet received, oldest first.
  const std::deque<Bytes>& frames() const { return frames_; }
  void ClearFrames() { frames_.clear(); }
  // The configuration image: data bytes since the last start frame.
  const Bytes& image() const { return image_; }
  unsigned resets() const { return resets_; }
  void CountReset() { ++resets_; }

 private:
  bool StandardControl(const SetupPacket& setup, Bytes& data, bool* handled);
  void Packet(const std::uint8_t* data, std::size_t size);
  void RegisterFrame(const std::uint8_t* frame);
  void ConfigurationFrame(const std::uint8_t* frame);

  unsigned id_;
  BoardConfig config_;
  std::string path_;
  std::vector<EndpointInfo> endpoints_;
  std::uint8_t answerEndpoint_ = 0;
  std::vector<std::uint8_t> registers_;
  std::map<std::uint8_t, std::deque<std::uint8_t>> inQueues_;
  std::deque<Bytes> frames_;
  Bytes image_;
  unsigned resets_ = 0;
};

// The endpoints described in a configuration descriptor set, read with bounds
// checks; the walk stops at the first descriptor shorter than 2 bytes or
// running past the end.
std::vector<EndpointInfo> ParseEndpoints(const Bytes& configuration);

}  // namespace sim
