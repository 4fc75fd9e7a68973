// trameur::boards: what each board present says of itself when opened; no
// frame is sent.
#include "board/board_retry.h"
#include "board/error_names.h"
#include "tcl/trameur_commands.h"
#include "winapi/location.h"

namespace trameur {

namespace {

const char* EndpointType(const usb::UsbEndpoint& endpoint) {
  // The low two bits of a USB endpoint's attributes are its transfer type, in the order of this
  // table. The mask drops the other bits and keeps the index inside the table: 0x05 gives 1,
  // isochronous.
  static const char* const kTypes[] = {"control", "isochronous", "bulk", "interrupt"};
  return kTypes[endpoint.attributes & 3];
}

// Compares pointers, not addresses, so an endpoint of another setting with the same address has no
// role unless the device points at that very object. The endpoint must not be null, or it would
// match the first role the device lacks.
const char* Role(const usb::UsbDevice& device, const usb::UsbEndpoint* endpoint) {
  if (endpoint == device.bulkOutEndpoint) return "bulkout";
  if (endpoint == device.bulkInEndpoint) return "bulkin";
  if (endpoint == device.interruptOutEndpoint) return "interruptout";
  if (endpoint == device.interruptInEndpoint) return "interruptin";
  if (endpoint == device.isocOutEndpoint) return "isochronousout";
  if (endpoint == device.isocInEndpoint) return "isochronousin";
  return "none";
}

Tcl_Obj* DescribeInterface(const usb::UsbDevice& device, const usb::UsbInterface& setting) {
  Tcl_Obj* endpoints = Tcl_NewListObj(0, nullptr);
  // Slot 0 is the device's control pipe, not one of the interface's.
  for (int slot = 1; slot < usb::kEndpointTableSlots; ++slot) {
    const usb::UsbEndpoint* endpoint = setting.endpoints[slot];
    // Besides being unreadable, an empty slot would be given a false role by Role.
    if (endpoint == nullptr) continue;
    Pairs pairs;
    pairs.Put("address", HexObj(endpoint->address, 2))
        .Put("type", EndpointType(*endpoint))
        .Put("packetsize", endpoint->maxPacketSize)
        .Put("role", Role(device, endpoint));
    Tcl_ListObjAppendElement(nullptr, endpoints, pairs.obj());
  }
  // The setting in use is known by its endpoint table being the very one the device points at, not
  // by comparing setting numbers.
  bool current = device.currentEndpoints == setting.endpoints;
  return Pairs()
      .Put("number", setting.interfaceNumber)
      .Put("alternate", setting.alternateSetting)
      .Put("class", setting.interfaceClass)
      .Put("subclass", setting.interfaceSubClass)
      .Put("protocol", setting.interfaceProtocol)
      .Put("current", current ? 1 : 0)
      .Put("endpoints", endpoints)
      .obj();
}

// Empty slots are left out but "index" keeps the slot number, so with slots 0 and 2 filled the
// second element of the list has index 2. Scripts should go by the key and not by the position.
Tcl_Obj* DescribeConfigurations(const usb::UsbDevice& device) {
  Tcl_Obj* configurations = Tcl_NewListObj(0, nullptr);
  for (int index = 0; index < usb::kModelConfigurations; ++index) {
    const usb::UsbConfiguration* configuration = device.configurations[index];
    if (configuration == nullptr) continue;
    Tcl_Obj* interfaces = Tcl_NewListObj(0, nullptr);
    for (const usb::UsbInterface* setting : configuration->interfaces) {
      if (setting == nullptr) continue;
      Tcl_ListObjAppendElement(nullptr, interfaces, DescribeInterface(device, *setting));
    }
    Pairs pairs;
    pairs.Put("index", index)
        .Put("value", configuration->configurationValue)
        .Put("attributes", HexObj(configuration->attributes, 2))
        .Put("maxpower", configuration->maxPower)
        .Put("interfaces", interfaces);
    Tcl_ListObjAppendElement(nullptr, configurations, pairs.obj());
  }
  return configurations;
}

// A failed release is the listed board's own, and ends the listing: the
// list made so far is freed.
void CloseListed(board::Session& session, Tcl_Obj* boards) {
  try {
    session.Close();
  } catch (...) {
    // The list has no reference yet, and raising the count to one and dropping it again is what
    // frees it. The exception then goes on unchanged, and the caller must not touch the list any
    // more.
    Tcl_IncrRefCount(boards);
    Tcl_DecrRefCount(boards);
    throw;
  }
}

// The listing, once (below).
Tcl_Obj* Listing(Words& words);

// A board dict's "error", or null when it has none: it opened and is usable.
Tcl_Obj* ErrorOf(Tcl_Obj* board) {
  Tcl_Size count = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(nullptr, board, &count, &items) != TCL_OK) return nullptr;
  for (Tcl_Size i = 0; i + 1 < count; i += 2)
    if (Text(items[i]) == "error") return items[i + 1];
  return nullptr;
}

// One try of a wait: the listing when a board in it opened (the chosen one,
// with -board), else null with `reason` saying why not.
Tcl_Obj* TryListing(Words& words, std::string& reason) {
  Tcl_Obj* boards = nullptr;
  try {
    boards = Listing(words);
  } catch (const Failure& failure) {
    // A board not there (yet): anything else is the command's own error.
    const std::vector<std::string>& code = failure.code();
    if (code.empty() || (code[0] != "NOBOARD" && code[0] != "BOARD")) throw;
    std::string message = failure.what();
    std::size_t cut = message.find("; ");
    reason = code[0] == "NOBOARD"       ? "no board present"
             : cut != std::string::npos ? message.substr(cut + 2)
                                        : message;
    return nullptr;
  }
  Tcl_Size count = 0;
  Tcl_Obj** items = nullptr;
  Tcl_ListObjGetElements(nullptr, boards, &count, &items);
  bool usable = false;
  std::string seen;
  for (Tcl_Size i = 0; i < count && !usable; ++i) {
    Tcl_Obj* error = ErrorOf(items[i]);
    usable = error == nullptr;
    if (error == nullptr) continue;
    if (!seen.empty()) seen += ", ";
    seen += words.Option("-board") != nullptr ? Text(error)
                                              : "board " + std::to_string(i) + ": " + Text(error);
  }
  if (usable) return boards;
  Tcl_IncrRefCount(boards);
  Tcl_DecrRefCount(boards);
  reason = count == 0 ? "no board present" : seen;
  return nullptr;
}

// "board", "board 1", "board with serial "X"": what the wait was for.
std::string Awaited(const Words& words) {
  Tcl_Obj* word = words.Option("-board");
  if (word == nullptr) return "board";
  if (ParseChoice(word).bySerial) return "board with serial \"" + Text(word) + "\"";
  return "board " + Text(word);
}

}  // namespace

Tcl_Obj* DescribeBoard(board::Session& session) {
  usb::UsbDevice& device = session.device();
  Pairs pairs;
  pairs.Put("index", session.index()).Put("path", std::string(device.devicePath));
  const board::Failure& failure = session.failure();
  if (failure.problem == board::Problem::OpenFailed) {
    pairs.Put("error", board::Win32ErrorName(failure.error));
    // Only a board the driver refused for want of permission has the key.
    if (!device.openRefusal.empty()) pairs.Put("access", device.openRefusal);
    return pairs.obj();
  }
  // Only where the driver knows where the board sits; the path of a board
  // that could not be opened says it too.
  const std::string location = winapi::InterfaceLocation(device.devicePath);
  if (!location.empty()) pairs.Put("location", location);
  pairs.Put("vendor", HexObj(device.vendorId, 4))
      .Put("product", HexObj(device.productId, 4))
      .Put("manufacturer", board::Utf8(device.manufacturer))
      .Put("productstring", board::Utf8(device.product))
      .Put("serial", board::Utf8(device.serialNumber))
      .Put("driverversion", HexObj(device.driverVersion, 8))
      .Put("speed", device.highSpeed ? "high" : "full")
      .Put("address", device.address)
      .Put("configurations", DescribeConfigurations(device));
  // Only a board whose descriptors lost something has the key.
  if (!device.skipped.empty()) {
    Tcl_Obj* skipped = Tcl_NewListObj(0, nullptr);
    for (const std::string& line : device.skipped.Lines())
      Tcl_ListObjAppendElement(nullptr, skipped, Tcl_NewStringObj(line.c_str(), -1));
    pairs.Put("skipped", skipped);
  }
  if (failure.problem == board::Problem::NoInterface) pairs.Put("error", "NOINTERFACE");
  return pairs.obj();
}

Tcl_Obj* BoardsCmd(Tcl_Interp*, Words& words) {
  words.Expect(0);
  Tcl_Obj* wait = words.Option("-wait");
  if (wait == nullptr) return Listing(words);
  const std::int64_t ms = ParseInteger(wait, "-wait", 0, board::kMaxBoardWaitMs);
  Tcl_Obj* boards = nullptr;
  std::string reason;
  // Every try takes the boards afresh and gives them back before the sleep.
  board::RetryWithin(std::chrono::milliseconds(ms), [&] {
    boards = TryListing(words, reason);
    return boards != nullptr;
  });
  if (boards == nullptr)
    throw Failure(
        "no " + Awaited(words) + " could be opened within " + std::to_string(ms) + " ms: " + reason,
        {"WAIT"});
  return boards;
}

namespace {

Tcl_Obj* Listing(Words& words) {
  if (words.Option("-board") != nullptr) {
    // Only the chosen board is opened (for a serial, the boards before it too).
    std::unique_ptr<board::Session> session = OpenChoice(words, false);
    board::Problem problem = session->failure().problem;
    if (problem != board::Problem::None && problem != board::Problem::OpenFailed &&
        problem != board::Problem::NoInterface)
      throw FailureOf(session->failure(), *session);
    Tcl_Obj* boards = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, boards, DescribeBoard(*session));
    CloseListed(*session, boards);
    return boards;
  }

  // Each board is held from its own open to its close, no longer: the
  // walk waits for a board in use, never holds two at once.
  Tcl_Obj* boards = Tcl_NewListObj(0, nullptr);
  std::uint8_t count = board::CountBoards();
  for (std::uint8_t index = 0; index < count; ++index) {
    board::Session session(index, false);
    if (session.failure().problem == board::Problem::Busy) {
      Tcl_IncrRefCount(boards);
      Tcl_DecrRefCount(boards);
      throw BusyFailure();
    }
    Tcl_ListObjAppendElement(nullptr, boards, DescribeBoard(session));
    CloseListed(session, boards);
  }
  return boards;
}

}  // namespace

}  // namespace trameur
