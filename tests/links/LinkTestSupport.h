// Fixture of the link and ComPrimitive tests: a constructed API with one
// fake link module (configured as TargetIP1), helpers to make links and run
// primitives through the exports and to read the link's event items.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/CCopIdPool.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/IReachabilityProbe.h"
#include "pduapi/core/IToolkitBridge.h"
#include "tests/support/FakeLinkBackend.h"
#include "tests/support/TempRoot.h"

namespace kr7::test {

// One event item as the test sees it.
struct Ev {
  T_PDU_IT type;
  UNUM32 hCop;
  UNUM32 value;             // status, error code or info code
  std::vector<UNUM8> data;  // result bytes
  void* tag;
  bool operator==(const Ev& o) const { return type == o.type && hCop == o.hCop && value == o.value && data == o.data; }
};

inline std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{type 0x" << std::hex << e.type << " hCop 0x" << e.hCop << " value 0x" << e.value << std::dec
            << " bytes " << e.data.size() << "}";
}

inline Ev statusEv(UNUM32 hCop, UNUM32 status) { return Ev{PDU_IT_STATUS, hCop, status, {}, nullptr}; }
inline Ev resultEv(UNUM32 hCop, std::vector<UNUM8> data) {
  return Ev{PDU_IT_RESULT, hCop, 0, std::move(data), nullptr};
}

inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Reachability probe that answers yes for everything.
class CAllReachable : public IReachabilityProbe {
 public:
  bool isReachable(const std::string&) override { return true; }
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = std::make_unique<TempRoot>();
    m_dir = m_root->base() / "work";
    std::filesystem::create_directories(m_dir / "log");
    m_services.probe = std::make_shared<CAllReachable>();
    m_services.addKinds([capacity = executeCapacity()](CModuleKindRegistry& kinds) {
      registerFakeLinkModuleKind(kinds, "FAKELINK", capacity);
    });
    clearFakeLinkModules();
  }

  void TearDown() override {
    (void)PDUDestruct();
    clearFakeLinkModules();
    m_root.reset();
  }

  virtual std::size_t executeCapacity() const { return 1; }

  // Constructs with one fake link module, connects it and returns its handle.
  UNUM32 start(const std::string& level = "ERROR") {
    const auto ini = m_dir / "PDUAPI.INI";
    std::ofstream(ini) << "[Logging]\n\n[SETTING]\nTargetIP1=127.0.0.1,FAKELINK\n";
    CIniFile::get().usePath(ini.string());
    std::string opts = "LogFilename='" + (m_dir / "log" / "pdu.log").string() + "' LogLevel='" + level + "'";
    EXPECT_EQ(m_services.construct(opts.data(), nullptr), PDU_STATUS_NOERROR);
    auto mods = fakeLinkModules();
    EXPECT_EQ(mods.size(), 1u);
    if (mods.empty()) return PDU_HANDLE_UNDEF;
    m_module = mods[0];
    EXPECT_EQ(PDUModuleConnect(m_module->hMod()), PDU_STATUS_NOERROR);
    return m_module->hMod();
  }

  // A link on CAN pins 6/14 with the protocol, not connected.
  UNUM32 createLink(UNUM32 protocolId = 2, void* tag = nullptr, UNUM8 flag0 = 0, UNUM32 busType = 0) {
    PDU_PIN_DATA pins[2] = {{6, 0}, {14, 1}};
    PDU_RSC_DATA rsc{busType, protocolId, 2, pins};
    UNUM8 flagBytes[4] = {flag0, 0, 0, 0};
    PDU_FLAG_DATA flags{4, flagBytes};
    UNUM32 hCll = PDU_HANDLE_UNDEF;
    EXPECT_EQ(PDUCreateComLogicalLink(m_module->hMod(), &rsc, PDU_ID_UNDEF, tag, &hCll, &flags), PDU_STATUS_NOERROR);
    return hCll;
  }

  UNUM32 startCop(UNUM32 hCll, T_PDU_COPT type, std::vector<UNUM8> data = {}, PDU_COP_CTRL_DATA* ctrl = nullptr,
                  T_PDU_ERROR expect = PDU_STATUS_NOERROR, void* tag = nullptr) {
    UNUM32 hCoP = PDU_HANDLE_UNDEF;
    EXPECT_EQ(PDUStartComPrimitive(hMod(), hCll, type, static_cast<UNUM32>(data.size()),
                                   data.empty() ? nullptr : data.data(), ctrl, tag, &hCoP),
              expect);
    return hCoP;
  }

  // SENDRECV control data: one send, one receive.
  static PDU_COP_CTRL_DATA sendRecvCtrl(SNUM32 receiveCycles = 1) {
    static PDU_EXP_RESP_DATA any{0, 0, 0, nullptr, nullptr, 0, nullptr};
    PDU_COP_CTRL_DATA c{};
    c.NumSendCycles = 1;
    c.NumReceiveCycles = receiveCycles;
    c.NumPossibleExpectedResponses = 1;
    c.pExpectedResponseArray = &any;
    return c;
  }

  // Every item now in the link's queue.
  std::vector<Ev> drain(UNUM32 hCll) {
    std::vector<Ev> out;
    PDU_EVENT_ITEM* ev = nullptr;
    while (PDUGetEventItem(hMod(), hCll, &ev) == PDU_STATUS_NOERROR) {
      Ev e{ev->ItemType, ev->hCop, 0, {}, ev->pCoPTag};
      if (ev->ItemType == PDU_IT_STATUS) e.value = *static_cast<T_PDU_STATUS*>(ev->pData);
      if (ev->ItemType == PDU_IT_ERROR) e.value = static_cast<PDU_ERROR_DATA*>(ev->pData)->ErrorCodeId;
      if (ev->ItemType == PDU_IT_INFO) e.value = static_cast<PDU_INFO_DATA*>(ev->pData)->InfoCode;
      if (ev->ItemType == PDU_IT_RESULT) {
        auto* r = static_cast<PDU_RESULT_DATA*>(ev->pData);
        e.data.assign(r->pDataBytes, r->pDataBytes + r->NumDataBytes);
      }
      out.push_back(std::move(e));
      EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev)), PDU_STATUS_NOERROR);
    }
    return out;
  }

  // Items until (and including) the final status item of hCoP.
  std::vector<Ev> drainUntilEnd(UNUM32 hCll, UNUM32 hCoP) {
    std::vector<Ev> all;
    waitUntil([&] {
      for (Ev& e : drain(hCll)) all.push_back(std::move(e));
      for (const Ev& e : all)
        if (e.type == PDU_IT_STATUS && e.hCop == hCoP &&
            (e.value == PDU_COPST_FINISHED || e.value == PDU_COPST_CANCELLED))
          return true;
      return false;
    });
    return all;
  }

  T_PDU_STATUS copStatus(UNUM32 hCll, UNUM32 hCoP, T_PDU_ERROR* err = nullptr) {
    T_PDU_STATUS st = 0;
    UNUM32 ts = 0, extra = 0;
    const T_PDU_ERROR r = PDUGetStatus(hMod(), hCll, hCoP, &st, &ts, &extra);
    if (err != nullptr) *err = r;
    return st;
  }

  UNUM32 hMod() const { return m_module ? m_module->hMod() : PDU_HANDLE_UNDEF; }
  static std::size_t copsInUse() { return CCopIdPool::instance()->inUse(); }
  // The back end's thread may still drop its last reference to a primitive
  // just after the application saw its end.
  static bool noCopsLeft() {
    return waitUntil([] { return copsInUse() == 0; }, std::chrono::seconds(5));
  }

  std::unique_ptr<TempRoot> m_root;
  TestServices m_services;
  std::filesystem::path m_dir;
  std::shared_ptr<CFakeLinkModule> m_module;
};

}  // namespace kr7::test
