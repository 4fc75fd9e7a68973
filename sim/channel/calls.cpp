#include "sim/channel/calls.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace channel {

Bytes Unwrap(const Reply& reply) {
  if (reply.outcome == kAnswered) return reply.answer;
  Reader text(reply.answer);
  if (reply.outcome == kInvalidArgument) throw std::invalid_argument(text.Text());
  if (reply.outcome == kRefused) {
    std::string message = text.Text();
    std::vector<std::string> code;
    // Each word takes bytes of its own: a count past them stops at the end.
    for (std::uint32_t words = text.U32(); words > 0; --words) code.push_back(text.Text());
    throw sim::Refused(message, code);
  }
  throw std::runtime_error(text.Text());
}

}  // namespace channel
