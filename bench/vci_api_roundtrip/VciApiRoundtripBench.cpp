// Request/response round trips on loopback through the D-PDU API, reported as
// median and 99th percentile (counters p50_us, p99_us) and as the ratio of the
// API median to the raw TCP floor of the same run (ratio_to_raw).
//
// BM_RawTcpPingPong: a plain socket peer answers a prebuilt VCI_CMD_REQ frame
//   with prebuilt VCI_CMD_RESP and VCI_CMD_ERR frames (one write): the floor.
// BM_ApiRoundTrip: PDUStartComPrimitive(SENDRECV 22 F1 90) until the
//   PDU_IT_RESULT item is fetched, KR7D-VCI module against the VCI simulator.
// BM_ApiRoundTripCanTrace: the same with CanTrace on (the trace's monitor
//   links see every frame and the writer fills the ASC file), with the ratio
//   of its median to the median without traces (ratio_to_traces_off).
// BM_ApiTenInFlight: ten primitives kept in flight on one link (items_per_second).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/support/RoundTrip.h"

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

// ---- The raw floor (as in vci_roundtrip) ----------------------------------------------------

Bytes framed(const VciMessage& m) {
  Bytes payload;
  encodeMessage(m, payload);
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes f(4 + payload.size());
  f[0] = static_cast<std::uint8_t>(n >> 24);
  f[1] = static_cast<std::uint8_t>(n >> 16);
  f[2] = static_cast<std::uint8_t>(n >> 8);
  f[3] = static_cast<std::uint8_t>(n);
  std::copy(payload.begin(), payload.end(), f.begin() + 4);
  return f;
}

bool readFrame(int fd, Bytes& payload) {
  std::uint8_t h[4];
  if (!bench::readExact(fd, h, 4)) return false;
  payload.resize((std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3]);
  return bench::readExact(fd, payload.data(), payload.size());
}

void BM_RawTcpPingPong(benchmark::State& state) {
  const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::listen(listenFd, 1);
  socklen_t len = sizeof a;
  (void)::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);

  VciResponse resp;
  resp.hCll = 1;
  resp.hCoP = 1;
  resp.data = {0x62, 0xF1, 0x90, 'W', 'K', 'R', '7', 'D', 'V', 'C', 'I', 'S', 'I', 'M', '0', '0', '0', '0', '0', '1'};
  Bytes answer = framed(resp);
  const Bytes ack = framed(VciErr{1, 1, 0, 0});
  answer.insert(answer.end(), ack.begin(), ack.end());
  std::thread peer([&] {
    const int fd = ::accept(listenFd, nullptr, nullptr);
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Bytes req;
    while (readFrame(fd, req))
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    ::close(fd);
  });

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  VciRequest r;
  r.hCll = 1;
  r.hCoP = 1;
  r.numSendCycles = 1;
  r.numReceiveCycles = 1;
  r.copType = 0x04;
  r.data = {0x22, 0xF1, 0x90};
  const Bytes request = framed(r);
  std::vector<double> us;
  Bytes got;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (!readFrame(fd, got) || !readFrame(fd, got)) {
      state.SkipWithError("peer gone");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  peer.join();
  ::close(listenFd);
  bench::reportRoundTrips(state, us, true);
}
BENCHMARK(BM_RawTcpPingPong)->UseRealTime()->MinTime(1.0);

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

  bool start(bool canTrace = false) {
    char tmpl[] = "/tmp/kr7-vci-api-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return fail("no temp folder");
    dir = tmpl;
    ::setenv("KR7DVCI_ROOT", dir.c_str(), 1);
    TestServices services;
    services.comParamSets = std::make_shared<CProtocolCatalogueSets>();
    services.addKinds([](CModuleKindRegistry& kinds) { registerVciModuleKinds(kinds); });
    services.probe = std::make_shared<CAllReachable>();
    const std::string address = "127.78." + std::to_string(::getpid() % 250 + 1) + ".1";
    sim = std::make_unique<vcisim::CVciSimulator>(vcisim::SimConfig{address, 4500, -1});
    if (!sim->start(error)) return false;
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
  // the first one when block is set.
  struct Counts {
    int results = 0;
    int finished = 0;
  };
  Counts fetch(bool block) {
    Counts c;
    const auto end = Clock::now() + std::chrono::seconds(2);
    for (;;) {
      PDU_EVENT_ITEM* item = nullptr;
      if (PDUGetEventItem(hMod, hCll, &item) == PDU_STATUS_NOERROR && item != nullptr) {
        if (item->ItemType == PDU_IT_RESULT) ++c.results;
        if (item->ItemType == PDU_IT_STATUS && *static_cast<T_PDU_STATUS*>(item->pData) == PDU_COPST_FINISHED)
          ++c.finished;
        (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
        continue;
      }
      if (!block || c.results > 0 || c.finished > 0 || Clock::now() > end) return c;
      std::this_thread::yield();
    }
  }
  void drain() { (void)fetch(false); }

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

// Median of the run without traces, for the run with them.
double g_tracesOffMedianUs = 0;

double median(std::vector<double> us) {
  if (us.empty()) return 0;
  std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(us.size() / 2), us.end());
  return us[us.size() / 2];
}

void apiRoundTrip(benchmark::State& state, bool canTrace) {
  ApiSetup api;
  if (!api.start(canTrace)) {
    state.SkipWithError(api.error.c_str());
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!api.startOne()) {
      state.SkipWithError("start failed");
      break;
    }
    int results = 0, finished = 0;
    while (results == 0) {
      const auto c = api.fetch(true);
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
    while (finished == 0) {
      const auto c = api.fetch(true);
      if (c.finished == 0 && c.results == 0) break;
      finished += c.finished;
    }
    state.ResumeTiming();
  }
  const double p50 = median(us);
  if (!canTrace) g_tracesOffMedianUs = p50;
  if (canTrace && g_tracesOffMedianUs > 0) state.counters["ratio_to_traces_off"] = p50 / g_tracesOffMedianUs;
  bench::reportRoundTrips(state, us, false);
}

void BM_ApiRoundTrip(benchmark::State& state) { apiRoundTrip(state, false); }
BENCHMARK(BM_ApiRoundTrip)->UseRealTime()->MinTime(1.0);

void BM_ApiRoundTripCanTrace(benchmark::State& state) { apiRoundTrip(state, true); }
BENCHMARK(BM_ApiRoundTripCanTrace)->UseRealTime()->MinTime(1.0);

void BM_ApiTenInFlight(benchmark::State& state) {
  constexpr int kInFlight = 10;
  ApiSetup api;
  if (!api.start()) {
    state.SkipWithError(api.error.c_str());
    return;
  }
  int inFlight = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    while (inFlight < kInFlight) {
      if (!api.startOne()) {
        state.SkipWithError("start failed");
        return;
      }
      ++inFlight;
    }
    int finished = 0;
    while (finished == 0) {
      const auto c = api.fetch(true);
      if (c.finished == 0 && c.results == 0) {
        state.SkipWithError("no answer");
        return;
      }
      finished += c.finished;
    }
    inFlight -= finished;
    done += finished;
  }
  state.SetItemsProcessed(done);
}
BENCHMARK(BM_ApiTenInFlight)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
