// The socket trace: the file's blocks and records byte by byte, file
// numbering, rights and limits, and a whole DoIP session traced through the
// real sockets, read back by capinfos and tshark (its data records decoded as
// DoIP and UDS through a user link type).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CSocketTrace.h"
#include "pduapi/core/CTraceFile.h"
#include "pduapi/doip/CDoIPSocket.h"
#include "pduapi/doip/CUDPSocketHandler.h"
#include "tests/doiptrace/DiagnosticSession.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Tshark.h"
#include "tools/doipsim/DoipSimulator.h"

namespace kr7 {
namespace {

using socket_trace::CSocketTrace;
using socket_trace::TraceConfig;

std::vector<std::uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

struct Block {
  std::uint32_t type;
  std::vector<std::uint8_t> body;  // between the two lengths
};

// Splits a pcapng file into its blocks; fails the test on a broken frame.
std::vector<Block> blocks(const std::vector<std::uint8_t>& file) {
  std::vector<Block> out;
  std::size_t at = 0;
  while (at + 12 <= file.size()) {
    const std::uint32_t type = le32(file, at);
    const std::uint32_t total = le32(file, at + 4);
    EXPECT_EQ(total % 4, 0u);
    EXPECT_LE(at + total, file.size());
    if (total < 12 || at + total > file.size()) break;
    EXPECT_EQ(le32(file, at + total - 4), total);
    out.push_back({type, std::vector<std::uint8_t>(file.begin() + static_cast<long>(at) + 8,
                                                   file.begin() + static_cast<long>(at + total) - 4)});
    at += total;
  }
  EXPECT_EQ(at, file.size());
  return out;
}

// The record inside an enhanced packet block.
std::vector<std::uint8_t> record(const Block& b) {
  const std::uint32_t captured = le32(b.body, 12);
  return {b.body.begin() + 20, b.body.begin() + 20 + captured};
}

class SocketTraceTest : public ::testing::Test {
 protected:
  std::string tracePath() const { return (m_root.base() / "trace" / "socket.pcapng").string(); }
  std::string fileNumber(int n) const { return CTraceFile::numberedName(tracePath(), n); }
  TraceConfig config(std::int64_t maxSize = 0, int maxNum = 10) const {
    return TraceConfig{true, maxSize, maxNum, tracePath()};
  }
  test::TempRoot m_root;
};

TEST_F(SocketTraceTest, FreshFileStartsWithSectionAndTwoInterfaces) {
  {
    CSocketTrace trace(config());
    trace.socketCreated(7, socket_trace::SocketKind::Tcp);
    trace.flush();
  }
  const auto file = readAll(fileNumber(1));
  const auto b = blocks(file);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].type, 0x0A0D0D0Au);
  EXPECT_EQ(le32(b[0].body, 0), 0x1A2B3C4Du);
  const std::string shb(b[0].body.begin(), b[0].body.end());
  EXPECT_NE(shb.find("D-PDU-API / OS-less"), std::string::npos);
  EXPECT_NE(shb.find("D-PDU-API / Socket Trace"), std::string::npos);
  EXPECT_NE(shb.find("Internal"), std::string::npos);
  EXPECT_EQ(b[1].type, 1u);
  EXPECT_EQ(le32(b[1].body, 0) & 0xFFFF, 147u);
  EXPECT_EQ(b[2].type, 1u);
  EXPECT_EQ(le32(b[2].body, 0) & 0xFFFF, 148u);
  ASSERT_EQ(b[3].type, 6u);
  EXPECT_EQ(le32(b[3].body, 0), 1u);  // call records on interface 1
  const auto r = record(b[3]);
  // header length 6, kind 0, three fields: new socket 7, zero, kind TCP.
  const std::vector<std::uint8_t> expected{0, 6, 0, 0, 0, 3, 0, 4, 0, 0, 0, 0, 0, 7,
                                           0, 4, 0, 2, 0, 0, 0, 0, 0, 2, 0, 3, 0, 0};
  EXPECT_EQ(r, expected);
  struct stat st {};
  ASSERT_EQ(::stat(fileNumber(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(SocketTraceTest, SendOfHundredBytesIsARecordOf112InABlockOf144) {
  std::vector<std::uint8_t> data(100, 0xA5);
  {
    CSocketTrace trace(config());
    trace.sendPassed(9, data.data(), data.size(), 100);
    trace.recvPassed(9, data.data(), data.size(), 0);  // EOF: a call record, no data
    trace.flush();
  }
  const auto b = blocks(readAll(fileNumber(1)));
  ASSERT_EQ(b.size(), 3u + 3u);
  EXPECT_EQ(le32(b[4].body, 0), 0u);       // data on interface 0
  EXPECT_EQ(b[4].body.size() + 12, 144u);  // whole block
  const auto r = record(b[4]);
  ASSERT_EQ(r.size(), 112u);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 12);
  EXPECT_EQ(r[3], 0);  // sent
  EXPECT_EQ(r[7], 9);  // socket
  EXPECT_EQ(r[11], 100);
  EXPECT_EQ(le32(b[5].body, 0), 1u);  // the recv call, and no data record after it
  const auto call = record(b[5]);
  EXPECT_EQ(call[3], 4);  // kind recv
}

TEST_F(SocketTraceTest, NewFilesNeverTruncateEarlierOnesAndAtMostMaxNumStay) {
  std::filesystem::create_directories(std::filesystem::path(tracePath()).parent_path());
  std::ofstream(fileNumber(1)) << "earlier";
  {
    CSocketTrace trace(config(0, 3));
    trace.socketCreated(1, socket_trace::SocketKind::Udp);
    trace.flush();
  }
  std::ifstream moved(fileNumber(2));
  std::string earlier;
  moved >> earlier;
  EXPECT_EQ(earlier, "earlier");
  std::vector<std::uint8_t> data(4000, 1);
  {
    // 512k is below the minimum and still used: the files switch past it.
    CSocketTrace trace(config(512 * 1024, 3));
    for (int i = 0; i < 600; ++i) trace.sendPassed(3, data.data(), data.size(), 4000);
    trace.flush();
  }
  EXPECT_TRUE(std::filesystem::exists(fileNumber(1)));
  EXPECT_TRUE(std::filesystem::exists(fileNumber(3)));
  EXPECT_FALSE(std::filesystem::exists(fileNumber(4)));
  EXPECT_LT(std::filesystem::file_size(fileNumber(2)), 512u * 1024 + 8000);
  EXPECT_GT(std::filesystem::file_size(fileNumber(2)), 512u * 1024);
}

TEST_F(SocketTraceTest, OffWritesNothing) {
  {
    CSocketTrace trace(TraceConfig{false, 0, 10, tracePath()});
    trace.socketCreated(1, socket_trace::SocketKind::Tcp);
    trace.flush();
  }
  EXPECT_FALSE(std::filesystem::exists(fileNumber(1)));
}

TEST_F(SocketTraceTest, OverlongAddressIsDropped) {
  {
    CSocketTrace trace(config());
    trace.connectPassed(4, std::string(130, 'a'), 13400, 0);
    trace.connectPassed(4, "127.0.0.1", 13400, 0);
    trace.flush();
  }
  const auto b = blocks(readAll(fileNumber(1)));
  ASSERT_EQ(b.size(), 4u);
  const auto r = record(b[3]);
  const std::string text(r.end() - 15, r.end());
  EXPECT_EQ(text, "127.0.0.1:13400");
}

// A whole session through the library's own sockets, with the process-wide
// trace switched on by the configuration file.
TEST_F(SocketTraceTest, DoIPSessionReadsBackWithCapinfosAndTshark) {
  const std::filesystem::path ini = m_root.base() / "PDUAPI.INI";
  std::ofstream(ini) << "[Logging]\r\nSocketTrace=on\r\nSocketTraceMaxSize=0\r\n";
  CIniFile::get().usePath(ini.string());
  CSocketTrace::get().reloadConfiguration();
  const std::string path = CIniFile::get().socketTracePath();
  ASSERT_FALSE(path.empty());

  doipsim::DoipSimulator sim;
  ASSERT_EQ(sim.command("entity name=gw address=127.0.0.1 tcp=0 udp=0 la=0x1000 vin=KR7SIMVIN00000042"), "ok");
  ASSERT_EQ(sim.command("ecu entity=gw la=0x1001 did.F190=ascii:KR7SIMVIN00000042"), "ok");
  std::string why;
  ASSERT_TRUE(sim.start(&why)) << why;
  const std::uint16_t port = sim.tcpPort("gw");
  test::diagnosticSession(port, {{0x22, 0xF1, 0x90}}, 500000);
  {
    // Vehicle identification over UDP: sendto and recvfrom records.
    UdpHandlerConfig cfg;
    cfg.remotePort = sim.udpPort("gw");
    cfg.announcementPort = 0;
    cfg.startMirrorSocket = false;
    cfg.interfaces = [] {
      UdpInterfaceEntry e;
      e.ifIndex = if_nametoindex("lo");
      e.address = htonl(INADDR_LOOPBACK);
      e.mask = htonl(0xFF000000u);
      e.broadcast = htonl(0x7FFFFFFFu);
      return std::vector<UdpInterfaceEntry>{e};
    };
    CUDPSocketHandler udp(cfg);
    ASSERT_TRUE(udp.start());
    std::atomic<int> found{0};
    udp.setForward([&](const EntityRecord&) { ++found; });
    VehicleIdRequestInput in;
    in.destinations.push_back(doip::IpAddress::v4(127, 0, 0, 1));
    CVehicleIDTxMsg vid;
    ASSERT_EQ(vid.setup(in, 1), 0u);
    ASSERT_EQ(udp.sendVehicleIdRequest(vid), 0u);
    for (int i = 0; i < 300 && found.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(found.load(), 0);
    udp.stop();
  }
  sim.stop();
  CSocketTrace::get().flush();
  const std::string file = CTraceFile::numberedName(path, 1);
  ASSERT_TRUE(std::filesystem::exists(file));
  // Every call kind of the sockets used: socket, bind, recv, send, connect, close, sendto, recvfrom.
  std::set<int> kinds;
  for (const Block& b : blocks(readAll(file)))
    if (b.type == 6 && le32(b.body, 0) == 1) kinds.insert(record(b)[3]);
  EXPECT_EQ(kinds, (std::set<int>{0, 1, 4, 5, 6, 7, 8, 9}));
  // Switch off again for the other tests of this process.
  std::ofstream(ini, std::ios::trunc) << "[Logging]\r\nSocketTrace=off\r\n";
  CIniFile::get().usePath(ini.string());
  CSocketTrace::get().reloadConfiguration();

  if (!test::tsharkAvailable(true)) GTEST_SKIP() << "tshark/capinfos not installed (scripts/deps.sh installs them)";
  const std::string info = test::capinfos(file);
  EXPECT_NE(info.find("rc=0"), std::string::npos) << info;
  EXPECT_NE(info.find("pcapng"), std::string::npos) << info;
  // Data records: a 12-byte header, then DoIP as sent or received; call
  // records are shown as plain data.
  const std::string dlt =
      " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"doip\",\"12\",\"\",\"0\",\"\"'"
      " -o 'uat:user_dlts:\"User 1 (DLT=148)\",\"data\",\"0\",\"\",\"0\",\"\"'";
  EXPECT_EQ(test::tsharkProblems(file, dlt), "");
  EXPECT_EQ(test::runCommand(std::string(test::kTshark) + " -r " + file + dlt +
                             " -z expert -q 2>/dev/null | grep -E 'Warns|Errors'"),
            "");
  for (const char* filter : {"doip.type == 0x0005", "doip.type == 0x0006", "doip.type == 0x8002",
                             "uds.sid == 0x22 && uds.reply == 0 && uds.rdbi.data_identifier == 0xf190",
                             "uds.sid == 0x22 && uds.reply == 1"}) {
    EXPECT_NE(test::tsharkMatches(file, filter, dlt), "") << filter;
  }
}

}  // namespace
}  // namespace kr7
