// Vehicle discovery end to end, inside network namespaces made by the test:
// a tester namespace with two interfaces (only the first has a default
// route) and one simulated DoIP entity behind each. The system IOCTL
// PDU_IOCTL_VEHICLE_ID_REQUEST broadcasts on both interfaces, and the two
// answers become two DoIP entity modules and one PDU_INFO_MODULE_LIST_CHG.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/doip/CDoIPEntityManager.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestServices.h"
#include "tools/doipsim/DoipSimulator.h"

namespace kr7 {
namespace {

namespace PT = doip::PayloadType;

struct Entity {
  const char* name;
  const char* address;
  const char* broadcast;
  const char* vin;
  const char* la;
  const char* eid;
  const char* gid;
};

const Entity kEntities[] = {
    {"a", "10.31.1.2", "10.31.1.255", "KR7NSVIN000000001", "0x1A01", "02:00:00:00:1A:01", "02:00:00:00:00:AA"},
    {"b", "10.31.2.2", "10.31.2.255", "KR7NSVIN000000002", "0x1B02", "02:00:00:00:1B:02", "02:00:00:00:00:BB"},
};

class DoIPDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::netNamespacesAvailable()) GTEST_SKIP() << "needs root and network namespaces";
    m_root = std::make_unique<test::TempRoot>();
    m_tester = std::make_unique<test::NetNamespace>("doiptester");
    m_vehicleA = std::make_unique<test::NetNamespace>("doipveha");
    m_vehicleB = std::make_unique<test::NetNamespace>("doipvehb");
    ASSERT_TRUE(m_tester->ok() && m_vehicleA->ok() && m_vehicleB->ok());
    ASSERT_TRUE(m_tester->linkTo(*m_vehicleA, "kr7ta", "10.31.1.1/24", "kr7va", "10.31.1.2/24"));
    ASSERT_TRUE(m_tester->linkTo(*m_vehicleB, "kr7tb", "10.31.2.1/24", "kr7vb", "10.31.2.2/24"));
    // Only the first interface has a default route.
    ASSERT_TRUE(m_tester->addRoute({"default", "via", "10.31.1.2"}));

    const test::NetNamespace* ns[] = {m_vehicleA.get(), m_vehicleB.get()};
    for (int i = 0; i < 2; ++i) {
      const Entity& e = kEntities[i];
      test::NetNamespace::Enter inside(*ns[i]);
      ASSERT_TRUE(inside.ok());
      auto& sim = m_sims[i];
      ASSERT_EQ(sim.command(std::string("entity name=gw address=") + e.address + " listen=" + e.broadcast +
                            " vin=" + e.vin + " la=" + e.la + " eid=" + e.eid + " gid=" + e.gid + " delay=20"),
                "ok");
      std::string why;
      ASSERT_TRUE(sim.start(&why)) << why;
    }

    const auto dir = m_root->base() / "cfg";
    std::filesystem::create_directories(dir / "log");
    std::ofstream(dir / "PDUAPI.INI") << "[Logging]\n\n[SETTING]\nDoIPProtocolVersion=1\n";
    CIniFile::get().usePath((dir / "PDUAPI.INI").string());
    m_options = "LogFilename='" + (dir / "log" / "pdu.log").string() + "' LogLevel='DEBUG'";
    // The cycle's entity manager answers the system vehicle identification request.
    m_services.add([this](CPduServices& s) {
      auto entities = std::make_shared<CDoIPEntityManager>();
      s.owned.push_back(entities);
      s.vehicleIdRequest = entities->RequestHandler();
      m_entities = entities.get();
    });
    {
      // The library's sockets and threads live in the tester namespace.
      test::NetNamespace::Enter inside(*m_tester);
      ASSERT_EQ(m_services.construct(m_options.data(), nullptr), PDU_STATUS_NOERROR);
    }
    m_constructed = true;
  }

  void TearDown() override {
    if (m_constructed) {
      m_entities->shutdown();
      (void)PDUDestruct();
    }
    for (auto& s : m_sims) s.stop();
    m_vehicleA.reset();
    m_vehicleB.reset();
    m_tester.reset();
    m_root.reset();
  }

  T_PDU_ERROR vehicleIdRequest(UNUM32 discoveryMs) {
    PDU_IO_VEHICLE_ID_REQUEST_DATA data{};
    data.PreselectionMode = 0;
    data.CombinationMode = 0;
    data.VehicleDiscoveryTime = discoveryMs;
    PDU_DATA_ITEM item{PDU_IT_IO_VEHICLE_ID_REQUEST, &data};
    test::NetNamespace::Enter inside(*m_tester);
    return PDUIoCtl(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, PDU_IOCTL_VEHICLE_ID_REQUEST, &item, nullptr);
  }

  struct Module {
    UNUM32 typeId;
    std::string name;
    std::string info;
  };
  std::vector<Module> modules() {
    std::vector<Module> out;
    PDU_MODULE_ITEM* item = nullptr;
    EXPECT_EQ(PDUGetModuleIds(&item), PDU_STATUS_NOERROR);
    if (!item) return out;
    for (UNUM32 i = 0; i < item->NumEntries; ++i) {
      const auto& m = item->pModuleData[i];
      out.push_back({m.ModuleTypeId, m.pVendorModuleName ? m.pVendorModuleName : "",
                     m.pVendorAdditionalInfo ? m.pVendorAdditionalInfo : ""});
    }
    PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
    return out;
  }
  int moduleListChanges() {
    int n = 0;
    for (;;) {
      PDU_EVENT_ITEM* ev = nullptr;
      if (PDUGetEventItem(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &ev) != PDU_STATUS_NOERROR || !ev) break;
      if (ev->ItemType == PDU_IT_INFO && static_cast<PDU_INFO_DATA*>(ev->pData)->InfoCode == PDU_INFO_MODULE_LIST_CHG)
        ++n;
      PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev));
    }
    return n;
  }

  std::unique_ptr<test::TempRoot> m_root;
  std::unique_ptr<test::NetNamespace> m_tester, m_vehicleA, m_vehicleB;
  doipsim::DoipSimulator m_sims[2];
  std::string m_options;
  TestServices m_services;
  CDoIPEntityManager* m_entities = nullptr;  // the current cycle's (its services own it)
  bool m_constructed = false;
};

TEST_F(DoIPDiscoveryTest, TwoEntitiesOnTwoInterfacesBecomeTwoEntityModules) {
  ASSERT_EQ(vehicleIdRequest(500), PDU_STATUS_NOERROR);
  // The request went out on each interface, also the one without a default route.
  EXPECT_EQ(m_sims[0].count("gw", PT::VehicleIdRequest), 1u);
  EXPECT_EQ(m_sims[1].count("gw", PT::VehicleIdRequest), 1u);

  const auto mods = modules();
  ASSERT_EQ(mods.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const Entity& e = kEntities[i];
    const Module* m = nullptr;
    for (const auto& x : mods)
      if (x.name.find(e.eid) != std::string::npos) m = &x;
    ASSERT_NE(m, nullptr) << e.eid;
    EXPECT_EQ(m->typeId, 6u);
    EXPECT_EQ(m->name, std::string("Type='MVCI_ISO_13400_DoIP_Entity' EID='") + e.eid + "'");
    char la[8];
    std::snprintf(la, sizeof la, "0x%04X", static_cast<unsigned>(std::stoul(e.la, nullptr, 16)));
    EXPECT_EQ(m->info,
              std::string("LA='") + la + "' IP='" + e.address + "' VIN='" + e.vin + "' GroupID='" + e.gid + "' ");
  }
  EXPECT_EQ(moduleListChanges(), 1);

  // The same entities answering again identically change nothing.
  ASSERT_EQ(vehicleIdRequest(300), PDU_STATUS_NOERROR);
  EXPECT_EQ(modules().size(), 2u);
  EXPECT_EQ(moduleListChanges(), 0);

  // An entity that stops answering disappears with its module.
  ASSERT_EQ(m_sims[1].command("fault entity=gw kind=silent on=0x0001 count=-1"), "ok");
  ASSERT_EQ(vehicleIdRequest(300), PDU_STATUS_NOERROR);
  const auto left = modules();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].name.find(kEntities[0].eid), std::string::npos);
  EXPECT_EQ(moduleListChanges(), 1);
}

TEST_F(DoIPDiscoveryTest, UnsolicitedAnnouncementAddsAModule) {
  // A request without discovery time collects nothing; the answers arrive as
  // announcements and are entered with the stored combination mode.
  ASSERT_EQ(vehicleIdRequest(0), PDU_STATUS_NOERROR);
  for (int i = 0; i < 300 && modules().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(modules().size(), 2u);
  EXPECT_EQ(moduleListChanges(), 2);
}

}  // namespace
}  // namespace kr7
