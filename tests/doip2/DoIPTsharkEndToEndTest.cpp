// Independent check of a UDS request through the exports: tshark captures the
// loopback traffic of the simulator's own address and port while
// PDUStartComPrimitive(SENDRECV 22 F1 90) runs, then decodes the capture with
// its DoIP and UDS dissectors. The routing activation, the request from the
// tester to the ECU and the positive answer back must be seen with the right
// payload types, addresses, service and data identifier.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DoipRig.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempRoot.h"

namespace kr7::test {
namespace {

constexpr const char* kTshark = "/usr/bin/tshark";
// A loopback address of this test only, so the capture sees nothing else.
constexpr const char* kEntityAddress = "127.13.40.1";

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs tshark (no shell) with its output in a file; returns its output
// without the notice it writes when run as root, and its exit status.
std::string tshark(const std::vector<std::string>& args, const std::filesystem::path& outFile, int* status = nullptr) {
  std::vector<std::string> argv{kTshark};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p = startProgram(argv, outFile.string());
  const int st = p.wait(60000);
  if (status) *status = st;
  std::istringstream lines(readFile(outFile));
  std::string out;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.rfind("Running as user", 0) != 0) out += line + "\n";
  return out;
}

// One decoded DoIP message of the capture: the columns asked for below.
using Row = std::vector<std::string>;
const std::vector<std::string> kColumns{
    "doip.type", "doip.source_address", "doip.target_address",     "doip.tester_logical_address", "doip.response_code",
    "uds.sid",   "uds.reply",           "uds.rdbi.data_identifier"};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (const char ch : s) {
    if (ch == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  out.push_back(cur);
  return out;
}

// tshark -T fields output: one line per packet, one tab-separated column per
// field, several messages of one packet separated by commas in each column.
// Only packets with one DoIP message are taken apart into rows.
std::vector<Row> parseRows(const std::string& text) {
  std::vector<Row> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Row cols = split(line, '\t');
    if (cols.size() != kColumns.size() || cols[0].empty() || cols[0].find(',') != std::string::npos) continue;
    rows.push_back(std::move(cols));
  }
  return rows;
}

// Opens and closes a TCP connection to the address and port.
void knock(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address, &sa.sin_addr);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::close(fd);
}

TEST(DoIPTsharkEndToEnd, ReadDataByIdentifierDecodesWithTheRightServiceAndAddresses) {
  if (getuid() != 0) GTEST_SKIP() << "capturing needs root";
  if (access(kTshark, X_OK) != 0) GTEST_SKIP() << "tshark not installed (scripts/deps.sh installs it)";
  TempRoot root;
  DoipRig rig;
  rig.entity.address = kEntityAddress;
  doipsim::EcuConfig ecu;
  ecu.address = kEcu1;
  const std::string vin = kVin;
  ecu.dids[0xF190] = Bytes(vin.begin(), vin.end());
  rig.entity.ecus = {ecu};
  std::string error;
  ASSERT_TRUE(rig.start(root.base() / "work", "WARNING", &error)) << error;
  const std::string port = std::to_string(rig.sim.tcpPort("gw"));

  const std::filesystem::path capture = root.base() / "doip.pcapng";
  const std::filesystem::path captureLog = root.base() / "capture.log";
  ChildProcess capturing =
      startProgram({kTshark, "-i", "lo", "-f", std::string("host ") + kEntityAddress + " and tcp port " + port, "-w",
                    capture.string()},
                   captureLog.string());
  ASSERT_TRUE(capturing.running());
  // Some machines do not let tshark capture (no raw sockets, no packet ring):
  // that is the machine's limit, not a fault of the exchange.
  auto captureEnded = [&] { return capturing.wait(0) != -2; };
  const bool started = eventually(
      [&] { return captureEnded() || readFile(captureLog).find("Capturing on") != std::string::npos; }, 20000);
  if (!started || captureEnded()) GTEST_SKIP() << "tshark cannot capture on lo here:\n" << readFile(captureLog);
  // The capture runs some time after tshark says so: knock at the simulator's
  // port until a knock shows up in the file.
  const std::vector<std::string> read{"-r", capture.string(), "-d", "tcp.port==" + port + ",doip"};
  auto countOf = [&](const std::string& filter) {
    std::vector<std::string> args = read;
    args.insert(args.end(), {"-Y", filter, "-T", "fields", "-e", "frame.number"});
    const std::string out = tshark(args, root.base() / "count.txt");
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  };
  const bool knocked = eventually(
      [&] {
        knock(kEntityAddress, rig.sim.tcpPort("gw"));
        return captureEnded() || countOf("tcp.flags.syn == 1 && tcp.flags.ack == 0") > 0;
      },
      30000);
  if (!knocked || captureEnded()) GTEST_SKIP() << "tshark captured nothing on lo here:\n" << readFile(captureLog);

  const UNUM32 hCll = rig.createLink({}, {{1, kEcu1}});
  ASSERT_NE(hCll, PDU_HANDLE_UNDEF);
  ASSERT_EQ(PDUConnect(rig.hMod, hCll), PDU_STATUS_NOERROR);
  UNUM32 hCoP = 0;
  ASSERT_EQ(rig.start(hCll, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &hCoP), PDU_STATUS_NOERROR);
  const auto events = rig.waitEnd(hCll, hCoP);
  ASSERT_TRUE(DoipRig::finished(events, hCoP));
  ASSERT_EQ(DoipRig::results(events).size(), 1u);
  EXPECT_EQ(PDUDisconnect(rig.hMod, hCll), PDU_STATUS_NOERROR);

  // The capture has the whole exchange once both diagnostic messages are in
  // it (a count of connection ends could be met by late ends of the knocks).
  eventually([&] { return countOf("doip.type == 0x8001") >= 2; }, 20000);
  EXPECT_EQ(capturing.stop(), 0) << readFile(captureLog);

  std::vector<std::string> args = read;
  args.insert(args.end(), {"-Y", "doip", "-T", "fields"});
  for (const std::string& c : kColumns) args.insert(args.end(), {"-e", c});
  int status = -1;
  const std::string decoded = tshark(args, root.base() / "fields.txt", &status);
  EXPECT_EQ(status, 0) << decoded;
  const std::vector<Row> rows = parseRows(decoded);
  auto has = [&](const Row& want) { return std::find(rows.begin(), rows.end(), want) != rows.end(); };
  //                 type      source    target    tester    code    sid     reply   DID
  // Routing activation of the tester address, accepted by the entity (0x10).
  EXPECT_TRUE(has({"0x0005", "0x0e00", "", "", "", "", "", ""})) << decoded;
  EXPECT_TRUE(has({"0x0006", "0x1000", "", "0x0e00", "0x10", "", "", ""})) << decoded;
  // ReadDataByIdentifier F190 from the tester to the ECU, acknowledged ...
  EXPECT_TRUE(has({"0x8001", "0x0e00", "0x1001", "", "", "0x22", "0x00", "0xf190"})) << decoded;
  EXPECT_TRUE(has({"0x8002", "0x1001", "0x0e00", "", "", "", "", ""})) << decoded;
  // ... and its positive answer (0x62: service 0x22 with the reply flag) from the ECU to the tester.
  EXPECT_TRUE(has({"0x8001", "0x1001", "0x0e00", "", "", "0x22", "0x01", "0xf190"})) << decoded;
  std::filesystem::remove(capture);
}

}  // namespace
}  // namespace kr7::test
