// Request/response round trips on loopback, reported as median and 99th
// percentile (counters p50_us, p99_us) and as the ratio of each median to
// the raw TCP floor of the same run (printed at the end over the repetitions).
//
// BM_RawTcpPingPong: a plain socket peer answers a prebuilt VCI_CMD_REQ frame
//   with prebuilt VCI_CMD_RESP and VCI_CMD_ERR frames (one write).
// BM_SimulatorRoundTrip: the q7nCommLib channel and the codec against the
//   VCI simulator, which decodes, logs and answers by its rule table.
// BM_SimulatorTenInFlight: ten requests kept in flight on one link.
// The path through the D-PDU API exports is measured by vci_api_roundtrip.
#include <benchmark/benchmark.h>

#include "bench/support/RoundTrip.h"
#include "bench/support/VciFrames.h"

#include <chrono>
#include <vector>

#include "pduapi/vci/CCommLibChannel.h"
#include "pduapi/vci/VciMessage.h"
#include "tools/vcisim/CVciSimulator.h"

namespace {

using namespace kr7;
using namespace kr7::vci;
using Clock = std::chrono::steady_clock;

VciRequest uds22(std::uint32_t hCoP) {
  VciRequest r;
  r.hCll = 1;
  r.hCoP = hCoP;
  r.numSendCycles = 1;
  r.numReceiveCycles = 1;
  r.copType = 0x04;
  r.data = {0x22, 0xF1, 0x90};
  r.expected.push_back(VciExpectedResponse{0, 1, {0xFF}, {0x62}, {0x101}});
  return r;
}

void BM_RawTcpPingPong(benchmark::State& state) { bench::runRawTcpPingPong(state, bench::framed(uds22(1))); }
BENCHMARK(BM_RawTcpPingPong)->UseRealTime()->Iterations(3000);

void BM_SimulatorRoundTrip(benchmark::State& state) {
  vcisim::CVciSimulator sim(vcisim::SimConfig{"127.0.0.1", 0, -1});
  std::string error;
  if (!sim.start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  sim.log().logFrames(false);
  CCommLibChannel channel;
  if (channel.open("127.0.0.1", sim.port()) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  Bytes out;
  encodeOpen(VciOpen{1, 6, 14, kVciOpenHighSpeedCan, 0, 0, 2}, out);
  channel.send(out.size(), out.data());
  Bytes got;
  channel.receive(CCommLibChannel::kModeWait, got);

  std::vector<double> us;
  std::uint32_t hCoP = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    out.clear();
    encodeRequest(uds22(++hCoP), out);
    channel.send(out.size(), out.data());
    VciResponse resp;
    VciErr ack;
    if (channel.receive(CCommLibChannel::kModeWait, got) <= 0 || decodeResponse(got, resp) != VciStatus::Ok ||
        channel.receive(CCommLibChannel::kModeWait, got) <= 0 || decodeErr(got, ack) != VciStatus::Ok) {
      state.SkipWithError("no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  channel.close();
  sim.stop();
  bench::reportRoundTrips(state, "SimulatorRoundTrip", us);
}
BENCHMARK(BM_SimulatorRoundTrip)->UseRealTime()->Iterations(3000);

// Ten requests in flight on one link: primitives per second (items_per_second).
void BM_SimulatorTenInFlight(benchmark::State& state) {
  constexpr int kInFlight = 10;
  vcisim::CVciSimulator sim(vcisim::SimConfig{"127.0.0.1", 0, -1});
  std::string error;
  CCommLibChannel channel;
  if (!sim.start(error) || channel.open("127.0.0.1", sim.port()) != 0) {
    state.SkipWithError("simulator not reachable");
    return;
  }
  sim.log().logFrames(false);
  Bytes out;
  encodeOpen(VciOpen{1, 6, 14, kVciOpenHighSpeedCan, 0, 0, 2}, out);
  channel.send(out.size(), out.data());
  Bytes got;
  channel.receive(CCommLibChannel::kModeWait, got);
  std::uint32_t hCoP = 0;
  std::int64_t done = 0;
  int inFlight = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    while (inFlight < kInFlight) {
      out.clear();
      encodeRequest(uds22(++hCoP), out);
      channel.send(out.size(), out.data());
      ++inFlight;
    }
    // Each primitive ends with its acknowledgement after the response.
    VciErr ack;
    for (;;) {
      if (channel.receive(CCommLibChannel::kModeWait, got) <= 0) {
        state.SkipWithError("no answer");
        return;
      }
      if (decodeErr(got, ack) == VciStatus::Ok) break;
    }
    --inFlight;
    ++done;
  }
  state.SetItemsProcessed(done);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  bench::reportRate(state, "SimulatorTenInFlight", "primitives_per_s", static_cast<double>(done) / seconds);
  channel.close();
  sim.stop();
}
BENCHMARK(BM_SimulatorTenInFlight)->UseRealTime()->Iterations(5000);

}  // namespace

int main(int argc, char** argv) {
  return bench::runMain(argc, argv, [](const bench::Figures& f) {
    bench::printRatio("simulator / raw, median", f.p50, "SimulatorRoundTrip", "RawTcpPingPong", "-");
    bench::printRatio("simulator / raw, p99", f.p99, "SimulatorRoundTrip", "RawTcpPingPong", "-");
  });
}
