/*
 * Times competing pieces of work in turns and reduces the times to medians and quartiles.
 * Interleave fills one list of seconds per contender, with the same round at the same index in
 * each; RatioOf depends on that pairing.
 */
#include "bench/rounds.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace bench {

namespace {

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The value at fraction `q` of the sorted values, interpolated.
double Quantile(std::vector<double> values, double q) {
  // Sorts its own copy, so the caller's round order survives. The list must not be empty. With 61
  // values the median is index 30 exactly; with four, q = 0.25 falls at 0.75, three quarters of
  // the way from the first to the second.
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  const double fraction = at - static_cast<double>(below);
  return values[below] + fraction * (values[above] - values[below]);
}

}  // namespace

double Rounds::MedianSeconds(std::size_t contender) const {
  return Quantile(seconds[contender], 0.5);
}

Ratio Rounds::RatioOf(std::size_t a, std::size_t b) const {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < seconds[a].size(); ++r)
    ratios.push_back(seconds[a][r] / seconds[b][r]);
  return {Quantile(ratios, 0.5), Quantile(ratios, 0.25), Quantile(ratios, 0.75)};
}

Rounds Interleave(const std::vector<Contender>& contenders, int rounds) {
  for (const Contender& contender : contenders) contender.work();
  Rounds result;
  result.seconds.assign(contenders.size(), {});
  const std::size_t k = contenders.size();
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < k; ++i) {
      // With three contenders, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0.
      const std::size_t c = (static_cast<std::size_t>(r) + i) % k;
      result.seconds[c].push_back(Seconds(contenders[c].work));
    }
  }
  return result;
}

std::string Text(const Ratio& ratio) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", ratio.median, ratio.low, ratio.high);
  return text;
}

}  // namespace bench
