// Helpers of the round-trip benchmarks: latency samples reported as median and
// 99th percentile, with the ratio of a measured path to the raw floor of the
// same run, and exact reads on a blocking socket for the raw peers.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace kr7::bench {

// Sorts the samples (microseconds) and sets the counters p50_us and p99_us.
// The raw floor's median is kept; a later path gets ratio_to_raw against it.
inline void reportRoundTrips(benchmark::State& state, std::vector<double>& us, bool isRaw) {
  static double rawMedianUs = 0;
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  const double p50 = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  if (isRaw) {
    rawMedianUs = p50;
  } else if (rawMedianUs > 0) {
    state.counters["ratio_to_raw"] = p50 / rawMedianUs;
  }
}

// Reads exactly n bytes; false when the peer closed or the read failed.
inline bool readExact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace kr7::bench
