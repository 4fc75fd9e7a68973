/*
 * Turns the structures that control calls take and return into bytes and back, in pairs of Put and
 * Get overloads. The bytes carry no field names or tags, so each Get must read exactly the fields
 * its Put wrote, in the same order and with the same widths; a field added to one side alone
 * shifts all that follow it. Larger records are built from the smaller overloads. A Get that
 * throws std::out_of_range may leave its target partly filled, and Serve passes that exception on
 * instead of making it a reply's outcome.
 */
#include "sim/channel/records.h"

#include <cstring>
#include <initializer_list>

namespace channel {

void Put(Writer& out, const std::string& text) {
  out.Text(text);
}

void Get(Reader& in, std::string& text) {
  text = in.Text();
}

// Being no template, this overload wins over the list template of records.h, so bytes travel as
// one blob and not as a count with 8 bytes for each element.
void Put(Writer& out, const Bytes& bytes) {
  out.Blob(bytes);
}

void Get(Reader& in, Bytes& bytes) {
  bytes = in.Blob();
}

void Put(Writer& out, const GUID& guid) {
  std::uint8_t bytes[sizeof(GUID)];
  std::memcpy(bytes, &guid, sizeof bytes);
  out.Blob(bytes, sizeof bytes);
}

void Get(Reader& in, GUID& guid) {
  Bytes bytes = in.Blob();
  // The blob brings its own length, so it must be checked before the copy, which always takes
  // sizeof guid bytes.
  if (bytes.size() != sizeof guid) throw std::out_of_range("a GUID is 16 bytes");
  std::memcpy(&guid, bytes.data(), sizeof guid);
}

void Put(Writer& out, sim::CallFault kind) {
  out.U32(static_cast<std::uint32_t>(kind));
}

void Get(Reader& in, sim::CallFault& kind) {
  const std::uint32_t raw = in.U32();
  // CreateEvent is the last enumerator, with value 4, so 5 is refused here. A kind added after it
  // must take its place in this test.
  if (raw > static_cast<std::uint32_t>(sim::CallFault::CreateEvent))
    throw std::out_of_range("no such call");
  kind = static_cast<sim::CallFault>(raw);
}

void Put(Writer& out, const sim::BoardConfig& config) {
  out.Blob(config.deviceDescriptor);
  out.U32(static_cast<std::uint32_t>(config.strings.size()));
  for (const auto& entry : config.strings) out.U8(entry.first).Blob(entry.second);
  Put(out, config.configurations);
  const sim::DriverAnswers& answers = config.answers;
  out.U32(answers.driverVersion).U32(answers.stackVersion).U8(answers.address);
  out.Text(answers.deviceName).Text(answers.friendlyName).U32(answers.speed);
  out.U8(answers.alternateSetting).U32(static_cast<std::uint32_t>(answers.errors.size()));
  for (const auto& entry : answers.errors) out.U32(entry.first).U32(entry.second);
  Put(out, config.classGuid);
  out.Text(config.path).U8(config.boardVersion).U8(config.fpgaVersion).U8(config.pinCount);
}

void Get(Reader& in, sim::BoardConfig& config) {
  config.deviceDescriptor = in.Blob();
  // Entries already in the target would otherwise survive beside the ones read. An index that
  // comes twice keeps its later blob.
  config.strings.clear();
  for (std::uint32_t count = in.U32(); count > 0; --count) {
    // The index is read in a statement of its own: in a single assignment, C++17 evaluates the
    // right side first and would take the blob before the index.
    std::uint8_t index = in.U8();
    config.strings[index] = in.Blob();
  }
  Get(in, config.configurations);
  sim::DriverAnswers& answers = config.answers;
  answers.driverVersion = in.U32();
  answers.stackVersion = in.U32();
  answers.address = in.U8();
  answers.deviceName = in.Text();
  answers.friendlyName = in.Text();
  answers.speed = in.U32();
  answers.alternateSetting = in.U8();
  answers.errors.clear();
  // Pairs of code and error, again read in two statements to keep their order.
  for (std::uint32_t count = in.U32(); count > 0; --count) {
    DWORD code = in.U32();
    answers.errors[code] = in.U32();
  }
  Get(in, config.classGuid);
  config.path = in.Text();
  config.boardVersion = in.U8();
  config.fpgaVersion = in.U8();
  config.pinCount = in.U8();
}

void Put(Writer& out, const sim::BoardSummary& summary) {
  out.U32(summary.id).Text(summary.path);
  Put(out, summary.classGuid);
  out.U8(summary.alternateSetting).U32(summary.resets).U8(summary.answerEndpoint);
}

void Get(Reader& in, sim::BoardSummary& summary) {
  summary.id = in.U32();
  summary.path = in.Text();
  Get(in, summary.classGuid);
  summary.alternateSetting = in.U8();
  summary.resets = in.U32();
  summary.answerEndpoint = in.U8();
}

void Put(Writer& out, const sim::LoggedRequest& request) {
  out.U64(request.sequence).U32(request.boardId).U64(request.file).U32(request.code);
  out.Blob(request.input).U32(request.outputSize).U8(request.overlapped).U8(request.pending);
  out.U32(request.error).U32(request.bytes).U32(request.requestStatus);
  out.U32(request.transferStatus);
}

void Get(Reader& in, sim::LoggedRequest& request) {
  request.sequence = in.U64();
  request.boardId = in.U32();
  request.file = in.U64();
  request.code = in.U32();
  request.input = in.Blob();
  request.outputSize = in.U32();
  // Flags travel as a byte, and any value but 0 reads as true.
  request.overlapped = in.U8() != 0;
  request.pending = in.U8() != 0;
  request.error = in.U32();
  request.bytes = in.U32();
  request.requestStatus = in.U32();
  request.transferStatus = in.U32();
}

void Put(Writer& out, const sim::RequestFault& fault) {
  out.U32(fault.code).U32(fault.boardId).U32(fault.ordinal).U32(fault.count);
  out.U32(static_cast<std::uint32_t>(fault.outcome)).U32(fault.error);
  out.U32(fault.requestStatus).U32(fault.transferStatus).U32(fault.delayMs).U32(fault.packets);
}

void Get(Reader& in, sim::RequestFault& fault) {
  fault.code = in.U32();
  fault.boardId = in.U32();
  fault.ordinal = in.U32();
  fault.count = in.U32();
  std::uint32_t outcome = in.U32();
  // Checked before the cast, so that no value above AfterPackets becomes an outcome; this holds as
  // long as AfterPackets is the highest enumerator.
  if (outcome > static_cast<std::uint32_t>(sim::FaultOutcome::AfterPackets))
    throw std::out_of_range("no such fault outcome");
  fault.outcome = static_cast<sim::FaultOutcome>(outcome);
  fault.error = in.U32();
  fault.requestStatus = in.U32();
  fault.transferStatus = in.U32();
  fault.delayMs = in.U32();
  fault.packets = in.U32();
}

void Put(Writer& out, const winapi::Census& census) {
  out.U64(census.handles).U64(census.events).U64(census.registrations);
  out.U64(census.infoSets).U64(census.pending);
}

void Get(Reader& in, winapi::Census& census) {
  // These go through the integer template, which checks the range: a count of 4294967296 throws
  // where the field has 32 bits instead of turning into 0.
  Get(in, census.handles);
  Get(in, census.events);
  Get(in, census.registrations);
  Get(in, census.infoSets);
  Get(in, census.pending);
}

// Every field in declaration order, 8 bytes each.
void Put(Writer& out, const sim::BusFigures& figures) {
  // Thirteen values, so 104 bytes. The braces around speed widen it without allowing a narrowing
  // conversion.
  for (std::uint64_t value :
       {std::uint64_t{figures.speed}, figures.frameNanoseconds, figures.bulkPacketsPerFrame,
        figures.nanoseconds, figures.waitedNanoseconds, figures.enumerations, figures.opens,
        figures.queries, figures.controls, figures.transfers, figures.bulkPackets,
        figures.interruptPackets, figures.isochronousPackets})
    out.U64(value);
}

void Get(Reader& in, sim::BusFigures& figures) {
  // Speed is read apart because the loop below takes pointers to std::uint64_t; the integer
  // template checks it against its own type. The other twelve fields must stay exactly that type,
  // or the list of pointers does not compile.
  Get(in, figures.speed);
  for (std::uint64_t* field :
       {&figures.frameNanoseconds, &figures.bulkPacketsPerFrame, &figures.nanoseconds,
        &figures.waitedNanoseconds, &figures.enumerations, &figures.opens, &figures.queries,
        &figures.controls, &figures.transfers, &figures.bulkPackets, &figures.interruptPackets,
        &figures.isochronousPackets})
    *field = in.U64();
}

}  // namespace channel
