// Round trips on loopback against the DoIP vehicle simulator, reported as
// median and 99th percentile (counters p50_us, p99_us) and the ratio of each
// median to the raw DoIP floor measured in the same run (ratio_to_raw):
//   BM_RawDoipPingPong   plain TCP socket: routing activation once, then
//                        diagnostic message, acknowledgement and answer
//   BM_ApiRoundTrip      PDUStartComPrimitive -> PDU_IT_RESULT with the VIN
//   BM_ApiRoundTripSocketTrace  the same with SocketTrace on; ratio_to_trace_off
//                        compares its median with the untraced one
//   BM_ApiManyInFlight   primitives per second, 64 queued on one link
//   BM_ApiTenLinks       primitives per second, ten links on one socket
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include "bench/support/RoundTrip.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "pduapi/core/CSocketTrace.h"
#include "tests/support/DoipRig.h"
#include "tests/support/TempRoot.h"

namespace kr7::test {
namespace {

using Clock = std::chrono::steady_clock;
// One rig for the whole run: simulator, API, module.
struct Shared {
  TempRoot root;
  DoipRig rig;
  bool ok = false;
  Shared() {
    doipsim::EcuConfig e1;
    e1.address = kEcu1;
    const std::string vin = kVin;
    e1.dids[0xF190] = Bytes(vin.begin(), vin.end());
    rig.entity.ecus = {e1};
    // Ten more ECUs for the ten links on one connection.
    for (int i = 2; i <= 11; ++i) {
      doipsim::EcuConfig e = e1;
      e.address = static_cast<std::uint16_t>(kGateway + i);
      rig.entity.ecus.push_back(e);
    }
    rig.sim.setLogSink([](const std::string&) {});
    ok = rig.start(root.base() / "work", "ERROR");
  }
};
Shared& shared() {
  static Shared s;
  return s;
}

bool readFrame(int fd, Bytes& payload) {
  std::uint8_t h[8];
  if (!bench::readExact(fd, h, 8)) return false;
  const std::uint32_t n = (std::uint32_t{h[4]} << 24) | (std::uint32_t{h[5]} << 16) | (std::uint32_t{h[6]} << 8) | h[7];
  if (n > 65536) return false;
  payload.resize(n);
  return bench::readExact(fd, payload.data(), n);
}

void BM_RawDoipPingPong(benchmark::State& state) {
  Shared& s = shared();
  if (!s.ok) {
    state.SkipWithError("rig not started");
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(s.rig.sim.tcpPort("gw"));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    state.SkipWithError("connect failed");
    return;
  }
  doip::RoutingActivationRequest ra;
  ra.sourceAddress = 0x0E80;  // a tester address of its own
  const Bytes raBytes = doip::encodeRoutingActivationRequest(doip::kVersion2012, ra);
  Bytes got;
  ::send(fd, raBytes.data(), raBytes.size(), MSG_NOSIGNAL);
  if (!readFrame(fd, got)) {
    ::close(fd);
    state.SkipWithError("no routing activation answer");
    return;
  }
  doip::DiagnosticMessage d;
  d.sourceAddress = 0x0E80;
  d.targetAddress = kEcu1;
  d.userData = {0x22, 0xF1, 0x90};
  const Bytes request = doip::encodeDiagnosticMessage(doip::kVersion2012, d);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (!readFrame(fd, got) || !readFrame(fd, got)) {  // acknowledgement, answer
      state.SkipWithError("peer gone");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  bench::reportRoundTrips(state, us, true);
}
BENCHMARK(BM_RawDoipPingPong)->UseRealTime()->MinTime(1.0);

UNUM32 makeLink(DoipRig& rig, std::uint16_t ecu = kEcu1) {
  const UNUM32 h = rig.createLink({}, {{1, ecu}});
  if (h == PDU_HANDLE_UNDEF || PDUConnect(rig.hMod, h) != PDU_STATUS_NOERROR) return PDU_HANDLE_UNDEF;
  return h;
}

// Waits for the result item of hCoP (spinning), then its final status.
bool awaitResult(DoipRig& rig, UNUM32 hCll, UNUM32 hCoP, bool* gotResult) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    PDU_EVENT_ITEM* item = nullptr;
    if (PDUGetEventItem(rig.hMod, hCll, &item) != PDU_STATUS_NOERROR || item == nullptr) {
      std::this_thread::yield();
      continue;
    }
    const bool isResult = item->ItemType == PDU_IT_RESULT && item->hCop == hCoP;
    const bool isEnd = item->ItemType == PDU_IT_STATUS && item->hCop == hCoP && item->pData &&
                       *static_cast<T_PDU_STATUS*>(item->pData) == PDU_COPST_FINISHED;
    PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
    if (isResult && gotResult && !*gotResult) {
      *gotResult = true;
      return true;
    }
    if (isEnd) return true;
  }
  return false;
}

// Median of the untraced API round trip of this run.
double g_untracedMedianUs = 0;

// Switches the socket trace through the configuration file, as a user does.
void switchSocketTrace(DoipRig& rig, bool on) {
  const std::filesystem::path ini = rig.dir / "PDUAPI.INI";
  std::ofstream(ini, std::ios::trunc) << "[Logging]\nSocketTrace=" << (on ? "on" : "off")
                                      << "\nSocketTraceMaxSize=0\n\n[SETTING]\n";
  CIniFile::get().usePath(ini.string());
  socket_trace::CSocketTrace::get().reloadConfiguration();
}

void apiRoundTrip(benchmark::State& state, bool traced) {
  Shared& s = shared();
  const UNUM32 hCll = s.ok ? makeLink(s.rig) : PDU_HANDLE_UNDEF;
  if (hCll == PDU_HANDLE_UNDEF) {
    state.SkipWithError("link not connected");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    UNUM32 hCoP = 0;
    const auto t0 = Clock::now();
    if (s.rig.start(hCll, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &hCoP) != PDU_STATUS_NOERROR) {
      state.SkipWithError("start failed");
      break;
    }
    bool got = false;
    if (!awaitResult(s.rig, hCll, hCoP, &got)) {
      state.SkipWithError("no result");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    state.PauseTiming();
    (void)awaitResult(s.rig, hCll, hCoP, nullptr);  // its final status
    state.ResumeTiming();
  }
  (void)PDUDisconnect(s.rig.hMod, hCll);
  (void)PDUDestroyComLogicalLink(s.rig.hMod, hCll);
  bench::reportRoundTrips(state, us, false);
  if (us.empty()) return;
  const double median = us[us.size() / 2];
  if (!traced) {
    g_untracedMedianUs = median;
  } else if (g_untracedMedianUs > 0) {
    state.counters["ratio_to_trace_off"] = median / g_untracedMedianUs;
  }
}

void BM_ApiRoundTrip(benchmark::State& state) { apiRoundTrip(state, false); }
BENCHMARK(BM_ApiRoundTrip)->UseRealTime()->MinTime(1.0);

void BM_ApiRoundTripSocketTrace(benchmark::State& state) {
  Shared& s = shared();
  if (s.ok) switchSocketTrace(s.rig, true);
  apiRoundTrip(state, true);
  if (s.ok) {
    socket_trace::CSocketTrace::get().flush();
    switchSocketTrace(s.rig, false);
  }
}
BENCHMARK(BM_ApiRoundTripSocketTrace)->UseRealTime()->MinTime(1.0);

// Starts `perLink` primitives on each link, then waits until all are finished.
bool runBatch(DoipRig& rig, const std::vector<UNUM32>& links, int perLink) {
  std::vector<std::pair<UNUM32, UNUM32>> pending;
  for (int i = 0; i < perLink; ++i) {
    for (UNUM32 h : links) {
      UNUM32 hCoP = 0;
      if (rig.start(h, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &hCoP) != PDU_STATUS_NOERROR) return false;
      pending.emplace_back(h, hCoP);
    }
  }
  for (const auto& [h, c] : pending)
    if (!awaitResult(rig, h, c, nullptr)) return false;
  return true;
}

void throughput(benchmark::State& state, int linkCount, int perLink) {
  Shared& s = shared();
  std::vector<UNUM32> links;
  for (int i = 0; s.ok && i < linkCount; ++i) {
    const UNUM32 h = makeLink(s.rig, static_cast<std::uint16_t>(kGateway + 2 + i));
    if (h == PDU_HANDLE_UNDEF) break;
    links.push_back(h);
  }
  if (static_cast<int>(links.size()) != linkCount) {
    state.SkipWithError("links not connected");
  } else {
    for (auto _ : state) {
      if (!runBatch(s.rig, links, perLink)) {
        state.SkipWithError("batch failed");
        break;
      }
    }
    state.counters["primitives_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * linkCount * perLink, benchmark::Counter::kIsRate);
  }
  for (UNUM32 h : links) {
    (void)PDUDisconnect(s.rig.hMod, h);
    (void)PDUDestroyComLogicalLink(s.rig.hMod, h);
  }
}

void BM_ApiManyInFlight(benchmark::State& state) { throughput(state, 1, 64); }
BENCHMARK(BM_ApiManyInFlight)->UseRealTime()->MinTime(1.0);

void BM_ApiTenLinks(benchmark::State& state) { throughput(state, 10, 8); }
BENCHMARK(BM_ApiTenLinks)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace kr7::test

BENCHMARK_MAIN();
