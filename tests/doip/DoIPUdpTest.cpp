// Entity status, power mode and identification over UDP, against the vehicle
// simulator on loopback (unicast only; broadcasts run in namespaces).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "pduapi/doip/CUDPSocketHandler.h"
#include "pduapi/doip/wire/DoIPErrors.h"
#include "tools/doipsim/DoipSimulator.h"

namespace kr7 {
namespace {

namespace PT = doip::PayloadType;

std::vector<UdpInterfaceEntry> loopbackOnly() {
  UdpInterfaceEntry e;
  e.ifIndex = if_nametoindex("lo");
  e.address = htonl(INADDR_LOOPBACK);
  e.mask = htonl(0xFF000000u);
  e.broadcast = htonl(0x7FFFFFFFu);
  return {e};
}

class DoIPUdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node type, socket count, data size, power value, VIN and EID configured here are the
    // values the tests below expect back from the simulator.
    ASSERT_EQ(m_sim.command("entity name=gw address=127.0.0.1 tcp=0 udp=0 la=0x1000 vin=KR7SIMVIN00000007 "
                            "node-type=1 max-sockets=3 max-data=0x4000 power=1 eid=02:00:00:00:00:07"),
              "ok");
    std::string why;
    ASSERT_TRUE(m_sim.start(&why)) << why;
    UdpHandlerConfig cfg;
    // The handler sends to whatever UDP port the simulator reports for gw rather than to a fixed
    // port.
    cfg.remotePort = m_sim.udpPort("gw");
    cfg.announcementPort = 0;
    cfg.startMirrorSocket = false;
    cfg.interfaces = &loopbackOnly;
    m_handler = std::make_unique<CUDPSocketHandler>(cfg);
    ASSERT_TRUE(m_handler->start());
    m_handler->setForward([this](const EntityRecord& r) {
      std::lock_guard lock(m_mutex);
      m_records.push_back(r);
    });
    m_entity.setIpAddress(doip::IpAddress::v4(127, 0, 0, 1));
  }

  std::size_t records() {
    std::lock_guard lock(m_mutex);
    return m_records.size();
  }

  doipsim::DoipSimulator m_sim;
  std::unique_ptr<CUDPSocketHandler> m_handler;
  // A target built from an empty version-2 announcement. SetUp gives it only the IP address, which
  // is what points the status and power-mode requests at the simulator.
  CAnnounceRxMsg m_entity{doip::VehicleAnnouncement{}, 2};
  std::mutex m_mutex;
  std::vector<EntityRecord> m_records;
};

TEST_F(DoIPUdpTest, EntityStatusAndPowerMode) {
  std::uint32_t status[4] = {};
  EXPECT_EQ(m_handler->getEntityStatus(m_entity, 1000, status), 0u);
  // status[0], [1] and [3] echo node-type=1, max-sockets=3 and max-data=0x4000 from SetUp, and
  // status[2] is expected to be 0.
  EXPECT_EQ(status[0], 1u);
  EXPECT_EQ(status[1], 3u);
  EXPECT_EQ(status[2], 0u);
  EXPECT_EQ(status[3], 0x4000u);
  // Starts at 2, so the check proves the call wrote the simulator's power value 1.
  std::uint32_t mode = 2;
  EXPECT_EQ(m_handler->getDiagnosticPowerMode(m_entity, 1000, &mode), 0u);
  EXPECT_EQ(mode, 1u);
  // Each call sent exactly one request to the simulator.
  EXPECT_EQ(m_sim.count("gw", PT::EntityStatusRequest), 1u);
  EXPECT_EQ(m_sim.count("gw", PT::PowerModeRequest), 1u);
}

TEST_F(DoIPUdpTest, NackAndTimeout) {
  std::uint32_t status[4] = {};
  std::uint32_t mode = 7;
  ASSERT_EQ(m_sim.command("fault entity=gw kind=nack code=1 on=0x4001"), "ok");
  // A negative acknowledgement to the entity status request becomes kErrFctFailed.
  EXPECT_EQ(m_handler->getEntityStatus(m_entity, 1000, status), doip::kErrFctFailed);
  ASSERT_EQ(m_sim.command("fault entity=gw kind=nack code=1 on=0x4003"), "ok");
  // A nack to the power-mode request still returns 0 and sets mode to 2.
  EXPECT_EQ(m_handler->getDiagnosticPowerMode(m_entity, 1000, &mode), 0u);
  EXPECT_EQ(mode, 2u);
  ASSERT_EQ(m_sim.command("fault entity=gw kind=silent on=0x4001"), "ok");
  // A silent entity with a 100 ms timeout yields kErrResponseTimeout, and the same holds for the
  // power-mode request below.
  EXPECT_EQ(m_handler->getEntityStatus(m_entity, 100, status), doip::kErrResponseTimeout);
  ASSERT_EQ(m_sim.command("fault entity=gw kind=silent on=0x4003"), "ok");
  EXPECT_EQ(m_handler->getDiagnosticPowerMode(m_entity, 100, &mode), doip::kErrResponseTimeout);
}

TEST_F(DoIPUdpTest, IdentificationByVinAndEidToAGivenAddress) {
  struct Case {
    std::uint32_t mode;
    const char* value;
    bool answered;
  } cases[] = {{0, nullptr, true},
               {1, "KR7SIMVIN00000007", true},
               {1, "KR7SIMVIN00000008", false},
               {2, "02:00:00:00:00:07", true},
               {2, "02:00:00:00:00:08", false}};
  std::size_t expected = 0;
  std::uint64_t requests = 0;
  // Sums the three request kinds the simulator counts, because the cases send different kinds.
  auto received = [&] {
    return m_sim.count("gw", PT::VehicleIdRequest) + m_sim.count("gw", PT::VehicleIdRequestVin) +
           m_sim.count("gw", PT::VehicleIdRequestEid);
  };
  for (const auto& c : cases) {
    VehicleIdRequestInput in;
    in.preselectionMode = c.mode;
    if (c.value) in.preselectionValue = c.value;
    in.discoveryTimeMs = 200;
    in.destinations.push_back(doip::IpAddress::v4(127, 0, 0, 1));
    CVehicleIDTxMsg msg;
    ASSERT_EQ(msg.setup(in, 1), 0u);
    EXPECT_EQ(m_handler->sendVehicleIdRequest(msg), 0u);
    ++requests;
    // Waits up to 400 × 5 ms = 2 s for the simulator to count the new request. An unanswered case
    // is therefore judged only after its request has arrived.
    for (int i = 0; i < 400 && received() < requests; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(received(), requests);
    // expected grows only for cases marked as answered, so after all five cases it is 3.
    if (c.answered) ++expected;
    for (int i = 0; i < 400 && records() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(records(), expected) << c.mode << " " << (c.value ? c.value : "");
  }
  std::lock_guard lock(m_mutex);
  ASSERT_FALSE(m_records.empty());
  // The last record comes from the matching EID case.
  const auto& r = *m_records.back();
  EXPECT_EQ(r.getVINText(), "KR7SIMVIN00000007");
  EXPECT_EQ(r.getLogicalAddressText(), "0x1000");
  EXPECT_EQ(r.getEIDText(), "02:00:00:00:00:07");
  EXPECT_EQ(r.getIpAddress(), doip::IpAddress::v4(127, 0, 0, 1));
}

TEST_F(DoIPUdpTest, InvalidDatagramsAreDropped) {
  // Garbage, a bad header and an unexpected type: no record, no crash.
  const std::vector<Bytes> bad = {{0x01},
                                  {0x02, 0x00, 0x00, 0x04, 0, 0, 0, 0},
                                  doip::encodeAliveCheckRequest(2),
                                  doip::encodeHeader(2, PT::VehicleAnnouncement, 5)};
  for (const Bytes& b : bad) {
    UdpDatagram d;
    d.data = b.data();
    d.length = b.size();
    // Hands each datagram straight to the handler, with no socket involved.
    m_handler->onDatagram(d);
  }
  EXPECT_EQ(records(), 0u);
}

}  // namespace
}  // namespace kr7
