// Hosts the emulated driver (sim/) behind the kernel side: kernel requests
// become calls of the driver contract (winapi/driver.h), and the control
// channel's operations become calls of the emulator.
#include "host.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "channel.h"
#include "codec.h"
#include "control_codec.h"
#include "operations.h"
#include "sim/control.h"
#include "sim/emulated_driver.h"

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

[[noreturn]] void NotPlayed(sim::CallFault kind) {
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

// The kernel side publishes as many boards as it has slots; one past them
// would be listed but never found.
unsigned Attach(sim::Control& control, const sim::BoardConfig& config) {
  static std::mutex attaching;
  std::lock_guard<std::mutex> lock(attaching);
  if (control.Boards().size() >= HOST_SLOTS)
    throw sim::Refused("under Wine at most " + std::to_string(HOST_SLOTS) +
                           " boards are attached at once (the fixture board driver's slots)",
                       {"LIMIT"});
  return control.Attach(config);
}

// Runs one operation on the in-process control of the hosted emulator;
// throws on a payload that does not fit it, and passes on what the call
// throws.
channel::Bytes Run(std::uint32_t operation, channel::Reader& in) {
  sim::Control& control = *sim::LocalControl();
  sim::EmulatedDriver& emulator = sim::Emulator();
  channel::Writer out;
  switch (operation) {
    case channel::kVersion:
      out.U32(control.Version());
      break;
    case channel::kReset:
      control.Reset();
      break;
    case channel::kAttach:
      out.U32(Attach(control, channel::GetBoardConfig(in)));
      break;
    case channel::kDetach:
      out.U8(control.Detach(in.U32()));
      break;
    case channel::kDetachAll:
      control.DetachAll();
      break;
    case channel::kBoards: {
      std::vector<unsigned> boards = control.Boards();
      out.U32(static_cast<std::uint32_t>(boards.size()));
      for (unsigned board : boards) out.U32(board);
      break;
    }
    case channel::kSummary:
      channel::Put(out, control.Summary(in.U32()));
      break;
    case channel::kRegister: {
      unsigned board = in.U32();
      out.U8(control.Register(board, static_cast<std::uint16_t>(in.U32())));
      break;
    }
    case channel::kSetRegister: {
      unsigned board = in.U32();
      auto address = static_cast<std::uint16_t>(in.U32());
      control.SetRegister(board, address, in.U8());
      break;
    }
    case channel::kBoardVersion:
      out.U8(control.BoardVersion(in.U32()));
      break;
    case channel::kSetBoardVersion: {
      unsigned board = in.U32();
      control.SetBoardVersion(board, in.U8());
      break;
    }
    case channel::kQueueIn: {
      unsigned board = in.U32();
      std::uint8_t endpoint = in.U8();
      control.QueueIn(board, endpoint, in.Blob());
      break;
    }
    case channel::kFrames:
      channel::Put(out, control.Frames(in.U32()));
      break;
    case channel::kImage:
      out.Blob(control.Image(in.U32()));
      break;
    case channel::kRequests: {
      std::vector<sim::LoggedRequest> requests = control.Requests();
      out.U32(static_cast<std::uint32_t>(requests.size()));
      for (const auto& request : requests) channel::Put(out, request);
      break;
    }
    case channel::kClearLogs:
      control.ClearLogs();
      break;
    case channel::kAddRequestFault:
      control.AddRequestFault(channel::GetRequestFault(in));
      break;
    case channel::kFailCalls:
      NotPlayed(static_cast<sim::CallFault>(in.U32()));
    case channel::kFailEnumeration:
      NotPlayed("enumeration", "SetupDiEnumDeviceInterfaces is Wine's own");
    case channel::kFailDetail:
      NotPlayed("detail", "SetupDiGetDeviceInterfaceDetailA is Wine's own");
    case channel::kClearFaults:
      control.ClearFaults();
      break;
    case channel::kOpenFiles:
      out.U32(static_cast<std::uint32_t>(emulator.OpenFiles()));
      break;
    case channel::kPendingRequests:
      out.U32(static_cast<std::uint32_t>(emulator.PendingRequests()));
      break;
    default:
      throw std::out_of_range("no such operation");
  }
  return out.bytes();
}

void PutU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// ChannelCall: runs the operation, answers with the error, the answer's size
// and what fits of it; keeps the whole answer when it does not fit.
std::uint32_t Call(std::uint64_t session, const std::uint8_t* input, std::uint32_t inputSize,
                   std::uint8_t* output, std::uint32_t outputSize, std::uint32_t* bytes) {
  if (outputSize < TRAMEUR_CHANNEL_HEADER || inputSize < 4) return ERROR_INVALID_PARAMETER;
  channel::Reader in(input, inputSize);
  std::uint32_t operation = in.U32();
  std::uint32_t error = channel::kAnswered;
  channel::Bytes answer;
  try {
    answer = Run(operation, in);
  } catch (const std::out_of_range&) {
    return ERROR_INVALID_DATA;  // a payload that does not fit its operation
  } catch (const std::invalid_argument& failure) {
    error = channel::kInvalidArgument;
    answer = channel::Writer().Text(failure.what()).bytes();
  } catch (const sim::Refused& refused) {
    error = channel::kRefused;
    channel::Writer out;
    out.Text(refused.what()).U32(static_cast<std::uint32_t>(refused.code().size()));
    for (const std::string& word : refused.code()) out.Text(word);
    answer = out.bytes();
  } catch (const std::exception& failure) {
    error = channel::kRuntimeError;
    answer = channel::Writer().Text(failure.what()).bytes();
  }
  PutU32(output, error);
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
