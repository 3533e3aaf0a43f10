#pragma once
// Median and spread (lowest, highest) of a benchmark's figures over its rounds.
#include <algorithm>
#include <vector>

struct Spread {
  double median = 0, low = 0, high = 0;
};

inline Spread spread(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.low = values.front();
  s.high = values.back();
  return s;
}
