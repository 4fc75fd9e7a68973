/*
 * Emulates a USB board in memory: construction turns raw descriptors into a path, registers and a
 * pipe list, and later requests act on that state. Control requests try the standard handler
 * first, then the configured callback. Bulk OUT data is cut into packets, and a packet's length
 * alone decides whether it is parsed as a register or configuration frame. Register answers wait
 * in per-endpoint queues until TakeIn drains them, so the frame that asks has to come before the
 * read.
 */
#include "sim/board.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

constexpr std::uint8_t kEndpointDescriptor = 5;
constexpr std::uint8_t kInterfaceDescriptor = 4;

constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kGetInterface = 10;
constexpr std::uint8_t kSetInterface = 11;

constexpr std::uint8_t kDeviceType = 1;
constexpr std::uint8_t kConfigurationType = 2;
constexpr std::uint8_t kStringType = 3;

constexpr std::uint8_t kBulk = 2;

// The ids are read low byte first, so 0x34 0x12 at bytes 8-9 gives vid_1234; a descriptor under 12
// bytes gives 0 for both. Even a ten-digit id leaves the text before the GUID well within `head`.
std::string DefaultPath(unsigned id, const BoardConfig& config) {
  const Bytes& d = config.deviceDescriptor;
  const unsigned vendor = d.size() >= 12 ? static_cast<unsigned>(d[8] | (d[9] << 8)) : 0;
  const unsigned product = d.size() >= 12 ? static_cast<unsigned>(d[10] | (d[11] << 8)) : 0;
  char head[64];
  std::snprintf(head, sizeof head, "\\\\?\\usb#vid_%04x&pid_%04x#%u#", vendor, product, id);
  return head + driverside::GuidText(config.classGuid);
}

}  // namespace

std::vector<EndpointInfo> ParseEndpoints(const Bytes& configuration) {
  std::vector<EndpointInfo> found;
  std::uint8_t alternate = 0;
  std::size_t at = 0;
  while (configuration.size() - at >= 2) {
    const std::size_t length = configuration[at];
    // A length of 0 would never advance `at`. Refusing one past the end also keeps `at` within the
    // size, so the unsigned subtraction in the loop condition cannot wrap.
    if (length < 2 || length > configuration.size() - at) break;
    const std::uint8_t type = configuration[at + 1];
    // Endpoints take the setting of the last interface descriptor before them, so the order of the
    // set matters.
    if (type == kInterfaceDescriptor && length >= 4) alternate = configuration[at + 3];
    if (type == kEndpointDescriptor && length >= 7) {
      EndpointInfo endpoint;
      endpoint.address = configuration[at + 2];
      endpoint.type = configuration[at + 3] & 3;
      endpoint.wMaxPacketSize =
          static_cast<std::uint16_t>(configuration[at + 4] | (configuration[at + 5] << 8));
      endpoint.alternateSetting = alternate;
      found.push_back(endpoint);
    }
    at += length;
  }
  return found;
}

// Holds 0x10000 registers so that any 16-bit address is a valid index.
Board::Board(unsigned id, BoardConfig config)
    : id_(id), config_(std::move(config)), registers_(0x10000, 0) {
  path_ = config_.path.empty() ? DefaultPath(id_, config_) : config_.path;
  registers_[kFpgaVersionRegister] = config_.fpgaVersion;
  registers_[kPinCountRegister] = config_.pinCount;
  if (!config_.configurations.empty()) {
    for (const auto& endpoint : ParseEndpoints(config_.configurations[0])) {
      auto same = std::find_if(endpoints_.begin(), endpoints_.end(), [&](const EndpointInfo& e) {
        return e.address == endpoint.address;
      });
      // Keeps one entry per address: with setting 1 current, an endpoint 0x81 first met in setting
      // 0 is overwritten in place by the one of setting 1; otherwise the first met stays.
      if (same == endpoints_.end()) {
        endpoints_.push_back(endpoint);
      } else if (same->alternateSetting != config_.answers.alternateSetting &&
                 endpoint.alternateSetting == config_.answers.alternateSetting) {
        *same = endpoint;
      }
    }
  }
  // With no bulk IN endpoint, answerEndpoint_ stays 0 and QueueIn drops the answers.
  for (const auto& endpoint : endpoints_) {
    if (endpoint.type == kBulk && endpoint.isIn()) {
      answerEndpoint_ = endpoint.address;
      break;
    }
  }
}

const EndpointInfo* Board::FindEndpoint(std::uint8_t address) const {
  for (const auto& endpoint : endpoints_)
    if (endpoint.address == address) return &endpoint;
  return nullptr;
}

// `handled` tells a refused standard request, which stalls at once, from one left to the callback.
// It has to start false, as StandardControl does not touch it for class and vendor requests.
bool Board::Control(const SetupPacket& setup, Bytes& data) {
  bool handled = false;
  bool ok = StandardControl(setup, data, &handled);
  if (!handled) ok = config_.control && config_.control(setup, data);
  if (ok && (setup.bmRequestType & 0x80) != 0 && data.size() > setup.wLength)
    data.resize(setup.wLength);
  return ok;
}

bool Board::StandardControl(const SetupPacket& setup, Bytes& data, bool* handled) {
  if ((setup.bmRequestType & 0x60) != 0) return false;  // class and vendor: not ours
  const bool in = (setup.bmRequestType & 0x80) != 0;
  *handled = true;
  switch (setup.bRequest) {
    case kGetDescriptor: {
      if (!in) return false;
      const auto type = static_cast<std::uint8_t>(setup.wValue >> 8);
      const auto index = static_cast<std::uint8_t>(setup.wValue & 0xFF);
      if (type == kDeviceType) {
        data = config_.deviceDescriptor;
        return true;
      }
      if (type == kConfigurationType && index < config_.configurations.size()) {
        data = config_.configurations[index];
        return true;
      }
      if (type == kStringType && config_.strings.count(index) != 0) {
        data = config_.strings.at(index);
        return true;
      }
      return false;
    }
    case kGetStatus:
      data = {0, 0};
      return in;
    case kGetConfiguration:
      data = {1};
      return in;
    case kSetConfiguration:
      data.clear();
      return !in;
    case kGetInterface:
      data = {config_.answers.alternateSetting};
      return in;
    case kSetInterface:
      config_.answers.alternateSetting = static_cast<std::uint8_t>(setup.wValue & 0xFF);
      data.clear();
      return !in;
    default:
      *handled = false;
      return false;
  }
}

Received Board::ReceiveOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size,
                           std::size_t packetLimit) {
  Received got;
  const EndpointInfo* info = FindEndpoint(endpoint);
  if (info == nullptr || info->isIn()) return got;
  const std::size_t packet = info->packetSize() > 0 ? info->packetSize() : size;
  std::size_t at = 0;
  // The body runs before the test so that a zero-length transfer still makes one empty packet.
  // With 64-byte packets, 130 bytes go as 64, 64 and 2, and 128 as two with no empty one after.
  do {
    // Tested before each packet: a limit of 0 delivers nothing, and a limit equal to the packets
    // needed leaves `whole` true.
    if (got.packets == packetLimit) {
      got.whole = false;
      break;
    }
    const std::size_t length = std::min(packet, size - at);
    if (info->type == kBulk) Packet(data + at, length);
    at += length;
    ++got.packets;
  } while (at < size);
  got.bytes = at;
  return got;
}

void Board::Packet(const std::uint8_t* data, std::size_t size) {
  if (frames_.size() >= kFrameLogLimit) frames_.pop_front();
  frames_.emplace_back(data, data + size);
  if (size == kRegisterFrameSize) RegisterFrame(data);
  if (size == kConfigurationFrameSize) ConfigurationFrame(data);
}

void Board::RegisterFrame(const std::uint8_t* frame) {
  // The address comes high byte first, unlike descriptor fields: FD 5A 60 00 stores 0x5A in
  // register 0x6000.
  const auto address = static_cast<std::uint16_t>((frame[2] << 8) | frame[3]);
  switch (frame[0]) {
    case 0xFD:
      registers_[address] = frame[1];
      break;
    case 0xFE:
      QueueIn(answerEndpoint_, {registers_[address]});
      break;
    case 0xFF:
      QueueIn(answerEndpoint_, {config_.boardVersion});
      break;
    default:
      break;
  }
}

// The other 63 bytes of a start frame are dropped, while each 0x01 frame adds 63: a start and
// three of those leave 189 bytes in image_.
void Board::ConfigurationFrame(const std::uint8_t* frame) {
  if (frame[0] == 0x00) image_.clear();
  if (frame[0] == 0x01) image_.insert(image_.end(), frame + 1, frame + kConfigurationFrameSize);
}

// The queue is a byte stream without answer boundaries: two register answers can leave in one
// call, and what does not fit in `size` stays for the next.
std::size_t Board::TakeIn(std::uint8_t endpoint, std::uint8_t* dest, std::size_t size) {
  auto queue = inQueues_.find(endpoint);
  if (queue == inQueues_.end()) return 0;
  const std::size_t moved = std::min(size, queue->second.size());
  std::copy_n(queue->second.begin(), moved, dest);
  queue->second.erase(queue->second.begin(),
                      queue->second.begin() + static_cast<std::ptrdiff_t>(moved));
  return moved;
}

std::size_t Board::QueuedIn(std::uint8_t endpoint) const {
  auto queue = inQueues_.find(endpoint);
  return queue == inQueues_.end() ? 0 : queue->second.size();
}

void Board::QueueIn(std::uint8_t endpoint, const Bytes& bytes) {
  if (endpoint == 0) return;  // no bulk IN: the answer has nowhere to go
  auto& queue = inQueues_[endpoint];
  queue.insert(queue.end(), bytes.begin(), bytes.end());
}

}  // namespace sim
