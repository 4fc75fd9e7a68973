// A Control served by a steering object in this process: each call runs the
// steering's method of the same name, through the host's guard. Built from
// the list of operations, so that no host forwards them by hand.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "sim/control.h"

namespace sim {

template <class Steering>
class Relay : public Control {
 public:
  Relay(Steering steering, Around around) : steering_(std::move(steering)), around_(around) {}

#define SIM_RELAY_CALL(name, result, params, args)                           \
  result name params override {                                              \
    return Through<result>([&]() -> result { return steering_.name args; }); \
  }
  TRAMEURSIM_OPERATIONS(SIM_RELAY_CALL)
#undef SIM_RELAY_CALL

 private:
  template <class Result, class Call>
  Result Through(Call&& call) {
    if (around_ == nullptr) return call();
    if constexpr (std::is_void<Result>::value) {
      around_(call);
    } else {
      std::optional<Result> result;
      around_([&] { result.emplace(call()); });
      return std::move(*result);
    }
  }

  Steering steering_;
  Around around_;
};

}  // namespace sim
