// The byte forms of what sim::Control calls take and give, one Put and one
// Get per type. Integers take 8 bytes whatever their width, so that a 32-bit
// end and a 64-bit end agree; a value past its type's range does not fit.
// Get throws std::out_of_range when the bytes do not hold a value.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/channel/codec.h"
#include "sim/control.h"

namespace channel {

template <class T, std::enable_if_t<std::is_integral<T>::value, int> = 0>
void Put(Writer& out, T value) {
  static_assert(std::is_unsigned<T>::value, "the channel carries unsigned integers");
  out.U64(value);
}

template <class T, std::enable_if_t<std::is_integral<T>::value, int> = 0>
void Get(Reader& in, T& value) {
  const std::uint64_t raw = in.U64();
  if (raw > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
    throw std::out_of_range("an integer past its type's range");
  value = static_cast<T>(raw);
}

void Put(Writer& out, const std::string& text);
void Get(Reader& in, std::string& text);
void Put(Writer& out, const Bytes& bytes);
void Get(Reader& in, Bytes& bytes);
void Put(Writer& out, const GUID& guid);
void Get(Reader& in, GUID& guid);
void Put(Writer& out, sim::CallFault kind);
void Get(Reader& in, sim::CallFault& kind);
void Put(Writer& out, const sim::BoardConfig& config);  // all but the control handler
void Get(Reader& in, sim::BoardConfig& config);
void Put(Writer& out, const sim::BoardSummary& summary);
void Get(Reader& in, sim::BoardSummary& summary);
void Put(Writer& out, const sim::LoggedRequest& request);
void Get(Reader& in, sim::LoggedRequest& request);
void Put(Writer& out, const sim::RequestFault& fault);
void Get(Reader& in, sim::RequestFault& fault);
void Put(Writer& out, const winapi::Census& census);
void Get(Reader& in, winapi::Census& census);
void Put(Writer& out, const sim::BusFigures& figures);
void Get(Reader& in, sim::BusFigures& figures);

// Lists: a count, then each element.
template <class T>
void Put(Writer& out, const std::vector<T>& list) {
  out.U32(static_cast<std::uint32_t>(list.size()));
  for (const T& element : list) Put(out, element);
}

template <class T>
void Get(Reader& in, std::vector<T>& list) {
  list.clear();
  // Each element takes bytes of its own: a count past them stops at the end.
  for (std::uint32_t count = in.U32(); count > 0; --count) {
    T element{};
    Get(in, element);
    list.push_back(std::move(element));
  }
}

}  // namespace channel
