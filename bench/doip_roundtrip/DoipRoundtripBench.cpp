// Round trips on loopback against the DoIP vehicle simulator, each API figure
// compared with a raw client of the same simulator in the same run
// (repetitions interleaved at random; the ratios are printed at the end as
// ratios of the medians over the repetitions, with their spread):
//   BM_RawDoipPingPong   plain TCP socket: routing activation once, then
//                        diagnostic message, acknowledgement and answer
//                        (send_p50_us: the send call alone; the API run's
//                        start_p50_us is PDUStartComPrimitive with its send)
//   BM_ApiRoundTrip      PDUStartComPrimitive -> PDU_IT_RESULT with the VIN
//   BM_ApiRoundTripSocketTrace  the same with SocketTrace on, against the
//                        untraced run
//   BM_RawDoipPipelined10 / BM_ApiTenInFlight
//                        primitives per second with ten in flight (raw: ten
//                        requests outstanding on one connection; API: ten
//                        links on one connection, one primitive each)
//   BM_RawDoipAckPaced10 ten outstanding, but each request sent only after
//                        the acknowledgement of the one before, as the
//                        library sends them
//   BM_RawDoipFlood / BM_ApiFlood
//                        the entity sends 10,000 messages before its answer:
//                        frames handled per second on one connection
//   BM_ApiManyInFlight   primitives per second, 64 queued on one link
//   BM_ApiTenLinks       primitives per second, ten links on one socket
//   BM_ApiIdleLink       wake-ups per second of the process while a link idles
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include "bench/support/RoundTrip.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "pduapi/core/CIniFile.h"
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
    rig.sim.logFrames(false);
    ok = rig.start(root.base() / "work", "ERROR");
  }
};
Shared& shared() {
  static Shared s;
  return s;
}

// Polls with a yield, as the API benchmarks' application does.
bool readFrame(bench::StreamReader& in, Bytes& payload, std::uint16_t* type = nullptr) {
  std::uint8_t h[8];
  if (!in.readExact(h, 8)) return false;
  const std::uint32_t n = (std::uint32_t{h[4]} << 24) | (std::uint32_t{h[5]} << 16) | (std::uint32_t{h[6]} << 8) | h[7];
  if (n > 65536) return false;
  if (type) *type = static_cast<std::uint16_t>((h[2] << 8) | h[3]);
  payload.resize(n);
  return in.readExact(payload.data(), n);
}

// A plain TCP client of the entity with routing activated (its own tester address).
struct RawDoipClient {
  int fd = -1;
  std::unique_ptr<bench::StreamReader> in;
  Bytes request;
  explicit RawDoipClient(std::uint16_t port, std::uint16_t tester = 0x0E80) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    doip::RoutingActivationRequest ra;
    ra.sourceAddress = tester;
    const Bytes raBytes = doip::encodeRoutingActivationRequest(doip::kVersion2012, ra);
    Bytes got;
    in = std::make_unique<bench::StreamReader>(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, raBytes.data(), raBytes.size(), MSG_NOSIGNAL) < 0 || !readFrame(*in, got)) {
      ::close(fd);
      fd = -1;
      return;
    }
    doip::DiagnosticMessage d;
    d.sourceAddress = tester;
    d.targetAddress = kEcu1;
    d.userData = {0x22, 0xF1, 0x90};
    request = doip::encodeDiagnosticMessage(doip::kVersion2012, d);
  }
  ~RawDoipClient() {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  bool sendRequest() const { return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0; }
  // Reads up to and including the answer (a diagnostic message starting 0x62);
  // counts the other frames.
  bool awaitAnswer(std::size_t* others = nullptr) const {
    Bytes got;
    for (;;) {
      std::uint16_t type = 0;
      if (!readFrame(*in, got, &type)) return false;
      if (type == doip::PayloadType::DiagnosticMessage && got.size() > 4 && got[4] == 0x62) return true;
      if (others) ++*others;
    }
  }
};

// A raw client of the shared rig's entity with routing activated; none (and
// the benchmark skipped) when the rig or the activation failed.
std::unique_ptr<RawDoipClient> activatedClient(benchmark::State& state) {
  Shared& s = shared();
  auto raw = s.ok ? std::make_unique<RawDoipClient>(s.rig.sim.tcpPort("gw")) : nullptr;
  if (!raw || raw->fd < 0) {
    state.SkipWithError("no routing activation");
    return nullptr;
  }
  return raw;
}

void BM_RawDoipPingPong(benchmark::State& state) {
  const std::unique_ptr<RawDoipClient> client = activatedClient(state);
  if (!client) return;
  RawDoipClient& raw = *client;
  for (int i = 0; i < bench::kWarmUpRoundTrips && raw.sendRequest() && raw.awaitAnswer(); ++i) {
  }
  std::vector<double> us;
  std::vector<double> sendUs;  // the send call alone
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool sent = raw.sendRequest();
    sendUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!sent || !raw.awaitAnswer()) {  // acknowledgement, answer
      state.SkipWithError("peer gone");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (!sendUs.empty()) {
    std::sort(sendUs.begin(), sendUs.end());
    state.counters["send_p50_us"] = sendUs[sendUs.size() / 2];
  }
  bench::reportRoundTrips(state, "RawDoipPingPong", us);
}
BENCHMARK(BM_RawDoipPingPong)->UseRealTime()->Iterations(3000);

UNUM32 makeLink(DoipRig& rig, std::uint16_t ecu = kEcu1) {
  const UNUM32 h = rig.createLink({}, {{1, ecu}});
  if (h == PDU_HANDLE_UNDEF || PDUConnect(rig.hMod, h) != PDU_STATUS_NOERROR) return PDU_HANDLE_UNDEF;
  return h;
}

// Connected links to the ten extra ECUs, one each; fewer when one fails.
std::vector<UNUM32> makeLinks(DoipRig& rig, int count) {
  std::vector<UNUM32> links;
  for (int i = 0; i < count; ++i) {
    const UNUM32 h = makeLink(rig, static_cast<std::uint16_t>(kGateway + 2 + i));
    if (h == PDU_HANDLE_UNDEF) break;
    links.push_back(h);
  }
  return links;
}

void dropLinks(DoipRig& rig, const std::vector<UNUM32>& links) {
  for (UNUM32 h : links) {
    (void)PDUDisconnect(rig.hMod, h);
    (void)PDUDestroyComLogicalLink(rig.hMod, h);
  }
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

// Switches the socket trace (every call and byte of the DoIP sockets into a
// pcapng file) on or off through the configuration.
void switchSocketTrace(DoipRig& rig, bool on) {
  const std::filesystem::path ini = rig.dir / "PDUAPI.INI";
  std::ofstream(ini, std::ios::trunc) << "[Logging]\nSocketTrace=" << (on ? "on" : "off")
                                      << "\nSocketTraceMaxSize=0\n\n[SETTING]\n";
  CIniFile::get().usePath(ini.string());
  socket_trace::CSocketTrace::get().reloadConfiguration();
}

void apiRoundTrip(benchmark::State& state, const char* name) {
  Shared& s = shared();
  const UNUM32 hCll = s.ok ? makeLink(s.rig) : PDU_HANDLE_UNDEF;
  if (hCll == PDU_HANDLE_UNDEF) {
    state.SkipWithError("link not connected");
    return;
  }
  for (int i = 0; i < bench::kWarmUpRoundTrips; ++i) {
    UNUM32 hCoP = 0;
    if (s.rig.start(hCll, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &hCoP) != PDU_STATUS_NOERROR) break;
    bool got = false;
    if (!awaitResult(s.rig, hCll, hCoP, &got) || !awaitResult(s.rig, hCll, hCoP, nullptr)) break;
  }
  std::vector<double> us;
  std::vector<double> startUs;  // PDUStartComPrimitive alone
  for (auto _ : state) {
    UNUM32 hCoP = 0;
    const auto t0 = Clock::now();
    if (s.rig.start(hCll, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &hCoP) != PDU_STATUS_NOERROR) {
      state.SkipWithError("start failed");
      break;
    }
    startUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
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
  dropLinks(s.rig, {hCll});
  if (!startUs.empty()) {
    std::sort(startUs.begin(), startUs.end());
    state.counters["start_p50_us"] = startUs[startUs.size() / 2];
  }
  bench::reportRoundTrips(state, name, us);
}

void BM_ApiRoundTrip(benchmark::State& state) { apiRoundTrip(state, "ApiRoundTrip"); }
BENCHMARK(BM_ApiRoundTrip)->UseRealTime()->Iterations(3000);

// The same with the socket trace on: tracing must not slow diagnostics.
void BM_ApiRoundTripSocketTrace(benchmark::State& state) {
  Shared& s = shared();
  if (s.ok) switchSocketTrace(s.rig, true);
  apiRoundTrip(state, "ApiRoundTripSocketTrace");
  if (s.ok) {
    socket_trace::CSocketTrace::get().flush();
    switchSocketTrace(s.rig, false);
  }
}
BENCHMARK(BM_ApiRoundTripSocketTrace)->UseRealTime()->Iterations(3000);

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
  const std::vector<UNUM32> links = s.ok ? makeLinks(s.rig, linkCount) : std::vector<UNUM32>{};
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
  dropLinks(s.rig, links);
}

void BM_RawDoipPipelined10(benchmark::State& state) {
  constexpr int kInFlight = 10;
  const std::unique_ptr<RawDoipClient> client = activatedClient(state);
  if (!client) return;
  RawDoipClient& raw = *client;
  bench::runPipelined(
      state, "RawDoipPipelined10", kInFlight, [&] { return raw.sendRequest(); }, [&] { return raw.awaitAnswer(); });
}
BENCHMARK(BM_RawDoipPipelined10)->UseRealTime()->Iterations(5000);

// Ten requests outstanding on one connection, each sent only once the one
// before it is acknowledged: a diagnostic message waits for its
// acknowledgement before the connection takes the next, so this, not ten
// requests sent at once, is the floor ten primitives in flight can reach.
void BM_RawDoipAckPaced10(benchmark::State& state) {
  constexpr int kInFlight = 10;
  const std::unique_ptr<RawDoipClient> client = activatedClient(state);
  if (!client) return;
  RawDoipClient& raw = *client;
  int answersDue = 0;
  bool ackDue = false;
  std::int64_t done = 0;
  Bytes got;
  const auto start = Clock::now();
  // One iteration: one answer; requests go out whenever the connection is free.
  for (auto _ : state) {
    bool answered = false;
    while (!answered) {
      if (!ackDue && answersDue < kInFlight) {
        if (!raw.sendRequest()) break;
        ackDue = true;
        ++answersDue;
      }
      std::uint16_t type = 0;
      if (!readFrame(*raw.in, got, &type)) break;
      // A negative acknowledgement frees the connection too (its request gets no answer).
      if (type == doip::PayloadType::DiagnosticAck) ackDue = false;
      if (type == doip::PayloadType::DiagnosticNack) {
        ackDue = false;
        --answersDue;
      }
      if (type == doip::PayloadType::DiagnosticMessage && got.size() > 4 && got[4] == 0x62) {
        --answersDue;
        answered = true;
      }
    }
    if (!answered) {
      state.SkipWithError("peer gone");
      return;
    }
    ++done;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  while (answersDue > 0 && raw.awaitAnswer()) --answersDue;
  state.SetItemsProcessed(done);
  bench::reportRate(state, "RawDoipAckPaced10", "primitives_per_s", static_cast<double>(done) / seconds);
}
BENCHMARK(BM_RawDoipAckPaced10)->UseRealTime()->Iterations(5000);

// Ten links on one connection, each with one primitive in flight.
void BM_ApiTenInFlight(benchmark::State& state) {
  constexpr int kLinks = 10;
  Shared& s = shared();
  const std::vector<UNUM32> links = s.ok ? makeLinks(s.rig, kLinks) : std::vector<UNUM32>{};
  std::vector<UNUM32> running(links.size(), PDU_HANDLE_UNDEF);
  std::int64_t done = 0;
  const auto start = Clock::now();
  bool ok = static_cast<int>(links.size()) == kLinks;
  if (!ok) state.SkipWithError("links not connected");
  for (auto _ : state) {
    if (!ok) break;
    for (std::size_t i = 0; i < links.size() && ok; ++i) {
      if (running[i] != PDU_HANDLE_UNDEF) continue;
      ok = s.rig.start(links[i], PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &running[i]) == PDU_STATUS_NOERROR;
    }
    // One ends: the first link whose final status is there.
    bool ended = false;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (ok && !ended && Clock::now() < deadline) {
      for (std::size_t i = 0; i < links.size() && !ended; ++i) {
        PDU_EVENT_ITEM* item = nullptr;
        if (PDUGetEventItem(s.rig.hMod, links[i], &item) != PDU_STATUS_NOERROR || item == nullptr) continue;
        ended = item->ItemType == PDU_IT_STATUS && item->hCop == running[i] && item->pData &&
                *static_cast<T_PDU_STATUS*>(item->pData) == PDU_COPST_FINISHED;
        PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
        if (ended) running[i] = PDU_HANDLE_UNDEF;
      }
      if (!ended) std::this_thread::yield();
    }
    if (!ok || !ended) {
      state.SkipWithError("no answer");
      ok = false;
      break;
    }
    ++done;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (std::size_t i = 0; i < links.size(); ++i)
    if (running[i] != PDU_HANDLE_UNDEF) (void)awaitResult(s.rig, links[i], running[i], nullptr);
  dropLinks(s.rig, links);
  if (!ok) return;
  state.SetItemsProcessed(done);
  bench::reportRate(state, "ApiTenInFlight", "primitives_per_s", static_cast<double>(done) / seconds);
}
BENCHMARK(BM_ApiTenInFlight)->UseRealTime()->Iterations(5000);

// ---- Flood: many frames before the answer -------------------------------------------------------

constexpr int kFloodFrames = 10000;

bool armFlood(DoipRig& rig) {
  return rig.sim.command("fault entity=gw kind=flood on=0x8001 what=diag frames=" + std::to_string(kFloodFrames)) ==
         "ok";
}

void BM_RawDoipFlood(benchmark::State& state) {
  const std::unique_ptr<RawDoipClient> client = activatedClient(state);
  if (!client) return;
  RawDoipClient& raw = *client;
  double seconds = 0;
  std::int64_t handled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool armed = armFlood(shared().rig);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    std::size_t others = 0;
    if (!armed || !raw.sendRequest() || !raw.awaitAnswer(&others)) {
      state.SkipWithError("peer gone");
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    handled += static_cast<std::int64_t>(others) + 1;
  }
  bench::reportRate(state, "RawDoipFlood", "frames_per_s", static_cast<double>(handled) / seconds);
}
BENCHMARK(BM_RawDoipFlood)->UseRealTime()->Iterations(20);

void BM_ApiFlood(benchmark::State& state) {
  Shared& s = shared();
  const UNUM32 hCll = s.ok ? makeLink(s.rig) : PDU_HANDLE_UNDEF;
  if (hCll == PDU_HANDLE_UNDEF) {
    state.SkipWithError("link not connected");
    return;
  }
  // Only the positive answer is taken; the ECU's other messages are not.
  UNUM8 mask = 0xFF;
  UNUM8 pattern = 0x62;
  PDU_EXP_RESP_DATA expected{0, 1, 1, &mask, &pattern, 0, nullptr};
  PDU_COP_CTRL_DATA ctrl{};
  ctrl.NumSendCycles = 1;
  ctrl.NumReceiveCycles = 1;
  ctrl.NumPossibleExpectedResponses = 1;
  ctrl.pExpectedResponseArray = &expected;
  UNUM8 data[] = {0x22, 0xF1, 0x90};
  double seconds = 0;
  std::int64_t handled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool armed = armFlood(s.rig);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    UNUM32 hCoP = 0;
    bool got = false;
    if (!armed ||
        PDUStartComPrimitive(s.rig.hMod, hCll, PDU_COPT_SENDRECV, 3, data, &ctrl, nullptr, &hCoP) !=
            PDU_STATUS_NOERROR ||
        !awaitResult(s.rig, hCll, hCoP, &got)) {
      state.SkipWithError("no result");
      break;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    handled += kFloodFrames + 2;  // the flood, the acknowledgement and the answer
    state.PauseTiming();
    (void)awaitResult(s.rig, hCll, hCoP, nullptr);
    state.ResumeTiming();
  }
  dropLinks(s.rig, {hCll});
  if (seconds > 0) bench::reportRate(state, "ApiFlood", "frames_per_s", static_cast<double>(handled) / seconds);
}
BENCHMARK(BM_ApiFlood)->UseRealTime()->Iterations(20);

void BM_ApiManyInFlight(benchmark::State& state) { throughput(state, 1, 64); }
BENCHMARK(BM_ApiManyInFlight)->UseRealTime()->Iterations(50);

void BM_ApiTenLinks(benchmark::State& state) { throughput(state, 10, 8); }
BENCHMARK(BM_ApiTenLinks)->UseRealTime()->Iterations(50);

// A connected link with nothing to do: how often the process's threads wake
// (voluntary context switches per second, simulator included).
void BM_ApiIdleLink(benchmark::State& state) {
  Shared& s = shared();
  const UNUM32 hCll = s.ok ? makeLink(s.rig) : PDU_HANDLE_UNDEF;
  if (hCll == PDU_HANDLE_UNDEF) {
    state.SkipWithError("link not connected");
    return;
  }
  double wakes = 0;
  double secs = 0;
  for (auto _ : state) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    wakes += static_cast<double>(after.ru_nvcsw - before.ru_nvcsw);
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  dropLinks(s.rig, {hCll});
  state.counters["wakeups_per_s"] = secs > 0 ? wakes / secs : 0;
}
BENCHMARK(BM_ApiIdleLink)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace kr7::test

int main(int argc, char** argv) {
  return kr7::bench::runMain(argc, argv, [](const kr7::bench::Figures& f) {
    using kr7::bench::printRatio;
    printRatio("round trip, median: api / raw", f.p50, "ApiRoundTrip", "RawDoipPingPong", "<= 1.15");
    printRatio("round trip, p99: api / raw", f.p99, "ApiRoundTrip", "RawDoipPingPong", "<= 1.3");
    printRatio("ten in flight: api / raw", f.rate, "ApiTenInFlight", "RawDoipPipelined10", ">= 0.7");
    printRatio("ten in flight: api / raw ack-paced", f.rate, "ApiTenInFlight", "RawDoipAckPaced10", "-");
    printRatio("flood rate: api / raw", f.rate, "ApiFlood", "RawDoipFlood", "-");
    printRatio("socket trace on / off, median", f.p50, "ApiRoundTripSocketTrace", "ApiRoundTrip", "<= 1.2");
  });
}
