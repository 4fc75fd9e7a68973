// Hosts the emulated driver (sim/) behind the kernel side: kernel requests
// become calls of the driver contract (winapi/driver.h), and the control
// channel's calls become calls of the emulator's steering.
#include "host.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/channel/channel.h"
#include "sim/channel/serve.h"
#include "sim/emulated_driver.h"
#include "sim/emulator_steering.h"

namespace {

host_complete_fn completeRequest;

// Answers kept for ChannelFetch, by session.
struct Sessions {
  std::mutex mutex;
  std::map<std::uint64_t, channel::Bytes> answers;
  std::uint64_t next = 1;
};

Sessions& SessionTable() {
  static Sessions* sessions = new Sessions;
  return *sessions;
}

// What only the platform's own calls could play: SetupAPI is Wine's, and a
// kernel driver cannot make CloseHandle, CreateEventA or
// UnregisterDeviceNotification fail; under Wine 8 the handle of a failed
// create is returned all the same, so open faults are not played either.
[[noreturn]] void NotPlayed(const std::string& fault, const std::string& why) {
  throw sim::Refused("not played under Wine: " + why, {"UNSUPPORTED", fault});
}

// The emulator's steering as this driver plays it.
class FixtureSteering : public sim::EmulatorSteering {
 public:
  using EmulatorSteering::EmulatorSteering;

  // The kernel side publishes as many boards as it has slots; one past them
  // would be listed but never found.
  unsigned Attach(const sim::BoardConfig& config) {
    static std::mutex attaching;
    std::lock_guard<std::mutex> lock(attaching);
    if (driver_.Boards().size() >= HOST_SLOTS)
      throw sim::Refused("under Wine at most " + std::to_string(HOST_SLOTS) +
                             " boards are attached at once (the fixture board driver's slots)",
                         {"LIMIT"});
    return driver_.Attach(config);
  }

  [[noreturn]] void FailCalls(sim::CallFault kind, DWORD, unsigned) {
    switch (kind) {
      case sim::CallFault::ClassDevs:
        NotPlayed("classdevs", "SetupDiGetClassDevsA is Wine's own");
      case sim::CallFault::Open:
        NotPlayed("open", "Wine 8 returns the handle of a failed open all the same");
      case sim::CallFault::Close:
        NotPlayed("close", "a driver cannot make CloseHandle fail");
      case sim::CallFault::Unregister:
        NotPlayed("unregister", "UnregisterDeviceNotification is Wine's own");
      case sim::CallFault::CreateEvent:
        NotPlayed("createevent", "CreateEventA is Wine's own");
    }
    NotPlayed("call", "no such call");
  }
  [[noreturn]] void FailOpenFor(DWORD, unsigned, unsigned) {
    NotPlayed("open", "Wine 8 returns the handle of a failed open all the same");
  }
  [[noreturn]] void FailEnumeration(unsigned, DWORD, bool) {
    NotPlayed("enumeration", "SetupDiEnumDeviceInterfaces is Wine's own");
  }
  [[noreturn]] void FailDetail(unsigned, DWORD) {
    NotPlayed("detail", "SetupDiGetDeviceInterfaceDetailA is Wine's own");
  }
};

FixtureSteering& Steering() {
  static FixtureSteering* steering = new FixtureSteering(sim::Emulator());  // never destroyed
  return *steering;
}

void PutU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// ChannelCall: runs the operation, answers with the outcome, the answer's size
// and what fits of it; keeps the whole answer when it does not fit.
std::uint32_t Call(std::uint64_t session, const std::uint8_t* input, std::uint32_t inputSize,
                   std::uint8_t* output, std::uint32_t outputSize, std::uint32_t* bytes) {
  if (outputSize < TRAMEUR_CHANNEL_HEADER || inputSize < 4) return ERROR_INVALID_PARAMETER;
  channel::Reply reply;
  try {
    reply = channel::Serve(Steering(), input, inputSize);
  } catch (const std::out_of_range&) {
    return ERROR_INVALID_DATA;  // a payload that does not fit its operation
  }
  channel::Bytes& answer = reply.answer;
  PutU32(output, reply.outcome);
  PutU32(output + 4, static_cast<std::uint32_t>(answer.size()));
  std::uint32_t room = outputSize - TRAMEUR_CHANNEL_HEADER;
  std::uint32_t shown = answer.size() < room ? static_cast<std::uint32_t>(answer.size()) : room;
  std::memcpy(output + TRAMEUR_CHANNEL_HEADER, answer.data(), shown);
  *bytes = TRAMEUR_CHANNEL_HEADER + shown;
  Sessions& sessions = SessionTable();
  std::lock_guard<std::mutex> lock(sessions.mutex);
  sessions.answers[session] = shown < answer.size() ? std::move(answer) : channel::Bytes();
  return 0;
}

std::uint32_t Fetch(std::uint64_t session, std::uint8_t* output, std::uint32_t outputSize,
                    std::uint32_t* bytes) {
  Sessions& sessions = SessionTable();
  std::lock_guard<std::mutex> lock(sessions.mutex);
  channel::Bytes& answer = sessions.answers[session];
  if (answer.size() > outputSize) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(output, answer.data(), answer.size());
  *bytes = static_cast<std::uint32_t>(answer.size());
  answer.clear();
  return 0;
}

}  // namespace

extern "C" int host_start(host_complete_fn complete) {
  completeRequest = complete;
  try {
    sim::Emulator();
    return 0;
  } catch (...) {
    return 1;
  }
}

extern "C" size_t host_boards(unsigned char (*guids)[16], size_t capacity) {
  sim::EmulatedDriver& emulator = sim::Emulator();
  std::vector<unsigned> boards = emulator.Boards();
  std::size_t count = 0;
  for (unsigned board : boards) {
    GUID guid;
    try {
      guid = emulator.WithBoard(board, [](sim::Board& b) { return b.config().classGuid; });
    } catch (const std::exception&) {
      continue;  // detached meanwhile
    }
    if (count < capacity) std::memcpy(guids[count], &guid, sizeof guids[count]);
    ++count;
  }
  return count;
}

extern "C" uint32_t host_open(size_t position, uint64_t* file) {
  try {
    sim::EmulatedDriver& emulator = sim::Emulator();
    std::vector<unsigned> boards = emulator.Boards();
    if (position >= boards.size()) return ERROR_FILE_NOT_FOUND;
    std::string path = emulator.WithBoard(boards[position], [](sim::Board& b) { return b.path(); });
    winapi::FileId id = 0;
    DWORD error = emulator.Open(path, &id);
    *file = id;
    return error;
  } catch (const std::invalid_argument&) {
    return ERROR_FILE_NOT_FOUND;  // detached meanwhile
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

extern "C" uint32_t host_close(uint64_t file) {
  try {
    return sim::Emulator().Close(file);
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

extern "C" void host_io_control(uint64_t file, uint32_t code, void* input, uint32_t input_size,
                                void* output, uint32_t output_size, int overlapped, void* irp) {
  auto request = std::make_shared<winapi::IoRequest>(
      code, input, input_size, output, output_size, overlapped != 0,
      [irp](DWORD error, DWORD bytes) { completeRequest(irp, error, bytes); });
  try {
    sim::Emulator().IoControl(file, request);
  } catch (...) {
    request->Complete(ERROR_GEN_FAILURE, 0);
  }
}

extern "C" uint64_t host_channel_open(void) {
  Sessions& sessions = SessionTable();
  std::lock_guard<std::mutex> lock(sessions.mutex);
  return sessions.next++;
}

extern "C" void host_channel_close(uint64_t session) {
  Sessions& sessions = SessionTable();
  std::lock_guard<std::mutex> lock(sessions.mutex);
  sessions.answers.erase(session);
}

extern "C" uint32_t host_channel_request(uint64_t session, uint32_t code, const void* input,
                                         uint32_t input_size, void* output, uint32_t output_size,
                                         uint32_t* bytes) {
  *bytes = 0;
  try {
    // Buffered: input and output share one buffer; the call reads all of
    // its input before it writes.
    channel::Bytes in(static_cast<const std::uint8_t*>(input),
                      static_cast<const std::uint8_t*>(input) + input_size);
    auto* out = static_cast<std::uint8_t*>(output);
    if (code == TRAMEUR_CHANNEL_CALL)
      return Call(session, in.data(), input_size, out, output_size, bytes);
    if (code == TRAMEUR_CHANNEL_FETCH) return Fetch(session, out, output_size, bytes);
    return ERROR_INVALID_FUNCTION;
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}
