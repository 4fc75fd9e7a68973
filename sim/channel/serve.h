// The serving end of the control channel: decodes a call, runs it on a
// steering object (any type with a method per operation, as
// sim/emulator_steering.h) and encodes its result, all built from the list
// of operations.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "sim/channel/calls.h"
#include "sim/channel/records.h"

namespace channel {

namespace serving {

// Reads the arguments of the operation whose sim::Control method is `method`,
// calls `run` with them and writes its result.
template <class Result, class... Params, class Run>
Bytes Answer(Reader& in, Result (sim::Control::*)(Params...), Run&& run) {
  std::tuple<std::decay_t<Params>...> values;
  std::apply([&](auto&... value) { (Get(in, value), ...); }, values);
  if (!in.AtEnd()) throw std::out_of_range("a call longer than its arguments");
  Writer out;
  if constexpr (std::is_void<Result>::value) {
    std::apply(run, values);
  } else {
    Put(out, std::apply(run, values));
  }
  return out.bytes();
}

template <class Steering>
Bytes Run(Steering& steering, Reader& in) {
  const std::uint32_t id = in.U32();
  switch (static_cast<Operation>(id)) {
    case Operation::Version: {
      if (!in.AtEnd()) throw std::out_of_range("a call longer than its arguments");
      Writer out;
      Put(out, sim::kControlVersion);
      return out.bytes();
    }
#define CHANNEL_SERVE(name, result, params, args) \
  case Operation::name:                           \
    return Answer(in, &sim::Control::name,        \
                  [&](const auto&... values) -> result { return steering.name(values...); });
      TRAMEURSIM_OPERATIONS(CHANNEL_SERVE)
#undef CHANNEL_SERVE
  }
  throw std::out_of_range("no such operation");
}

}  // namespace serving

// Runs one call (`input`: the operation id and its arguments). Throws
// std::out_of_range when the bytes do not fit an operation; what the call
// itself throws becomes the reply's outcome.
template <class Steering>
Reply Serve(Steering& steering, const std::uint8_t* input, std::size_t size) {
  Reader in(input, size);
  Reply reply;
  try {
    reply.answer = serving::Run(steering, in);
  } catch (const std::out_of_range&) {
    throw;
  } catch (const std::invalid_argument& failure) {
    reply.outcome = kInvalidArgument;
    reply.answer = Writer().Text(failure.what()).bytes();
  } catch (const sim::Refused& refused) {
    reply.outcome = kRefused;
    Writer out;
    out.Text(refused.what()).U32(static_cast<std::uint32_t>(refused.code().size()));
    for (const std::string& word : refused.code()) out.Text(word);
    reply.answer = out.bytes();
  } catch (const std::exception& failure) {
    reply.outcome = kRuntimeError;
    reply.answer = Writer().Text(failure.what()).bytes();
  }
  return reply;
}

}  // namespace channel
