// The VCI simulator in-process and as a program, driven by a plain client
// built from the transport channel and the message codec.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "pduapi/vci/CCommLibChannel.h"
#include "pduapi/vci/VciMessage.h"
#include "tools/vcisim/CVciSimulator.h"

// Passed to posix_spawn in RunsAsAProcess so the simulator program inherits this test's
// environment; POSIX leaves declaring it to the program.
extern char** environ;

namespace kr7 {
namespace {

using namespace kr7::vci;
using kr7::vcisim::CSimScenario;
using kr7::vcisim::CVciSimulator;
using kr7::vcisim::SimConfig;

// The simulator answers a read of 0x22 F1 90 with 0x62 F1 90 followed by these 17 bytes, which
// makes 20 bytes in OpenRequestClose.
const Bytes kVin = {'W', 'K', 'R', '7', 'D', 'V', 'C', 'I', 'S', 'I', 'M', '0', '0', '0', '0', '0', '1'};

// Takes `a` by value so the caller's vector stays unchanged, and appends `b` to the copy; used to
// build expected payloads.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A plain TCP connection to 127.0.0.1:port, or -1.
int connectPlain(unsigned port) {
  // If socket() fails, fd is -1, so connect fails too and the function still returns -1.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port and loopback address were put in network byte order above; a refused or failed
  // connect closes the descriptor so callers only test for -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One line (without its newline) read within 5 s; "" at end of stream.
std::string readLine(int fd) {
  std::string line;
  char ch = 0;
  // Stops on a poll timeout or error, on a read of 0 (end of stream) or error, on a newline, or at
  // 4096 characters. "" therefore also means nothing came within 5 s.
  while (line.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    // The 5 s wait applies per byte, so a slow trickle can take longer than 5 s in total.
    if (::poll(&p, 1, 5000) != 1 || ::read(fd, &ch, 1) != 1 || ch == '\n') break;
    line += ch;
  }
  return line;
}

// A host that speaks the message protocol with the codec.
class Client {
 public:
  // A failed open is only recorded as a test failure and the Client is still built; later sends
  // then fail their own assertions.
  explicit Client(unsigned port) { EXPECT_EQ(m_channel.open("127.0.0.1", port), 0); }

  void send(const VciMessage& m) {
    Bytes out;
    // A fatal assertion here returns from send only, not from the calling test, which goes on with
    // its next step.
    ASSERT_EQ(encodeMessage(m, out), VciStatus::Ok);
    ASSERT_EQ(m_channel.send(out.size(), out.data()), 0);
  }
  void sendRaw(const Bytes& payload) { ASSERT_EQ(m_channel.send(payload.size(), payload.data()), 0); }

  // The next message's payload; its receive result in `result` (0: nothing within a few header waits).
  Bytes nextPayload(int& result, int waits = 4) {
    Bytes got;
    for (int i = 0; i < waits; ++i) {
      result = m_channel.receive(CCommLibChannel::kModeWait, got);
      if (result != 0) break;
    }
    return got;
  }
  // The next message decoded; fails the test when there is none.
  VciMessage next() {
    int r = 0;
    const Bytes p = nextPayload(r);
    VciMessage m;
    EXPECT_GT(r, 0) << "no message";
    // When no message arrived, a default-constructed VciMessage is returned and only the failure
    // above is recorded.
    if (r > 0) {
      EXPECT_EQ(decodeMessage(p, m), VciStatus::Ok);
    }
    return m;
  }
  // If the message holds another alternative, it is printed with describeMessage and a
  // value-initialised T is returned, so later expectations compare against zeros instead of
  // crashing.
  template <typename T>
  T next() {
    const VciMessage m = next();
    const T* t = std::get_if<T>(&m);
    EXPECT_NE(t, nullptr) << describeMessage(m);
    return t ? *t : T{};
  }
  // True when nothing arrives within one header wait.
  bool quiet() {
    Bytes got;
    return m_channel.receive(CCommLibChannel::kModeWait, got) == 0;
  }

  // Opens a link on pins 6 and 14 with protocol 2. The simulator log shows kVciOpenHighSpeedCan as
  // flags=0x04, and the answer must be a code-0 VciErr on the sync-answer handle.
  void openUds(std::uint16_t hCll) {
    send(VciOpen{hCll, 6, 14, kVciOpenHighSpeedCan, 0, 0, 2});
    const auto ack = next<VciErr>();
    // The timestamp is copied from the answer itself, so the comparison ignores it.
    EXPECT_EQ(ack, (VciErr{hCll, kVciHcopSyncAnswer, ack.timestamp, 0}));
  }
  // Builds a request with one send cycle and `recv` receive cycles. copType 0x04 serves every
  // ordinary request here; CancelDropsThePendingAnswer overrides it.
  static VciRequest request(std::uint16_t hCll, std::uint32_t hCoP, Bytes data, std::int32_t recv = 1) {
    VciRequest r;
    r.hCll = hCll;
    r.hCoP = hCoP;
    r.numSendCycles = 1;
    r.numReceiveCycles = recv;
    r.copType = 0x04;
    r.data = std::move(data);
    return r;
  }
  CCommLibChannel& channel() { return m_channel; }

 private:
  CCommLibChannel m_channel;
};

class VciSimulatorTest : public ::testing::Test {
 protected:
  // Both ports are 0, so each fixture gets its own ephemeral ports. A fatal failure in SetUp makes
  // gtest skip the test body.
  void SetUp() override {
    SimConfig config;
    config.port = 0;
    config.controlPort = 0;
    m_sim = std::make_unique<CVciSimulator>(config);
    std::string error;
    ASSERT_TRUE(m_sim->start(error)) << error;
  }
  // Applies rules to the running simulator; they affect only later messages, as the two version
  // reads in IoCtlsOfTheModuleBase show.
  void scenario(const std::string& text) {
    std::string error;
    ASSERT_TRUE(m_sim->applyScenario(text, error)) << error;
  }
  std::unique_ptr<CVciSimulator> m_sim;
};

TEST_F(VciSimulatorTest, OpenRequestClose) {
  Client c(m_sim->port());
  c.openUds(5);
  EXPECT_TRUE(m_sim->log().contains("RX VCI_CMD_OPEN hCll=5 pins=6,14 flags=0x04 channel=0 bus=0 protocol=2"));

  auto req = Client::request(5, 0x21, {0x22, 0xF1, 0x90});
  // The simulator returns the 7 as acceptanceId and the 0x1234 as uniqueRespId in its response.
  req.expected.push_back(VciExpectedResponse{0, 7, {0xFF}, {0x62}, {0x1234}});
  c.send(req);
  const auto resp = c.next<VciResponse>();
  EXPECT_EQ(resp.hCll, 5);
  EXPECT_EQ(resp.hCoP, 0x21u);
  EXPECT_EQ(resp.acceptanceId, 7u);
  EXPECT_EQ(resp.uniqueRespId, 0x1234u);
  // The payload is 3 bytes of echo plus the 17 VIN bytes, 20 in all, and it arrives before the
  // positive acknowledgement.
  EXPECT_EQ(resp.data, cat({0x62, 0xF1, 0x90}, kVin));
  EXPECT_EQ(resp.data.size(), 20u);
  const auto ack = c.next<VciErr>();
  EXPECT_EQ(ack.hCoP, 0x21u);
  EXPECT_EQ(ack.code, kVciAckPositive);

  c.send(VciShort{VCI_CMD_CLOSE, 5});
  EXPECT_EQ(c.next<VciErr>().code, 0);
  // Closing an already closed link and sending a request on it both answer with a nonzero VciErr
  // code rather than silence.
  c.send(VciShort{VCI_CMD_CLOSE, 5});  // no longer open
  EXPECT_NE(c.next<VciErr>().code, 0);
  c.send(Client::request(5, 0x22, {0x3E, 0x00}));  // on a closed link
  EXPECT_NE(c.next<VciErr>().code, 0);
}

TEST_F(VciSimulatorTest, RuleTable) {
  // The rule replaces the built-in answer for 22 F1 87 only; the 22 01 00 case below still gets a
  // built-in answer.
  scenario("respond 22 F1 87 : 62 F1 87 AA BB");
  struct Case {
    Bytes request;
    std::optional<Bytes> response;  // none: acknowledgement only
  };
  // The response service byte is the request's plus 0x40 (0x22 to 0x62, 0x3E to 0x7E). 3E 80 gets
  // only the acknowledgement, and 31 gets a 0x7F answer that echoes the service byte.
  const Case cases[] = {
      {{0x10, 0x03}, Bytes{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}},
      {{0x3E, 0x00}, Bytes{0x7E, 0x00}},
      {{0x3E, 0x80}, std::nullopt},
      {{0x31, 0x01, 0x02}, Bytes{0x7F, 0x31, 0x11}},
      {{0x22, 0xF1, 0x87}, Bytes{0x62, 0xF1, 0x87, 0xAA, 0xBB}},
      {{0x22, 0x01, 0x00}, Bytes{0x62, 0x01, 0x00, 0x00, 0x01}},
  };
  Client c(m_sim->port());
  c.openUds(1);
  // Pre-incremented in the loop, so the first case uses 0x101 and each case has its own handle to
  // check against.
  std::uint32_t hCoP = 0x100;
  for (const auto& k : cases) {
    c.send(Client::request(1, ++hCoP, k.request));
    if (k.response) {
      const auto r = c.next<VciResponse>();
      EXPECT_EQ(r.data, *k.response);
      EXPECT_EQ(r.hCoP, hCoP);
    }
    const auto ack = c.next<VciErr>();
    EXPECT_EQ(ack.hCoP, hCoP);
    EXPECT_EQ(ack.code, 0);
  }
}

TEST_F(VciSimulatorTest, AsManyResponsesAsReceiveCyclesAsk) {
  Client c(m_sim->port());
  c.openUds(2);
  for (const std::int32_t cycles : {3, 0, -2}) {
    c.send(Client::request(2, 0x40, {0x3E, 0x00}, cycles));
    // Worked through: 3 cycles give three responses, 0 gives none, and -2 is answered like 1 with
    // a single response. Each is followed by one code-0 acknowledgement.
    const int expected = cycles < 0 ? 1 : cycles;
    for (int i = 0; i < expected; ++i) EXPECT_EQ(c.next<VciResponse>().data, (Bytes{0x7E, 0x00}));
    EXPECT_EQ(c.next<VciErr>().code, 0);
  }
  // Suppressed positive response: acknowledgement only.
  auto req = Client::request(2, 0x41, {0x22, 0xF1, 0x90});
  // With the suppress flag, the read that would give 20 bytes yields only the acknowledgement for
  // 0x41.
  req.flags = kVciReqSuppressPosResp;
  c.send(req);
  EXPECT_EQ(c.next<VciErr>().hCoP, 0x41u);
}

TEST_F(VciSimulatorTest, IoCtlsOfTheModuleBase) {
  // The serial line sets what kVciIocReadSerial returns. With settings-result 1, the
  // module-settings answer below carries value1 1.
  scenario("serial 7302001\nsettings-result 1");
  Client c(m_sim->port());
  c.send(VciIoc{kVciNoLink, kVciIocReadVersion, 0, 0});
  // Before any firmware line, the version read returns the built-in pair; the firmware line then
  // changes value1.
  EXPECT_EQ(c.next<VciIor>(), (VciIor{kVciNoLink, kVciIocReadVersion, 0x03050800, 0x36011000}));
  scenario("firmware 0x03040000");
  c.send(VciIoc{kVciNoLink, kVciIocReadVersion, 0, 0});
  EXPECT_EQ(c.next<VciIor>().value1, 0x03040000u);
  c.send(VciIoc{kVciNoLink, kVciIocSetClock, 1700000000, 250000});
  // The clock-setting answer echoes the IoCtl code.
  EXPECT_EQ(c.next<VciIor>().code, kVciIocSetClock);
  c.send(VciIoc{kVciNoLink, kVciIocReadSerial, 0, 0});
  EXPECT_EQ(c.next<VciIor>().value1, 7302001u);
  c.send(VciIoc{kVciNoLink, kVciIocModuleSettings, 1, 0});  // remote logging on
  EXPECT_EQ(c.next<VciIor>().value1, 1u);
  // Turning remote logging on also sends an info text after the IoCtl answer, so the order is IOR
  // first, then VciInfo.
  EXPECT_EQ(c.next<VciInfo>().text, "vcisim: remote logging on");
  c.send(VciIoc{kVciNoLink, 5, 0, 0});
  EXPECT_EQ(c.next<VciIor>().value1, 12600u);
  // An unknown IoCtl code still gets an answer, marked kVciIorFailed in value1.
  c.send(VciIoc{kVciNoLink, 200, 0, 0});  // unknown code
  EXPECT_EQ(c.next<VciIor>().value1, kVciIorFailed);
}

TEST_F(VciSimulatorTest, KeepsComParamBlocks) {
  Client c(m_sim->port());
  c.openUds(3);
  // Two blocks are stored under hCoP 0x50 and one physical block under 0x51; each write is
  // acknowledged on its own handle.
  c.send(VciParam{3, 0x50, kVciParamAppTransport, {1, 2, 3, 4}});
  auto ack = c.next<VciErr>();
  EXPECT_EQ(ack.hCoP, 0x50u);
  EXPECT_EQ(ack.code, 0);
  c.send(VciParam{3, 0x50, kVciParamUridTable, {1, 0xAA, 0xBB}});
  EXPECT_EQ(c.next<VciErr>().code, 0);
  c.send(VciParam{3, 0x51, kVciParamPhysical, {9, 8}});
  EXPECT_EQ(c.next<VciErr>().hCoP, 0x51u);
  // Restore reports the values in force.
  Bytes restore;
  // The restore request is encoded to raw bytes and sent with sendRaw. The answer concatenates the
  // app-transport block and the URID table in the order they were sent: 1 2 3 4, then 1 AA BB.
  encodeParamRestore(3, 0x52, kVciParamRestoreAppTp, restore);
  c.sendRaw(restore);
  EXPECT_EQ(c.next<VciParam>(), (VciParam{3, 0x52, kVciParamRestoreAppTp, {1, 2, 3, 4, 1, 0xAA, 0xBB}}));
  restore.clear();
  encodeParamRestore(3, 0x53, kVciParamRestorePhys, restore);
  c.sendRaw(restore);
  EXPECT_EQ(c.next<VciParam>(), (VciParam{3, 0x53, kVciParamRestorePhys, {9, 8}}));
  // The log names the app-transport block as kind 0 with its 4 bytes.
  EXPECT_TRUE(m_sim->log().contains("link 3 keeps ComParam block kind 0 (4 bytes)"));
}

TEST_F(VciSimulatorTest, FiltersAndVehicleIdentification) {
  Client c(m_sim->port());
  c.openUds(4);
  Bytes filters;
  // One default filter is encoded, so the log counts 1 filter; its acknowledgement uses the
  // sync-answer handle, not a request handle.
  encodeFilter(VciFilter{}, filters);
  c.send(VciData{4, kVciDataMsgFilters, filters});
  const auto ack = c.next<VciErr>();
  EXPECT_EQ(ack.hCoP, kVciHcopSyncAnswer);
  EXPECT_EQ(ack.code, 0);
  EXPECT_TRUE(m_sim->log().contains("link 4 takes 1 message filters"));
  // One announcement per configured entity, then "finished"; a request that
  // is no DoIP identification request fails.
  std::string error;
  // The entity line gives IPv4 address, logical address, VIN and six further bytes, all checked in
  // the announcement below.
  ASSERT_TRUE(m_sim->applyScenario("doip-entity 192.0.2.7 0x0E80 WKR7DVCISIM000007 00112233AABB\n", error)) << error;
  VciVehicleIdRequest v;
  v.token = 0xABCDEF;
  // DoIP header with version byte 0xFF and inverse 0x00, payload type 0x0001 and length 0.
  v.doipRequest = {0xFF, 0x00, 0x00, 0x01, 0, 0, 0, 0};
  c.send(v);
  const auto a = c.next<VciVehicleIdResponse>();
  EXPECT_EQ(a.token, 0xABCDEFu);
  EXPECT_EQ(a.result, kVciVehIdMessage);
  // An 8-byte header plus a 32-byte payload. Bytes 8 to 24 hold the 17-character VIN and 25 to 26
  // hold 0x0E80; the six bytes 00 11 22 33 AA BB follow at 27 to 32, so [27] is 0x00 and [32] is
  // 0xBB.
  ASSERT_EQ(a.doipMessage.size(), 8u + 32u);
  EXPECT_EQ(a.doipMessage[3], 0x04);
  EXPECT_EQ(std::string(a.doipMessage.begin() + 8, a.doipMessage.begin() + 25), "WKR7DVCISIM000007");
  EXPECT_EQ(a.doipMessage[25], 0x0E);
  EXPECT_EQ(a.doipMessage[26], 0x80);
  EXPECT_EQ(a.doipMessage[27], 0x00);
  EXPECT_EQ(a.doipMessage[32], 0xBB);
  ASSERT_TRUE(a.hasSender);
  EXPECT_EQ(a.sender.family, 4);
  // Family 4 is IPv4, and the last address byte is the 7 of 192.0.2.7.
  EXPECT_EQ(a.sender.bytes[3], 7);
  const auto r = c.next<VciVehicleIdResponse>();
  EXPECT_EQ(r.token, 0xABCDEFu);
  EXPECT_EQ(r.result, kVciVehIdFinished);
  // Selected by another VIN: no entity answers.
  v.doipRequest = {0x02, 0xFD, 0x00, 0x03, 0, 0, 0, 17};
  for (char ch : std::string("WKR7DVCISIM000099")) v.doipRequest.push_back(static_cast<std::uint8_t>(ch));
  c.send(v);
  EXPECT_EQ(c.next<VciVehicleIdResponse>().result, kVciVehIdFinished);
  // An empty request is no identification request, so the answer is kVciVehIdFailed.
  v.doipRequest.clear();
  c.send(v);
  EXPECT_EQ(c.next<VciVehicleIdResponse>().result, kVciVehIdFailed);
}

// Each fault rule against a UDS request; what the client then sees.
TEST_F(VciSimulatorTest, InjectedFaults) {
  // The outcomes the client can observe after one request under a fault rule.
  enum class Sees { ErrorCode, Nothing, Closed, ReadError, Malformed, Normal };
  struct Case {
    const char* rule;
    Sees sees;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"on req 22 do error 1350", Sees::ErrorCode, 1350},
      {"on req do error 4202", Sees::ErrorCode, 4202},
      {"on req do silence", Sees::Nothing, 0},
      {"on req do mute", Sees::Nothing, 0},
      {"on req do close", Sees::Closed, 0},
      {"on req do reset", Sees::Closed, 0},
      {"on req do oversize", Sees::ReadError, 0},
      {"on req do malformed", Sees::Malformed, 0},
      {"on req do delay 200", Sees::Normal, 0},
      {"on req 31 do error 1", Sees::Normal, 0},  // does not match 22
      {"on req do error 1 after 1", Sees::Normal, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rule);
    // A fresh simulator for each case, so a closing or muting rule cannot affect the next case.
    CVciSimulator sim(SimConfig{"127.0.0.1", 0, -1});
    std::string error;
    ASSERT_TRUE(sim.start(error)) << error;
    ASSERT_TRUE(sim.applyScenario(k.rule, error)) << error;
    Client c(sim.port());
    c.openUds(9);
    c.send(Client::request(9, 0x77, {0x22, 0xF1, 0x90}));
    int result = 0;
    // Only one header wait, so a silent simulator shows as result 0 quickly.
    const Bytes p = c.nextPayload(result, 1);
    VciMessage m;
    switch (k.sees) {
      case Sees::ErrorCode: {
        ASSERT_GT(result, 0);
        ASSERT_EQ(decodeMessage(p, m), VciStatus::Ok);
        const auto* err = std::get_if<VciErr>(&m);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->hCoP, 0x77u);
        EXPECT_EQ(err->code, k.code);
        // The injected error replaces both the response and the acknowledgement, so nothing else
        // follows.
        EXPECT_TRUE(c.quiet());
        break;
      }
      case Sees::Nothing:
        EXPECT_EQ(result, 0);
        break;
      case Sees::Closed:
        EXPECT_EQ(result, CCommLibChannel::kRecvClosed);
        break;
      // The channel rejects what the oversize rule sends with kRecvError and drops its connection.
      case Sees::ReadError:
        EXPECT_EQ(result, CCommLibChannel::kRecvError);
        EXPECT_FALSE(c.channel().isConnected());
        break;
      case Sees::Malformed:
        ASSERT_GT(result, 0);
        // The response payload is one byte short of a full header plus 20 data bytes, so the codec
        // reports Truncated; the acknowledgement still follows.
        EXPECT_EQ(p.size(), kVciRespHeaderSize + 20 - 1);
        EXPECT_EQ(decodeMessage(p, m), VciStatus::Truncated);
        EXPECT_EQ(c.next<VciErr>().code, 0);  // the rest comes as usual
        break;
      // A 200 delay still answers within the single wait. The 31 rule does not match 22, and
      // "after 1" skips the first match, so every row here sees the normal 20-byte answer.
      case Sees::Normal:
        ASSERT_GT(result, 0);
        ASSERT_EQ(decodeMessage(p, m), VciStatus::Ok);
        EXPECT_EQ(std::get<VciResponse>(m).data.size(), 20u);
        EXPECT_EQ(c.next<VciErr>().code, 0);
        break;
    }
  }
}

TEST_F(VciSimulatorTest, AcknowledgementsLinkEventsAndRepeatAfterQueueFull) {
  // The error rule fires once ("times 1"), and the test expects kVciAckQueueFull for it. The two
  // rules on service 10 add an acknowledgement and a link event to requests starting with 0x10.
  scenario("on req do error 30 times 1\non req 10 do ack 201\non req 10 do link-event 2102");
  Client c(m_sim->port());
  c.openUds(6);
  c.send(Client::request(6, 0x60, {0x3E, 0x00}));
  EXPECT_EQ(c.next<VciErr>().code, kVciAckQueueFull);
  // The same handle is sent again; the once-only rule is used up, so the normal answer follows.
  c.send(Client::request(6, 0x60, {0x3E, 0x00}));  // the repeat goes through
  EXPECT_EQ(c.next<VciResponse>().data, (Bytes{0x7E, 0x00}));
  EXPECT_EQ(c.next<VciErr>().code, 0);
  c.send(Client::request(6, 0x61, {0x10, 0x01}));
  // For 10 01 the order is the executing acknowledgement, the response, the final acknowledgement,
  // then the link event on kVciHcopLinkEvent.
  const auto executing = c.next<VciErr>();
  EXPECT_EQ(executing.hCoP, 0x61u);
  EXPECT_EQ(executing.code, kVciAckExecuting);
  EXPECT_EQ(c.next<VciResponse>().data, (Bytes{0x50, 0x01, 0x00, 0x32, 0x01, 0xF4}));
  EXPECT_EQ(c.next<VciErr>().code, 0);
  const auto event = c.next<VciErr>();
  EXPECT_EQ(event.hCoP, kVciHcopLinkEvent);
  EXPECT_EQ(event.code, 2102);
}

TEST_F(VciSimulatorTest, OpenRefusedAndFirmwareIoCtlFailure) {
  // The first open is refused with code 3 and the second succeeds; under the ioc 128 rule the test
  // expects the version read to report kVciIorFailed.
  scenario("on open do error 3 times 1\non ioc 128 do error 1");
  Client c(m_sim->port());
  c.send(VciOpen{7, 6, 14, kVciOpenHighSpeedCan, 0, 0, 2});
  EXPECT_EQ(c.next<VciErr>().code, 3);
  c.openUds(7);
  c.send(VciIoc{kVciNoLink, kVciIocReadVersion, 0, 0});
  EXPECT_EQ(c.next<VciIor>().value1, kVciIorFailed);
}

TEST_F(VciSimulatorTest, CancelDropsThePendingAnswer) {
  Client c(m_sim->port());
  c.openUds(8);
  // A copType 0x05 request with no data and no receive cycles, whose answer is held back long
  // enough for the cancel to arrive first.
  auto delay = Client::request(8, 0x90, {}, 0);
  delay.copType = 0x05;
  delay.time = 100000;  // 10 s
  c.send(delay);
  c.send(VciIoc{8, kVciIocCancelCop, 0x90, 0});
  // The cancel is answered with its own IoCtl code, and the pending answer never arrives, as
  // quiet() and the log's "1 answers dropped" show.
  EXPECT_EQ(c.next<VciIor>().code, kVciIocCancelCop);
  EXPECT_TRUE(c.quiet());
  EXPECT_TRUE(m_sim->log().contains("cancel hCoP 0x00000090 (1 answers dropped)"));
}

TEST_F(VciSimulatorTest, BadInputFromTheHost) {
  Client c(m_sim->port());
  // Neither malformed payload ends the connection; both are only logged, and the read serial
  // below, 1234567 without a serial rule, is still answered.
  c.sendRaw({0x04, 0x00});        // truncated
  c.sendRaw({0x42, 0x00, 0x00});  // unknown type
  c.send(VciIoc{kVciNoLink, kVciIocReadSerial, 0, 0});
  EXPECT_EQ(c.next<VciIor>().value1, 1234567u);  // still answering
  EXPECT_TRUE(m_sim->log().contains("RX malformed VCI_CMD_ERR (truncated, 2 bytes): 04 00"));
  EXPECT_TRUE(m_sim->log().contains("RX malformed unknown (wrong type, 3 bytes)"));
}

TEST_F(VciSimulatorTest, OversizedLengthFromTheHostEndsTheConnection) {
  const int fd = connectPlain(m_sim->port());
  ASSERT_GE(fd, 0);
  // The length bytes FF FF FF FF announce a frame above the simulator's maximum. It closes without
  // answering, so readLine sees end of stream.
  const std::uint8_t header[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x06};
  ASSERT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), 5);
  EXPECT_EQ(readLine(fd), "");  // end of stream, nothing answered
  ::close(fd);
  EXPECT_TRUE(m_sim->log().contains("above the maximum, connection closed"));
}

TEST_F(VciSimulatorTest, ControlSocketTakesScenarioLines) {
  // Control port 0 in SetUp was replaced by a real ephemeral port once the simulator started.
  ASSERT_NE(m_sim->controlPort(), 0u);
  const int fd = connectPlain(m_sim->controlPort());
  ASSERT_GE(fd, 0);
  const std::string lines = "firmware 0x01020304\nbogus\n";
  ASSERT_EQ(::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
  EXPECT_EQ(readLine(fd), "OK");
  EXPECT_EQ(readLine(fd), "ERR line 1: unknown statement 'bogus'");
  ::close(fd);
  Client c(m_sim->port());
  c.send(VciIoc{kVciNoLink, kVciIocReadVersion, 0, 0});
  EXPECT_EQ(c.next<VciIor>().value1, 0x01020304u);
}

// The program itself: started with an ephemeral port, it reports the port on
// its first output line, answers, and ends on SIGTERM.
TEST(VciSimProgram, RunsAsAProcess) {
  const char* buildDir = std::getenv("KR7_BUILD_DIR");
  // The test skips rather than fails when the program location is not configured or the program is
  // not built.
  if (buildDir == nullptr) GTEST_SKIP() << "KR7_BUILD_DIR not set";
  const std::string program = std::string(buildDir) + "/tools/vcisim/vcisim";
  if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " not built";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes into the pipe's write end, and the child does not keep the read end.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // Port 0 makes the program pick an ephemeral port, and the firmware value is read back below as
  // value1.
  const char* argv[] = {program.c_str(), "--port", "0", "--quiet", "--firmware", "0x03050801", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  const std::string line = readLine(out[0]);
  ::close(out[0]);
  unsigned port = 0;
  // Expects a first line of the form "vcisim port N"; with no port parsed, the client step is
  // skipped and the process is still stopped.
  EXPECT_EQ(std::sscanf(line.c_str(), "vcisim port %u", &port), 1) << line;
  if (port != 0) {
    Client c(port);
    c.send(VciIoc{kVciNoLink, kVciIocReadVersion, 0, 0});
    EXPECT_EQ(c.next<VciIor>().value1, 0x03050801u);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // SIGTERM must end the program with exit status 0, not by the signal itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(VciSimScenario, BadLinesAreRefused) {
  const char* bad[] = {
      "firmware",
      "firmware x",
      "serial -1",
      "respond 22 F1",
      "respond : 62",
      "on req",
      "on bogus do close",
      "on req do bogus",
      "on req do error",
      "on req do close 5",
      "on ioc x do silence",
      "on connect 1 do close",
      "on req do error 1 times",
      "frobnicate",
  };
  // Each bad line must fail and leave a non-empty error message.
  for (const char* line : bad) {
    CSimScenario s;
    std::string error;
    EXPECT_FALSE(s.applyLine(line, error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
  CSimScenario s;
  std::string error;
  // Comment lines, empty lines and CRLF endings are accepted alongside statements.
  EXPECT_TRUE(s.applyText("# comment\r\n\nfirmware 0x03050800 0x36011000\r\non ioc 133 do delay 10 times 2\n", error))
      << error;
  EXPECT_FALSE(s.applyText("serial 1\nnonsense\n", error));
  // Errors name the line's position in the text, here the second line.
  EXPECT_EQ(error, "line 2: unknown statement 'nonsense'");
}

// The sample scenarios shipped with the simulator all load.
TEST(VciSimScenario, SampleFilesLoad) {
  const char* sourceDir = std::getenv("KR7_SOURCE_DIR");
  if (sourceDir == nullptr) GTEST_SKIP() << "KR7_SOURCE_DIR not set";
  const std::string dir = std::string(sourceDir) + "/tools/vcisim/scenarios/";
  // Every listed sample file must load without error.
  for (const char* name : {"old-firmware.txt", "rx-timeout.txt", "silent-after-connect.txt", "connection-drop.txt",
                           "queue-full.txt", "vin.txt"}) {
    CSimScenario s;
    std::string error;
    EXPECT_TRUE(s.loadFile(dir + name, error)) << name << ": " << error;
  }
}

TEST(VciSimScenario, FaultCounters) {
  CSimScenario s;
  std::string error;
  // Worked through: the first matching event is skipped ("after 1"), the next two match ("times
  // 2"), and later ones find nothing; code 131 never matches or counts.
  ASSERT_TRUE(s.applyLine("on ioc 128 do error 7 times 2 after 1", error)) << error;
  const vcisim::SimEvent ev{vcisim::SimTrigger::Ioc, nullptr, 128};
  const vcisim::SimEvent other{vcisim::SimTrigger::Ioc, nullptr, 131};
  EXPECT_TRUE(s.match(other).empty());
  EXPECT_TRUE(s.match(ev).empty());  // skipped
  EXPECT_EQ(s.match(ev).size(), 1u);
  EXPECT_EQ(s.match(ev).size(), 1u);
  EXPECT_TRUE(s.match(ev).empty());  // used up
}

}  // namespace
}  // namespace kr7
