// Interleaved rounds: every contender runs once per round, in an order that
// rotates from round to round, so that whatever else loads the machine
// falls on all of them alike. A ratio is taken within each round and the
// figure is the median of those per-round ratios, with their spread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Contender {
  std::string name;
  std::function<void()> work;  // one round's worth
};

struct Ratio {
  double median = 0;
  double low = 0;   // first quartile of the per-round ratios
  double high = 0;  // third quartile
};

struct Rounds {
  std::vector<std::vector<double>> seconds;  // [contender][round]

  double MedianSeconds(std::size_t contender) const;
  // The per-round ratio seconds[a] / seconds[b].
  Ratio RatioOf(std::size_t a, std::size_t b) const;
};

// Runs one warm-up round, then `rounds` timed ones.
Rounds Interleave(const std::vector<Contender>& contenders, int rounds);

// "1.08 (1.06-1.10)": the median and the quartiles.
std::string Text(const Ratio& ratio);

}  // namespace bench
