// Mirror mode, the ComParam proxy and the STmin override through the exports
// against the vehicle simulator: the IOCTL results, mirror data written to
// the mirror trace, datagrams from anyone but the entity dropped, proxy
// items and transmitted ComParams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "pduapi/doip/CDoIPMirrorTrace.h"
#include "tests/support/DoipRig.h"
#include "tests/support/TempRoot.h"

namespace kr7 {
namespace {

using test::DoipRig;
using test::kEcu1;
using test::kEcu2;
using test::TempRoot;

// A port of our own for the mirror data, so parallel runs do not meet.
std::uint16_t mirrorPort() { return static_cast<std::uint16_t>(30000 + (::getpid() % 20000)); }

// Enable input: IPv4 127.0.0.1 in the last four address bytes, the port, source bus 1.
std::vector<UNUM8> enableInput(std::uint16_t port, std::size_t size = 21) {
  // Layout as this helper writes it: byte 0 is the IP version, bytes 1 to 16 are the address with
  // IPv4 in the last four (13 to 16), bytes 17 and 18 are the big-endian port, and byte 20 is the
  // source bus. Byte 19 stays zero.
  std::vector<UNUM8> in(size, 0);
  in[0] = 4;
  in[13] = 127;
  in[16] = 1;
  // The size guards let the same helper build shorter inputs. A 20-byte input still gets its port
  // but no source-bus byte, which is the case the enable IOCTL refuses.
  if (size > 18) {
    in[17] = static_cast<UNUM8>(port >> 8);
    in[18] = static_cast<UNUM8>(port);
  }
  if (size > 20) in[20] = 1;
  return in;
}

// One mirror datagram: header (sequence, base time 1 s) and the records.
doip::Bytes mirrorDatagram(std::uint8_t sequence, const doip::Bytes& records) {
  // Same header shape as the parser tests, but with zero leading bytes. The base time 0x000F4240
  // is the 1,000,000 µs that the trace lines show as 1.000000.
  doip::Bytes d{0x00, 0x00, 0x01, sequence, 0x00, 0x0F, 0x42, 0x40};
  d.push_back(static_cast<std::uint8_t>(records.size() >> 8));
  d.push_back(static_cast<std::uint8_t>(records.size()));
  d.insert(d.end(), records.begin(), records.end());
  return d;
}

// A CAN record: offset 10 us, channel 0, received, extended identifier 0x123.
const doip::Bytes kCanRecord{0x00, 0x0A, 0x00, 0x00, 0x00, 0x80, 0x00, 0x01, 0x23, 0x00, 0x03, 0x01, 0x02, 0x03};

// start() must run after a test has set its entity options, because it starts the rig. It then
// creates one link mapping 1 to kEcu1 and connects it, leaving m_hCll usable for ioctl().
class MirrorModeTest : public ::testing::Test {
 protected:
  void start() {
    doipsim::EcuConfig e1;
    e1.address = kEcu1;
    doipsim::EcuConfig e2;
    e2.address = kEcu2;
    m_rig.entity.ecus = {e1, e2};
    std::string error;
    // The rig runs under the temp root with DEBUG logging, so the log texts asserted below are
    // written. The error text explains a failed start.
    ASSERT_TRUE(m_rig.start(m_root.base() / "work", "DEBUG", &error)) << error;
    m_hCll = m_rig.createLink({}, {{1, kEcu1}});
    ASSERT_NE(m_hCll, PDU_HANDLE_UNDEF);
    ASSERT_EQ(PDUConnect(m_rig.hMod, m_hCll), PDU_STATUS_NOERROR);
  }
  void TearDown() override {
    // On failure, dumps up to 20000 characters of the rig log so the cause is visible without the
    // temp directory.
    if (HasFailure()) std::cerr << m_rig.log().substr(0, 20000);
  }

  // A null vector sends no input item at all rather than an empty one, which is how the disable
  // IOCTL is normally called.
  T_PDU_ERROR ioctl(UNUM32 id, std::vector<UNUM8>* bytes, PDU_DATA_ITEM** out) {
    PDU_IO_BYTEARRAY_DATA array{bytes ? static_cast<UNUM32>(bytes->size()) : 0, bytes ? bytes->data() : nullptr};
    PDU_DATA_ITEM in{PDU_IT_IO_BYTEARRAY, &array};
    return PDUIoCtl(m_rig.hMod, m_hCll, id, bytes ? &in : nullptr, out);
  }
  // Reads the UNUM32 result and destroys the item. The 0xFFFFFFFF returned for a null item cannot
  // match the 0 or 3 the tests expect.
  static UNUM32 value(PDU_DATA_ITEM* out) {
    EXPECT_NE(out, nullptr);
    if (out == nullptr) return 0xFFFFFFFFu;
    const UNUM32 v = *static_cast<UNUM32*>(out->pData);
    PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(out));
    return v;
  }
  std::string mirrorTrace() {
    // Flushes first because trace lines are buffered; reading the file before the flush could miss
    // the newest records.
    m_rig.doip().mirrorTrace().flush();
    std::ifstream in(m_rig.dir / "log" / "pdu_DoIPMirror.asc");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  TempRoot m_root;
  DoipRig m_rig;
  UNUM32 m_hCll = PDU_HANDLE_UNDEF;
};

TEST_F(MirrorModeTest, MirrorDataFromTheEntityReachTheTraceOthersAreDropped) {
  start();
  const std::uint16_t port = mirrorPort();
  auto input = enableInput(port);
  PDU_DATA_ITEM* out = nullptr;
  ASSERT_EQ(ioctl(PDU_IOCTL_ENABLE_MIRRORMODE, &input, &out), PDU_STATUS_NOERROR);
  EXPECT_EQ(value(out), 0u);
  // Enabling is confirmed on the simulator side too, and exactly one MirrorModeEnable request went
  // out.
  ASSERT_TRUE(m_rig.sim.mirrorEnabled("gw"));
  EXPECT_EQ(m_rig.sim.count("gw", doip::PayloadType::MirrorModeEnable), 1u);

  CDoIPMirrorTrace& trace = m_rig.doip().mirrorTrace();
  // A datagram from another port of the entity's address is not taken.
  ASSERT_TRUE(m_rig.sim.sendMirrorData("gw", mirrorDatagram(1, kCanRecord), true));
  // Delivery is asynchronous, so the counter is polled. The foreign datagram, from another port of
  // the entity's address, adds no records.
  ASSERT_TRUE(test::eventually([&] { return trace.droppedForeign() == 1; }));
  EXPECT_EQ(trace.recordsTaken(), 0u);
  ASSERT_TRUE(m_rig.sim.sendMirrorData("gw", mirrorDatagram(2, kCanRecord)));
  ASSERT_TRUE(test::eventually([&] { return trace.recordsTaken() == 1; }));
  // The same sequence number again is ignored as a whole.
  ASSERT_TRUE(m_rig.sim.sendMirrorData("gw", mirrorDatagram(2, kCanRecord)));
  // A record whose length lies: the good record before it is kept.
  doip::Bytes lying = kCanRecord;
  // The appended record declares 0x00FF = 255 data bytes but carries only one (0x01). It triggers
  // the "expected 255 bytes" warning asserted below while the CAN record before it is kept.
  lying.insert(lying.end(), {0x00, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x07, 0xDF, 0x00, 0xFF, 0x01});
  ASSERT_TRUE(m_rig.sim.sendMirrorData("gw", mirrorDatagram(3, lying)));
  // Two records in total: one from sequence 2 and the kept one from sequence 3. The repeated
  // sequence 2 added nothing.
  ASSERT_TRUE(test::eventually([&] { return trace.recordsTaken() == 2; }));

  const std::string text = mirrorTrace();
  EXPECT_EQ(text.rfind("date ", 0), 0u) << text;
  EXPECT_NE(text.find("base hex  timestamps absolute\nno internal events logged\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   1.000010  1  123x  Rx  d 3 01 02 03 \n"), std::string::npos) << text;
  std::size_t lines = 0;
  // Counts occurrences of the 0x123 identifier. Two prove that neither the foreign datagram nor
  // the duplicate reached the file.
  for (std::size_t at = text.find("  123x  "); at != std::string::npos; at = text.find("  123x  ", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_NE(m_rig.log().find("Ignoring mirror data, duplicate sequence number 2"), std::string::npos);
  EXPECT_NE(
      m_rig.log().find("Ignoring mirror data, insufficient data (1 bytes available, expected 255 bytes), VGW_MM_553"),
      std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((m_rig.dir / "log" / "pdu_DoIPMirror.asc").c_str(), &st), 0);
  // The mirror trace file is created with mode 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  out = nullptr;
  // Disable takes no input item and reports 0 in its output like enable.
  ASSERT_EQ(ioctl(PDU_IOCTL_DISABLE_MIRRORMODE, nullptr, &out), PDU_STATUS_NOERROR);
  EXPECT_EQ(value(out), 0u);
  EXPECT_FALSE(m_rig.sim.mirrorEnabled("gw"));
}

TEST_F(MirrorModeTest, TwentyBytesAreRefusedAndAckCodesDecideTheResult) {
  // The simulator's acknowledgement code must be set before start(), which hands the entity
  // settings to the simulator.
  m_rig.entity.mirrorAck = 3;
  start();
  auto shortInput = enableInput(mirrorPort(), 20);
  PDU_DATA_ITEM* out = nullptr;
  // A 20-byte input (no source-bus byte) is refused before anything is sent, and no output item is
  // created.
  EXPECT_EQ(ioctl(PDU_IOCTL_ENABLE_MIRRORMODE, &shortInput, &out), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(out, nullptr);
  auto input = enableInput(mirrorPort());
  EXPECT_EQ(ioctl(PDU_IOCTL_ENABLE_MIRRORMODE, &input, &out), PDU_ERR_FCT_FAILED);
  // With acknowledgement code 3 the call fails, but the output item still carries the code.
  EXPECT_EQ(value(out), 3u);
  // Disable accepts no input bytes; even one byte is refused.
  std::vector<UNUM8> unexpected{1};
  EXPECT_EQ(ioctl(PDU_IOCTL_DISABLE_MIRRORMODE, &unexpected, &out), PDU_ERR_INVALID_PARAMETERS);
}

TEST_F(MirrorModeTest, AckCodeNineFailsWithoutOutput) {
  m_rig.entity.mirrorAck = 9;
  start();
  auto input = enableInput(mirrorPort());
  PDU_DATA_ITEM* out = nullptr;
  EXPECT_EQ(ioctl(PDU_IOCTL_ENABLE_MIRRORMODE, &input, &out), PDU_ERR_FCT_FAILED);
  // Unlike code 3, code 9 fails without producing any output item.
  EXPECT_EQ(out, nullptr);
}

TEST_F(MirrorModeTest, ProxyComParamsComeBackAsAnItem) {
  // An unexpected IP version is still passed through in the item, and a warning is logged
  // (asserted below).
  m_rig.entity.proxyIpVersion = 5;  // still an item, with a warning
  m_rig.entity.proxyUri = "https://registry.example/sd";
  start();
  PDU_IO_GET_PROXY_COM_PARAMS_DATA timeout{1000};
  PDU_DATA_ITEM in{PDU_IT_IO_GET_PROXY_COM_PARAMS, &timeout};
  PDU_DATA_ITEM* out = nullptr;
  ASSERT_EQ(PDUIoCtl(m_rig.hMod, m_hCll, PDU_IOCTL_GET_PROXY_COM_PARAMS, &in, &out), PDU_STATUS_NOERROR);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->ItemType, static_cast<T_PDU_IT>(PDU_IT_IO_PROXY_COM_PARAM));
  const auto* p = static_cast<const PDU_IO_PROXY_COM_PARAM_DATA*>(out->pData);
  EXPECT_EQ(p->IpVersion, 5);
  // The IPv4 address sits in the last four bytes of the 16-byte field, so byte 12 holds 127.
  EXPECT_EQ(p->IpAddress[12], 127);
  EXPECT_EQ(p->NonTlsPort, 13400);
  EXPECT_EQ(p->SessionPSK[31], 31);
  EXPECT_STREQ(p->pServiceRegistryUri, "https://registry.example/sd");
  PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(out));
  EXPECT_NE(m_rig.log().find("Invalid IP version:5"), std::string::npos);
  // A null output pointer is refused even though the input item is valid.
  EXPECT_EQ(PDUIoCtl(m_rig.hMod, m_hCll, PDU_IOCTL_GET_PROXY_COM_PARAMS, &in, nullptr), PDU_ERR_INVALID_PARAMETERS);
}

TEST_F(MirrorModeTest, StMinOverrideGoesOnceAndSkipsAnEcuThatDoesNotSupportIt) {
  m_rig.entity.ecus.clear();
  doipsim::EcuConfig e1;
  e1.address = kEcu1;
  // This ECU answers the ComParam request with code 1, so later updates to it are skipped.
  e1.comParamAck = 1;  // "ComParam not supported"
  doipsim::EcuConfig e2;
  e2.address = kEcu2;
  m_rig.entity.ecus = {e1, e2};
  std::string error;
  ASSERT_TRUE(m_rig.start(m_root.base() / "work", "DEBUG", &error)) << error;
  const UNUM32 hCll = m_rig.createLink({{CP_StMinOverride, 5}}, {{1, kEcu1}, {2, kEcu2}});
  ASSERT_NE(hCll, PDU_HANDLE_UNDEF);
  ASSERT_EQ(PDUConnect(m_rig.hMod, hCll), PDU_STATUS_NOERROR);
  const auto f001 = [&] { return m_rig.sim.count("gw", doip::PayloadType::TransmitComParamsRequest); };
  // The override is sent once per ECU when the link is connected, so two requests are recorded.
  EXPECT_EQ(f001(), 2u);  // both ECUs after the open
  UNUM32 hCoP = 0;
  ASSERT_EQ(m_rig.start(hCll, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &hCoP), PDU_STATUS_NOERROR);
  m_rig.waitEnd(hCll, hCoP);
  // A request with the value unchanged sends no ComParam again.
  EXPECT_EQ(f001(), 2u);  // unchanged value: nothing sent
  ASSERT_EQ(m_rig.setNumeric(hCll, CP_StMinOverride, 7), PDU_STATUS_NOERROR);
  ASSERT_EQ(m_rig.start(hCll, PDU_COPT_UPDATEPARAM, {}, 0, &hCoP), PDU_STATUS_NOERROR);
  m_rig.waitEnd(hCll, hCoP);
  ASSERT_EQ(m_rig.start(hCll, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &hCoP), PDU_STATUS_NOERROR);
  m_rig.waitEnd(hCll, hCoP);
  // After the value changes to 7 and an update runs, one more request has gone out by the end of
  // the next request. It goes only to the ECU that accepted before; the other is logged as
  // ignored.
  EXPECT_EQ(f001(), 3u);  // only the ECU that takes it
  EXPECT_NE(m_rig.log().find("TransmitComParams Ecu:1001 ignored"), std::string::npos);
}

}  // namespace
}  // namespace kr7
