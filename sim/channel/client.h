// The calling end of the control channel: sim::Control over a transport that
// carries one call's bytes to the serving end (serve.h) and brings its reply
// back, built from the list of operations. What the call threw there is
// thrown here again.
#pragma once

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "sim/channel/calls.h"
#include "sim/channel/records.h"

namespace channel {

class Client : public sim::Control {
 public:
  using Transport = std::function<Reply(const Bytes& call)>;
  explicit Client(Transport transport) : transport_(std::move(transport)) {}

  std::uint32_t Version() const override {
    return Call<std::uint32_t>(Operation::Version, std::tuple<>());
  }

#define CHANNEL_CLIENT_CALL(name, result, params, args)               \
  result name params override {                                       \
    return Call<result>(Operation::name, std::forward_as_tuple args); \
  }
  TRAMEURSIM_OPERATIONS(CHANNEL_CLIENT_CALL)
#undef CHANNEL_CLIENT_CALL

 private:
  template <class Result, class Arguments>
  Result Call(Operation operation, const Arguments& arguments) const {
    Writer out;
    out.U32(static_cast<std::uint32_t>(operation));
    std::apply([&](const auto&... argument) { (Put(out, argument), ...); }, arguments);
    const Bytes answer = Unwrap(transport_(out.bytes()));
    if constexpr (!std::is_void<Result>::value) {
      Reader in(answer);
      Result result{};
      Get(in, result);
      return result;
    }
  }

  Transport transport_;
};

}  // namespace channel
