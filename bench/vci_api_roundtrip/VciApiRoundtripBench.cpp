// Request/response round trips on loopback through the D-PDU API against the
// VCI simulator, each compared with a raw client of the same simulator in the
// same run (repetitions interleaved at random; the ratios are printed at the
// end as ratios of the medians over the repetitions, with their spread):
//
// BM_RawTcpPingPong: a plain socket peer answers a prebuilt VCI_CMD_REQ frame
//   with prebuilt VCI_CMD_RESP and VCI_CMD_ERR frames (one write): the bare
//   loopback floor, without the simulator's work.
// BM_RawSimPingPong: a plain socket client of the simulator (its own link):
//   the floor the API path is measured against.
// BM_ApiRoundTrip: PDUStartComPrimitive(SENDRECV 22 F1 90) until the
//   PDU_IT_RESULT item is fetched, KR7D-VCI module against the simulator.
// BM_ApiRoundTripCanTrace: the same with CanTrace on, against the untraced run.
// BM_RawSimPipelined10 / BM_ApiTenInFlight: ten requests kept in flight
//   (primitives per second).
// BM_RawSimFlood / BM_ApiFlood: the simulator sends 10,000 messages before
//   its answer; messages handled per second on one connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/support/RoundTrip.h"
#include "bench/support/VciFrames.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pdu_api.h"
#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/IReachabilityProbe.h"
#include "pduapi/vci/VciMessage.h"
#include "pduapi/vci/VciModuleKinds.h"
#include "tests/support/TestServices.h"
#include "tools/vcisim/CVciSimulator.h"

namespace {

using namespace kr7;
using namespace kr7::vci;
using Clock = std::chrono::steady_clock;

using bench::framed;
using bench::readFrame;

void BM_RawTcpPingPong(benchmark::State& state) {
  VciRequest r;
  r.hCll = 1;
  r.hCoP = 1;
  r.numSendCycles = 1;
  r.numReceiveCycles = 1;
  r.copType = 0x04;
  r.data = {0x22, 0xF1, 0x90};
  bench::runRawTcpPingPong(state, framed(r));
}
BENCHMARK(BM_RawTcpPingPong)->UseRealTime()->Iterations(3000);

// ---- Through the API ------------------------------------------------------------------------------

class CAllReachable : public IReachabilityProbe {
 public:
  bool isReachable(const std::string&) override { return true; }
};

// One constructed API with a connected KR7D-VCI module and an online UDS link.
struct ApiSetup {
  std::filesystem::path dir;
  std::unique_ptr<vcisim::CVciSimulator> sim;
  UNUM32 hMod = PDU_HANDLE_UNDEF;
  UNUM32 hCll = PDU_HANDLE_UNDEF;
  std::string error;
  bool failed = false;
  std::string address;

  bool start(bool canTrace = false) {
    char tmpl[] = "/tmp/kr7-vci-api-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return fail("no temp folder");
    dir = tmpl;
    ::setenv("KR7DVCI_ROOT", dir.c_str(), 1);
    TestServices services;
    services.comParamSets = std::make_shared<CProtocolCatalogueSets>();
    services.addKinds([](CModuleKindRegistry& kinds) { registerVciModuleKinds(kinds); });
    services.probe = std::make_shared<CAllReachable>();
    address = "127.78." + std::to_string(::getpid() % 250 + 1) + ".1";
    sim = std::make_unique<vcisim::CVciSimulator>(vcisim::SimConfig{address, 4500, -1});
    if (!sim->start(error)) return false;
    sim->log().logFrames(false);
    const auto ini = dir / "PDUAPI.INI";
    std::ofstream(ini) << "[Logging]\n"
                       << (canTrace ? "CanTrace=on\n" : "") << "\n[SETTING]\nTargetIP1=" << address << ",KR7D-VCI\n";
    CIniFile::get().usePath(ini.string());
    std::string opts = "LogFilename='" + (dir / "pdu.log").string() + "' LogLevel='ERROR'";
    if (services.construct(opts.data(), nullptr) != PDU_STATUS_NOERROR) return fail("PDUConstruct failed");
    PDU_MODULE_ITEM* mods = nullptr;
    if (PDUGetModuleIds(&mods) != PDU_STATUS_NOERROR || mods == nullptr || mods->NumEntries != 1)
      return fail("no module");
    hMod = mods->pModuleData[0].hMod;
    (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(mods));
    if (PDUModuleConnect(hMod) != PDU_STATUS_NOERROR) return fail("module connect failed");
    PDU_PIN_DATA pins[2] = {{6, 0}, {14, 1}};
    PDU_RSC_DATA rsc{0, 2, 2, pins};
    UNUM8 flagBytes[4] = {0, 0, 0, 0};
    PDU_FLAG_DATA flags{4, flagBytes};
    if (PDUCreateComLogicalLink(hMod, &rsc, PDU_ID_UNDEF, nullptr, &hCll, &flags) != PDU_STATUS_NOERROR)
      return fail("link create failed");
    if (PDUConnect(hMod, hCll) != PDU_STATUS_NOERROR) return fail("link connect failed");
    drain();
    return true;
  }

  bool fail(const char* what) {
    error = what;
    return false;
  }

  // Fetches events; counts results and final states. Polls up to 2 s for
  // the first one when block is set; with untilResult it returns as soon as
  // a result is fetched (the round trip ends there, as the raw client's).
  struct Counts {
    int results = 0;
    int finished = 0;
  };
  Counts fetch(bool block, bool untilResult = false) {
    Counts c;
    const auto end = Clock::now() + std::chrono::seconds(2);
    for (;;) {
      PDU_EVENT_ITEM* item = nullptr;
      if (PDUGetEventItem(hMod, hCll, &item) == PDU_STATUS_NOERROR && item != nullptr) {
        if (item->ItemType == PDU_IT_RESULT) ++c.results;
        if (item->ItemType == PDU_IT_STATUS && *static_cast<T_PDU_STATUS*>(item->pData) == PDU_COPST_FINISHED)
          ++c.finished;
        (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
        if (untilResult && c.results > 0) return c;
        continue;
      }
      if (!block || c.results > 0 || c.finished > 0 || Clock::now() > end) return c;
      std::this_thread::yield();
    }
  }
  void drain() { (void)fetch(false); }
  // Fetches until at least one primitive has finished: how many did, 0 when
  // nothing came within the time limit.
  int awaitFinished() {
    int finished = 0;
    while (finished == 0) {
      const Counts c = fetch(true);
      if (c.finished == 0 && c.results == 0) break;
      finished += c.finished;
    }
    return finished;
  }

  bool startOne() {
    UNUM8 mask[1] = {0x00};
    UNUM8 pattern[1] = {0x00};
    PDU_EXP_RESP_DATA expected{0, 1, 1, mask, pattern, 0, nullptr};
    PDU_COP_CTRL_DATA ctrl{};
    ctrl.NumSendCycles = 1;
    ctrl.NumReceiveCycles = 1;
    ctrl.NumPossibleExpectedResponses = 1;
    ctrl.pExpectedResponseArray = &expected;
    UNUM8 data[3] = {0x22, 0xF1, 0x90};
    UNUM32 hCoP = 0;
    return PDUStartComPrimitive(hMod, hCll, PDU_COPT_SENDRECV, 3, data, &ctrl, nullptr, &hCoP) == PDU_STATUS_NOERROR;
  }

  ~ApiSetup() {
    (void)PDUDestruct();
    if (sim) sim->stop();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// One API, simulator and link for the whole run.
std::unique_ptr<ApiSetup> g_api;
ApiSetup* sharedApi(benchmark::State& state) {
  if (!g_api) {
    g_api = std::make_unique<ApiSetup>();
    if (!g_api->start()) g_api->failed = true;
  }
  if (g_api->failed) {
    state.SkipWithError(g_api->error.c_str());
    return nullptr;
  }
  return g_api.get();
}

void apiRoundTrips(benchmark::State& state, ApiSetup& api, const char* name) {
  for (int i = 0; i < bench::kWarmUpRoundTrips && api.startOne(); ++i) (void)api.awaitFinished();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!api.startOne()) {
      state.SkipWithError("start failed");
      break;
    }
    int results = 0, finished = 0;
    while (results == 0) {
      const auto c = api.fetch(true, true);
      if (c.results == 0 && c.finished == 0) break;
      results += c.results;
      finished += c.finished;
    }
    if (results == 0) {
      state.SkipWithError("no result");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    state.PauseTiming();
    if (finished == 0) (void)api.awaitFinished();
    state.ResumeTiming();
  }
  bench::reportRoundTrips(state, name, us);
}

void BM_ApiRoundTrip(benchmark::State& state) {
  ApiSetup* shared = sharedApi(state);
  if (shared) apiRoundTrips(state, *shared, "ApiRoundTrip");
}
BENCHMARK(BM_ApiRoundTrip)->UseRealTime()->Iterations(3000);

// The same with CanTrace on (the trace's monitor links see every frame and
// the writer fills the ASC file): tracing must not slow diagnostics. The
// trace starts with a module connect, so this runs a cycle of its own.
void BM_ApiRoundTripCanTrace(benchmark::State& state) {
  g_api.reset();  // one cycle at a time; the next benchmark makes its own again
  ApiSetup traced;
  if (!traced.start(true)) {
    state.SkipWithError(traced.error.c_str());
    return;
  }
  apiRoundTrips(state, traced, "ApiRoundTripCanTrace");
}
BENCHMARK(BM_ApiRoundTripCanTrace)->UseRealTime()->Iterations(3000);

void BM_ApiTenInFlight(benchmark::State& state) {
  constexpr int kInFlight = 10;
  ApiSetup* shared = sharedApi(state);
  if (!shared) return;
  ApiSetup& api = *shared;
  int inFlight = 0;
  std::int64_t done = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    while (inFlight < kInFlight) {
      if (!api.startOne()) {
        state.SkipWithError("start failed");
        return;
      }
      ++inFlight;
    }
    const int finished = api.awaitFinished();
    if (finished == 0) {
      state.SkipWithError("no answer");
      return;
    }
    inFlight -= finished;
    done += finished;
  }
  // The rest end before the next benchmark.
  while (inFlight > 0) {
    const int finished = api.awaitFinished();
    if (finished == 0) break;
    inFlight -= finished;
  }
  state.SetItemsProcessed(done);
  bench::reportRate(state, "ApiTenInFlight", "primitives_per_s",
                    static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count());
}
BENCHMARK(BM_ApiTenInFlight)->UseRealTime()->Iterations(5000);

// ---- Raw clients of the same simulator ---------------------------------------------------------

VciRequest uds22(std::uint32_t hCoP) {
  VciRequest r;
  r.hCll = 1;
  r.hCoP = hCoP;
  r.numSendCycles = 1;
  r.numReceiveCycles = 1;
  r.copType = 0x04;
  r.data = {0x22, 0xF1, 0x90};
  r.expected.push_back(VciExpectedResponse{0, 1, {0x00}, {0x00}, {}});
  return r;
}

// A plain TCP client of the simulator with link 1 open.
struct RawSimClient {
  int fd = -1;
  std::unique_ptr<bench::StreamReader> in;
  std::uint32_t hCoP = 0;
  explicit RawSimClient(const std::string& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4500);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    const Bytes open = framed(VciOpen{1, 6, 14, kVciOpenHighSpeedCan, 0, 0, 2});
    Bytes got;
    in = std::make_unique<bench::StreamReader>(fd);
    if (!send(open) || !readFrame(*in, got)) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawSimClient() {
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
  bool send(const Bytes& b) const {
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  bool sendRequest() { return send(framed(uds22(++hCoP))); }
  // Reads frames until the final acknowledgement of a request; counts the others.
  bool awaitEnd(std::size_t* others = nullptr) {
    Bytes got;
    VciErr ack;
    for (;;) {
      if (!readFrame(*in, got)) return false;
      if (!got.empty() && got[0] == VCI_CMD_ERR && decodeErr(got, ack) == VciStatus::Ok) return true;
      if (others) ++*others;
    }
  }
};

void BM_RawSimPingPong(benchmark::State& state) {
  ApiSetup* shared = sharedApi(state);
  if (!shared) return;
  RawSimClient raw(shared->address);
  if (raw.fd < 0) {
    state.SkipWithError("simulator not reachable");
    return;
  }
  for (int i = 0; i < bench::kWarmUpRoundTrips && raw.sendRequest() && raw.awaitEnd(); ++i) {
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!raw.sendRequest() || !raw.awaitEnd()) {
      state.SkipWithError("peer gone");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  bench::reportRoundTrips(state, "RawSimPingPong", us);
}
BENCHMARK(BM_RawSimPingPong)->UseRealTime()->Iterations(3000);

void BM_RawSimPipelined10(benchmark::State& state) {
  constexpr int kInFlight = 10;
  ApiSetup* shared = sharedApi(state);
  if (!shared) return;
  RawSimClient raw(shared->address);
  if (raw.fd < 0) {
    state.SkipWithError("simulator not reachable");
    return;
  }
  bench::runPipelined(
      state, "RawSimPipelined10", kInFlight, [&] { return raw.sendRequest(); }, [&] { return raw.awaitEnd(); });
}
BENCHMARK(BM_RawSimPipelined10)->UseRealTime()->Iterations(5000);

// ---- Flood: many messages before the answer ------------------------------------------------------

constexpr int kFloodMessages = 10000;

bool armFlood(ApiSetup& api) {
  std::string error;
  return api.sim->applyScenario("on req 22 F1 90 do flood " + std::to_string(kFloodMessages) + " times 1\n", error);
}

void BM_RawSimFlood(benchmark::State& state) {
  ApiSetup* shared = sharedApi(state);
  if (!shared) return;
  RawSimClient raw(shared->address);
  if (raw.fd < 0) {
    state.SkipWithError("simulator not reachable");
    return;
  }
  double seconds = 0;
  std::int64_t handled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool armed = armFlood(*shared);
    state.ResumeTiming();
    if (!armed) {
      state.SkipWithError("scenario refused");
      return;
    }
    const auto t0 = Clock::now();
    std::size_t others = 0;
    if (!raw.sendRequest() || !raw.awaitEnd(&others)) {
      state.SkipWithError("peer gone");
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    handled += static_cast<std::int64_t>(others);
  }
  bench::reportRate(state, "RawSimFlood", "messages_per_s", static_cast<double>(handled) / seconds);
}
BENCHMARK(BM_RawSimFlood)->UseRealTime()->Iterations(20);

void BM_ApiFlood(benchmark::State& state) {
  ApiSetup* shared = sharedApi(state);
  if (!shared) return;
  ApiSetup& api = *shared;
  double seconds = 0;
  std::int64_t handled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool armed = armFlood(api);
    state.ResumeTiming();
    if (!armed) {
      state.SkipWithError("scenario refused");
      return;
    }
    const auto t0 = Clock::now();
    if (!api.startOne()) {
      state.SkipWithError("start failed");
      return;
    }
    if (api.awaitFinished() == 0) {
      state.SkipWithError("no answer");
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    handled += kFloodMessages + 2;  // the flood, the response and the acknowledgement
  }
  bench::reportRate(state, "ApiFlood", "messages_per_s", static_cast<double>(handled) / seconds);
}
BENCHMARK(BM_ApiFlood)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench::runMain(argc, argv, [](const bench::Figures& f) {
    bench::printRatio("round trip, median: api / raw", f.p50, "ApiRoundTrip", "RawSimPingPong", "<= 1.15");
    bench::printRatio("round trip, p99: api / raw", f.p99, "ApiRoundTrip", "RawSimPingPong", "<= 1.3");
    bench::printRatio("ten in flight: api / raw", f.rate, "ApiTenInFlight", "RawSimPipelined10", ">= 0.7");
    bench::printRatio("flood rate: api / raw", f.rate, "ApiFlood", "RawSimFlood", "-");
    bench::printRatio("CAN trace on / off, median", f.p50, "ApiRoundTripCanTrace", "ApiRoundTrip", "<= 1.2");
    bench::printRatio("raw sim / bare loopback, median", f.p50, "RawSimPingPong", "RawTcpPingPong", "-");
  });
  g_api.reset();
  return rc;
}
