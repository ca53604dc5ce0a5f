// Helpers of the round-trip benchmarks.
//
// Every benchmark runs in several repetitions of a fixed iteration count (so
// each repetition is one call and records once), interleaved at random with
// the others (a raw floor and the API path meet the same machine state), and each
// repetition records its figures here: round trips as median and 99th
// percentile (counters p50_us, p99_us), rates as values. At the end the
// program prints each comparison as the ratio of the medians over the
// repetitions, with the spread of the per-repetition ratios.
//
// The raw clients wait for their answers the way the API benchmarks'
// application does, polling with a yield, so both pay (or avoid) the same
// wake-up costs.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace kr7::bench {

// Figures of the repetitions, per benchmark name.
struct Figures {
  std::map<std::string, std::vector<double>> p50;
  std::map<std::string, std::vector<double>> p99;
  std::map<std::string, std::vector<double>> rate;

  static Figures& get() {
    static Figures f;
    return f;
  }
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A fresh connection or construct cycle is slow for its first exchanges (cold
// caches, the peer's first allocations, a trace file being opened): every
// round-trip benchmark makes this many untimed before it measures, raw and
// API alike, so that a repetition's 99th percentile is not its start.
inline constexpr int kWarmUpRoundTrips = 100;

// Sorts the samples (microseconds), sets the counters p50_us and p99_us and
// records them for the summary under name.
inline void reportRoundTrips(benchmark::State& state, const std::string& name, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  const double p50 = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  Figures::get().p50[name].push_back(p50);
  Figures::get().p99[name].push_back(p99);
}

// Records a rate (per second) for the summary and sets it as a counter.
inline void reportRate(benchmark::State& state, const std::string& name, const char* counter, double perSecond) {
  state.counters[counter] = perSecond;
  Figures::get().rate[name].push_back(perSecond);
}

// A raw client with `outstanding` requests in flight: each iteration waits
// for one answer and sends the next request; records primitives per second
// under name. send and await return false when the peer is gone.
template <typename Send, typename Await>
void runPipelined(benchmark::State& state, const std::string& name, int outstanding, Send send, Await await) {
  int inFlight = 0;
  std::int64_t done = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    while (inFlight < outstanding) {
      if (!send()) {
        state.SkipWithError("peer gone");
        return;
      }
      ++inFlight;
    }
    if (!await()) {
      state.SkipWithError("peer gone");
      return;
    }
    --inFlight;
    ++done;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  while (inFlight-- > 0 && await()) {
  }
  state.SetItemsProcessed(done);
  reportRate(state, name, "primitives_per_s", static_cast<double>(done) / seconds);
}

// Prints "label: ratio of medians (spread of per-repetition ratios)" for
// figure `of` (p50, p99 or rate) of benchmark a over benchmark b.
inline void printRatio(const char* label, const std::map<std::string, std::vector<double>>& of, const std::string& a,
                       const std::string& b, const char* target) {
  const auto ia = of.find(a);
  const auto ib = of.find(b);
  if (ia == of.end() || ib == of.end() || ia->second.empty() || ib->second.empty()) {
    std::printf("%-34s n/a (%s or %s did not run)\n", label, a.c_str(), b.c_str());
    return;
  }
  const double ma = median(ia->second);
  const double mb = median(ib->second);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(ia->second.size(), ib->second.size()); ++i)
    if (ib->second[i] > 0) ratios.push_back(ia->second[i] / ib->second[i]);
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-34s %.3f  (%s %.2f / %s %.2f; per repetition %.3f..%.3f, n=%zu; target %s)\n", label,
              mb > 0 ? ma / mb : 0.0, a.c_str(), ma, b.c_str(), mb, ratios.empty() ? 0.0 : ratios.front(),
              ratios.empty() ? 0.0 : ratios.back(), ratios.size(), target);
}

// Runs the benchmarks in nine repetitions in random interleaving (unless the
// command line says otherwise), then calls summary: five would do for a
// median one odd repetition cannot move, nine keep three runs closer on a
// machine whose speed drifts.
template <typename Summary>
int runMain(int argc, char** argv, Summary summary) {
  std::vector<char*> args(argv, argv + argc);
  bool repetitions = false;
  bool interleaving = false;
  for (int i = 1; i < argc; ++i) {
    repetitions = repetitions || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    interleaving = interleaving || std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
  }
  static char kRepetitions[] = "--benchmark_repetitions=9";
  static char kInterleaving[] = "--benchmark_enable_random_interleaving=true";
  if (!repetitions) args.push_back(kRepetitions);
  if (!interleaving) args.push_back(kInterleaving);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n== ratios (median over repetitions; spread of the per-repetition ratios)\n");
  summary(Figures::get());
  std::fflush(stdout);
  return 0;
}

// A raw client's reader: takes whatever has arrived in one read (up to 64 KiB)
// and hands it out in exact pieces, polling with a yield when nothing is there.
// A peer silent for kSilenceLimit ends the read (false), as one that closed.
class StreamReader {
 public:
  static constexpr auto kSilenceLimit = std::chrono::seconds(5);

  explicit StreamReader(int fd) : m_fd(fd), m_buffer(65536) {}
  bool readExact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (m_begin == m_end && !fill()) return false;
      const std::size_t k = std::min(n, m_end - m_begin);
      std::memcpy(p, m_buffer.data() + m_begin, k);
      m_begin += k;
      p += k;
      n -= k;
    }
    return true;
  }

 private:
  bool fill() {
    std::chrono::steady_clock::time_point giveUp{};
    for (unsigned spins = 0;; ++spins) {
      const ssize_t r = ::recv(m_fd, m_buffer.data(), m_buffer.size(), MSG_DONTWAIT);
      if (r > 0) {
        m_begin = 0;
        m_end = static_cast<std::size_t>(r);
        return true;
      }
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
      // The clock only now and then: the floor's polling loop stays a recv and a yield.
      if (spins % 1024 == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (spins == 0) {
          giveUp = now + kSilenceLimit;
        } else if (now > giveUp) {
          return false;
        }
      }
      std::this_thread::yield();
    }
  }
  int m_fd;
  std::vector<std::uint8_t> m_buffer;
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
};

// Reads exactly n bytes with blocking reads (a peer's side, not measured).
inline bool readExactBlocking(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace kr7::bench
