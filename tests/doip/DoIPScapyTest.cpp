// Independent check of the codec with Debian's python3-scapy DoIP layer:
// scapy parses (and rebuilds byte for byte) what we build, and we parse what
// scapy builds. Skipped when /usr/bin/python3 or scapy is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "pduapi/doip/DoIPMessages.h"
#include "pduapi/doip/wire/DoIPWire.h"

namespace kr7 {
namespace {

namespace PT = doip::PayloadType;
// The same absolute path is used to probe for python and to run the scripts.
constexpr const char* kPython = "/usr/bin/python3";

// Writes two lower-case hex digits per byte, so {0x0E, 0x00} becomes "0e00". buf holds the two
// digits plus the terminator snprintf writes.
std::string toHex(const Bytes& b) {
  std::string s;
  char buf[3];
  for (const auto c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

// Reads two characters at a time. The i + 1 < size bound drops a lone final digit.
Bytes fromHex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Writes its content to a fresh file under /tmp and deletes the file when it goes out of scope.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // literal.
    char name[] = "/tmp/kr7doipscapyXXXXXX";
    const int fd = mkstemp(name);
    m_path = name;
    if (fd >= 0) {
      (void)!write(fd, content.data(), content.size());
      close(fd);
    }
  }
  // unlink removes the file when the object is destroyed.
  ~TempFile() { unlink(m_path.c_str()); }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// Runs a python script with one argument; returns stdout lines "name rest".
bool runPython(const std::string& script, const std::string& arg, std::map<std::string, std::string>* out) {
  // s lives until the function returns, which is after pclose, so the script file exists for the
  // whole run.
  TempFile s(script);
  // -I: isolated from PYTHON* variables and user site folders of the caller,
  // so only the system's scapy package is used.
  const std::string cmd = std::string(kPython) + " -I " + s.path() + " " + arg + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char line[8192];
  std::string all;
  // Each line is stored under its first word, with the rest as the value. A repeated name
  // overwrites the earlier one, and lines without a space only go into all.
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    all += l;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    const auto sp = l.find(' ');
    if (sp != std::string::npos) (*out)[l.substr(0, sp)] = l.substr(sp + 1);
  }
  // pclose gives the command's exit status. Anything but 0 fails the test, together with
  // everything python printed.
  const int rc = pclose(p);
  if (rc != 0) ADD_FAILURE() << all;
  return rc == 0;
}

bool scapyAvailable() {
  // Importing scapy takes seconds; ask once.
  static const bool available = [] {
    if (access(kPython, X_OK) != 0) return false;
    // The import must succeed with -I as well, so the probe checks the same environment the
    // scripts will run in. Its output is thrown away; only the exit status counts.
    const std::string cmd = std::string(kPython) + " -I -c 'import scapy.contrib.automotive.doip' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }();
  return available;
}

// Prints, for every "name hex" line of the input file, the fields scapy
// dissects, whether scapy rebuilds the same bytes, and the inner payload.
const char* kParseScript = R"PY(
import sys
from scapy.contrib.automotive.doip import DoIP
for line in open(sys.argv[1]):
    name, h = line.split()
    raw = bytes.fromhex(h)
    p = DoIP(raw)
    fields = []
    for k, v in sorted(p.fields.items()):
        fields.append("%s=%s" % (k, v.hex() if isinstance(v, bytes) else v))
    fields.append("same=%d" % (bytes(p) == raw))
    fields.append("inner=%s" % bytes(p.payload).hex())
    print(name, " ".join(fields))
)PY";

// Builds frames with scapy and prints "name hex".
const char* kBuildScript = R"PY(
import sys
from scapy.contrib.automotive.doip import DoIP
from scapy.packet import Raw
vin = b"KR7SCAPYVIN000042"
frames = {
  "nack": DoIP(payload_type=0, nack=2),
  "announce": DoIP(payload_type=4, vin=vin, logical_address=0x1010, eid=b"\x00\x11\x22\x33\x44\x55",
                   gid=b"\x66\x77\x88\x99\xaa\xbb", further_action=0x10, vin_gid_status=0),
  "routing_resp": DoIP(payload_type=6, logical_address_tester=0x0e00, logical_address_doip_entity=0x1010,
                       routing_activation_response=0x11),
  "alive_req": DoIP(payload_type=7),
  "status": DoIP(payload_type=0x4002, node_type=1, max_open_sockets=8, cur_open_sockets=1, max_data_size=0xfff),
  "power": DoIP(payload_type=0x4004, diagnostic_power_mode=1),
  "diag": DoIP(payload_type=0x8001, source_address=0x1001, target_address=0x0e00) / Raw(b"\x62\xf1\x90AB"),
  "ack": DoIP(payload_type=0x8002, source_address=0x1001, target_address=0x0e00, ack_code=0, previous_msg=b"\x22\xf1\x90"),
  "dnack": DoIP(payload_type=0x8003, source_address=0x1001, target_address=0x0e00, nack_code=6),
  "vid_vin": DoIP(payload_type=3, vin=vin),
  "vid_eid": DoIP(payload_type=2, eid=b"\x00\x11\x22\x33\x44\x55"),
  "routing_req": DoIP(payload_type=5, source_address=0x0e00, activation_type=0xe0, reserved_oem=b"\x00\x00\x00\x00"),
  "alive_resp": DoIP(payload_type=8, source_address=0x0e00),
}
for name, p in frames.items():
    print(name, bytes(p).hex())
)PY";

class DoIPScapyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing scapy skips the test instead of failing it.
    if (!scapyAvailable()) GTEST_SKIP() << "python3-scapy not installed (scripts/deps.sh installs it)";
  }
};

TEST_F(DoIPScapyTest, ScapyParsesWhatWeBuild) {
  doip::VehicleAnnouncement ann;
  // The 17 VIN characters are copied without a terminator, filling the array exactly.
  std::memcpy(ann.vin.data(), "WVWZZZ1JZXW000001", 17);
  ann.logicalAddress = 0x1010;
  ann.eid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  ann.gid = {0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};
  ann.furtherAction = 0x10;
  ann.syncStatus = 0;
  // The scapy checks below expect source_address=3584 (0x0E00) and activation_type=1, so the
  // arguments are the tester address and the activation type.
  CRoutingTxMsg routing(0x0E00, 0x01);
  routing.setProtocolVersion(2);
  CVehicleIDTxMsg byVin;
  VehicleIdRequestInput in;
  in.preselectionMode = 1;
  in.preselectionValue = "WVWZZZ1JZXW000001";
  // The request selects by VIN (mode 1). The scapy line expects protocol_version=1 with inverse
  // 254, so the second argument becomes the header version. setup returns 0 on success.
  ASSERT_EQ(byVin.setup(in, 1), 0u);
  CAliveCheckTxMsg alive(0x0E00);
  alive.setProtocolVersion(2);
  // scapy expects source 3584 and target 4097, so the arguments are tester source, ECU target and
  // the user data.
  CDiagnosticTxMsg diag(0x0E00, 0x1001, {0x22, 0xF1, 0x90});
  diag.setProtocolVersion(2);

  // For each message type one frame is built here by our own encoders or Tx classes and named as
  // in the scapy expectations below.
  const std::map<std::string, Bytes> frames = {
      {"nack", doip::encodeGenericNack(2, {4})},
      {"vid_vin", byVin.Serialize()},
      {"announce", doip::encodeVehicleAnnouncement(2, ann)},
      {"routing_req", routing.Serialize()},
      {"routing_resp", doip::encodeRoutingActivationResponse(2, {0x0E00, 0x1010, 0x10, 0, 0u})},
      {"alive_resp", alive.Serialize()},
      {"status", doip::encodeEntityStatusResponse(2, {1, 4, 2, 4096u})},
      {"status_req", doip::encodeEntityStatusRequest(2)},
      {"power", doip::encodePowerModeResponse(2, {1})},
      {"diag", diag.Serialize()},
      {"ack", doip::encodeDiagnosticAck(2, PT::DiagnosticAck, {0x1001, 0x0E00, 0, {0x22, 0xF1, 0x90}})},
      {"dnack", doip::encodeDiagnosticAck(2, PT::DiagnosticNack, {0x1001, 0x0E00, 3, {}})},
  };
  std::string input;
  // One "name hex" line per frame, which is what the parse script splits on.
  for (const auto& [name, bytes] : frames) input += name + " " + toHex(bytes) + "\n";
  TempFile in2(input);
  std::map<std::string, std::string> out;
  ASSERT_TRUE(runPython(kParseScript, in2.path(), &out));

  // scapy prints integers in decimal and bytes as hex. For example 0x1010 appears as 4112, and the
  // announcement length is 17 VIN + 2 address + 6 EID + 6 GID + 2 status bytes = 33.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"nack", {"payload_type=0", "nack=4"}},
      {"vid_vin",
       {"protocol_version=1", "inverse_version=254", "payload_type=3",
        "vin=" + toHex(Bytes(in.preselectionValue->begin(), in.preselectionValue->end()))}},
      {"announce",
       {"payload_length=33", "logical_address=4112", "eid=001122334455", "gid=66778899aabb", "further_action=16",
        "vin_gid_status=0"}},
      {"routing_req",
       {"payload_length=11", "source_address=3584", "activation_type=1", "reserved_iso=0", "reserved_oem=00000000"}},
      {"routing_resp",
       {"logical_address_tester=3584", "logical_address_doip_entity=4112", "routing_activation_response=16"}},
      {"alive_resp", {"payload_type=8", "source_address=3584"}},
      {"status", {"node_type=1", "max_open_sockets=4", "cur_open_sockets=2", "max_data_size=4096"}},
      {"status_req", {"payload_type=16385", "payload_length=0"}},
      {"power", {"diagnostic_power_mode=1"}},
      {"diag", {"source_address=3584", "target_address=4097", "inner=22f190"}},
      {"ack", {"payload_type=32770", "ack_code=0", "previous_msg=22f190"}},
      {"dnack", {"payload_type=32771", "nack_code=3"}},
  };
  for (const auto& [name, fields] : expected) {
    ASSERT_TRUE(out.count(name)) << name;
    // Padding with spaces makes each find match whole fields only, so "nack=4" cannot match inside
    // "nack=40".
    const std::string line = " " + out[name] + " ";
    // same=1 means scapy rebuilt exactly our bytes from its own dissection, so no field was lost
    // or guessed.
    EXPECT_NE(line.find(" same=1 "), std::string::npos) << name << ": " << line;
    for (const auto& f : fields)
      EXPECT_NE(line.find(" " + f + " "), std::string::npos) << name << " lacks " << f << ": " << line;
  }
}

TEST_F(DoIPScapyTest, WeParseWhatScapyBuilds) {
  std::map<std::string, std::string> out;
  ASSERT_TRUE(runPython(kBuildScript, "", &out));
  // A missing name records a failure, and out[name] then inserts an empty string, so the frame is
  // empty.
  auto frame = [&](const char* name) {
    EXPECT_TRUE(out.count(name)) << name;
    return fromHex(out[name]);
  };
  // Every scapy frame must parse as complete and produce a message object before the casts below
  // use it.
  auto parsed = [&](const char* name) {
    const Bytes b = frame(name);
    ParsedFrame p = ParseDoIPFrame(b);
    EXPECT_EQ(p.result, doip::FrameResult::Complete) << name;
    EXPECT_TRUE(p.message) << name;
    return p.message;
  };

  // The casts pick the concrete message class that the parser creates for each payload type.
  EXPECT_EQ(static_cast<CDoIPHeaderNACKRxMsg&>(*parsed("nack")).getNackCode(), 2);
  const auto ann = std::static_pointer_cast<CAnnounceRxMsg>(parsed("announce"));
  EXPECT_EQ(ann->getVINText(), "KR7SCAPYVIN000042");
  EXPECT_EQ(ann->getLogicalAddressText(), "0x1010");
  EXPECT_EQ(ann->getEIDText(), "00:11:22:33:44:55");
  EXPECT_EQ(ann->getGIDText(), "66:77:88:99:AA:BB");
  EXPECT_EQ(ann->announcement().furtherAction, 0x10);
  const auto routing = parsed("routing_resp");  // the response below refers into it
  const auto& rr = static_cast<CRoutingRxMsg&>(*routing).response();
  EXPECT_EQ(rr.testerAddress, 0x0E00);
  EXPECT_EQ(rr.entityAddress, 0x1010);
  EXPECT_EQ(rr.code, 0x11);
  EXPECT_EQ(parsed("alive_req")->GetPayloadType(), PT::AliveCheckRequest);
  // getValues fills node type, maximum sockets, open sockets and maximum data size in that order,
  // matching scapy's 1, 8, 1, 0xfff.
  std::uint32_t status[4];
  static_cast<CEntityStatusData&>(*parsed("status")).getValues(status);
  EXPECT_EQ(status[0], 1u);
  EXPECT_EQ(status[1], 8u);
  EXPECT_EQ(status[2], 1u);
  EXPECT_EQ(status[3], 0xFFFu);
  // Payload type 0x4004 parses into CMirrorModeAckRxMsg, whose getAckCode returns the power mode
  // byte scapy set to 1.
  EXPECT_EQ(static_cast<CMirrorModeAckRxMsg&>(*parsed("power")).getAckCode(), 1);
  const auto diag = parsed("diag");
  const auto& d = static_cast<CDiagnosticRxMsg&>(*diag);
  EXPECT_EQ(d.getSourceAddress(), 0x1001);
  EXPECT_EQ(d.getTargetAddress(), 0x0E00);
  // The user data is everything after the two addresses, including scapy's Raw bytes "AB".
  EXPECT_EQ(d.getUserData(), (Bytes{0x62, 0xF1, 0x90, 'A', 'B'}));
  const auto ack = parsed("ack");
  const auto& a = static_cast<CDiagnosticACKRxMsg&>(*ack);
  EXPECT_EQ(a.getCode(), 0);
  EXPECT_EQ(a.getPreviousData(), (Bytes{0x22, 0xF1, 0x90}));
  EXPECT_EQ(static_cast<CDiagnosticACKRxMsg&>(*parsed("dnack")).getCode(), 6);

  // Requests, as an entity (the simulator) reads them.
  const Bytes vin = frame("vid_vin");
  // subspan(8) skips the generic header (version, inverse, 2-byte type, 4-byte length), so the
  // decoder sees only the payload.
  auto vreq = doip::decodeVehicleIdRequest(PT::VehicleIdRequestVin, doip::ByteView(vin).subspan(8));
  ASSERT_TRUE(vreq);
  EXPECT_EQ(doip::vinToText(vreq->vin), "KR7SCAPYVIN000042");
  const Bytes eid = frame("vid_eid");
  auto ereq = doip::decodeVehicleIdRequest(PT::VehicleIdRequestEid, doip::ByteView(eid).subspan(8));
  ASSERT_TRUE(ereq);
  EXPECT_EQ(doip::eidToText(ereq->eid), "00:11:22:33:44:55");
  const Bytes ra = frame("routing_req");
  // ra[0] is the header's protocol version byte, handed to the decoder next to the payload.
  auto rreq = doip::decodeRoutingActivationRequest(ra[0], doip::ByteView(ra).subspan(8));
  ASSERT_TRUE(rreq);
  EXPECT_EQ(rreq->sourceAddress, 0x0E00);
  EXPECT_EQ(rreq->activationType, 0xE0);
  const Bytes ar = frame("alive_resp");
  auto areq = doip::decodeAliveCheckResponse(doip::ByteView(ar).subspan(8));
  ASSERT_TRUE(areq);
  EXPECT_EQ(areq->sourceAddress, 0x0E00);
}

}  // namespace
}  // namespace kr7
