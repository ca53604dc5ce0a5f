// Fixture of the resource and ComParam tests: a constructed API with one fake
// module whose resource table holds CAN, K-Line, monitor and further rows, the
// real ComParam sets, and helpers to make links and read their event items.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/IReachabilityProbe.h"
#include "pduapi/core/IToolkitBridge.h"
#include "tests/support/FakeResources.h"
#include "tests/support/TempRoot.h"

namespace kr7::test {

// Resource ids of the fake table.
enum : UNUM32 {
  // Nineteen distinct ids, one for each row that fakeRows() returns; the trailing comments give
  // the controller, bus and pins that the matching row carries.
  kUdsCan1 = 0x300B0001,  // controller 0, HS CAN, pins 6/14
  kKwpCan1 = 0x300B0002,
  kRawCan1 = 0x300B0003,
  kObdCan1 = 0x300B0004,
  kTp20Can1 = 0x300B0005,
  kTp16Can1 = 0x300B0006,
  kKw1281Tp16Can1 = 0x300B0007,
  kUdsCan1Pins3_11 = 0x300B0010,  // controller 0, HS CAN, pins 3/11
  kUdsCan2Ls = 0x300B0025,        // controller 1, LS CAN, pins 8/9
  kKwpKLine1 = 0x300B0040,        // controller 0, K-Line, pin 7, one link
  kQb2000KLine1 = 0x300B0041,
  kKw1281KLine1 = 0x300B0042,
  kObdKLine1 = 0x300B0043,
  kKw71KLine1 = 0x300B0044,
  kKwpKLine2Pin6 = 0x300B0050,  // controller 1, K-Line, pin 6
  kVelkor = 0x300B0060,
  kBlinkCode = 0x300B0070,
  kDoip = 0x300B0080,
  kMonitor = 0x300BF001,  // no channel of its own
};

// Pin types for the second field of each PDU_PIN_DATA in fakeRows(): CAN rows pair a high and a
// low pin, K-Line rows have a single K pin.
inline constexpr UNUM32 kPinHi = 0;
inline constexpr UNUM32 kPinLow = 1;
inline constexpr UNUM32 kPinK = 2;

// Builds the fake module's table with one row per id of the enum above, and is rebuilt on every
// call. The seven CAN rows from kUdsCan1 to kKw1281Tp16Can1 share one pin list, and the five
// K-Line rows from kKwpKLine1 to kKw71KLine1 share another. kUdsCan1Pins3_11 and kKwpKLine2Pin6
// differ from their neighbours in pins, and kMonitor has kNoController and an empty pin list.
inline std::vector<ResourceRow> fakeRows() {
  const std::vector<PDU_PIN_DATA> can1{{6, kPinHi}, {14, kPinLow}};
  const std::vector<PDU_PIN_DATA> kline7{{7, kPinK}};
  return {
      resourceRow(kUdsCan1, "FAKE_UDS_CAN1_HS", 0, 0, 100, 0, 2, can1),
      resourceRow(kKwpCan1, "FAKE_KWP2000_CAN1_HS", 0, 0, 100, 0, 1, can1),
      resourceRow(kRawCan1, "FAKE_RAWCAN_CAN1_HS", 0, 1, 30, 0, 17, can1),
      resourceRow(kObdCan1, "FAKE_OBD_CAN1_HS", 0, 2, 100, 0, 10, can1),
      resourceRow(kTp20Can1, "FAKE_TP20_CAN1_HS", 0, 3, 30, 0, 100, can1),
      resourceRow(kTp16Can1, "FAKE_TP16_CAN1_HS", 0, 4, 30, 0, 101, can1),
      resourceRow(kKw1281Tp16Can1, "FAKE_KW1281_TP16_CAN1_HS", 0, 5, 30, 0, 104, can1),
      resourceRow(kUdsCan1Pins3_11, "FAKE_UDS_CAN1_HS_3_11", 0, 0, 100, 0, 2, {{3, kPinHi}, {11, kPinLow}}),
      resourceRow(kUdsCan2Ls, "FAKE_UDS_CAN2_LS", 1, 0, 100, 1, 2, {{8, kPinHi}, {9, kPinLow}}),
      resourceRow(kKwpKLine1, "FAKE_KWP2000_KLINE1_07", 0, 0, 1, 2, 0, kline7),
      resourceRow(kQb2000KLine1, "FAKE_QB2000_KLINE1_07", 0, 1, 1, 2, 102, kline7),
      resourceRow(kKw1281KLine1, "FAKE_KW1281_KLINE1_07", 0, 2, 1, 2, 103, kline7),
      resourceRow(kObdKLine1, "FAKE_OBD_KLINE1_07", 0, 3, 1, 2, 105, kline7),
      resourceRow(kKw71KLine1, "FAKE_KW71_KLINE1_07", 0, 4, 1, 2, 106, kline7),
      resourceRow(kKwpKLine2Pin6, "FAKE_KWP2000_KLINE2_06", 1, 0, 1, 2, 0, {{6, kPinK}}),
      resourceRow(kVelkor, "FAKE_VELKOR", 2, 0, 1, 4, 107, {{16, kPinHi}}),
      resourceRow(kBlinkCode, "FAKE_BLINKCODE", 0, 0, 1, 5, 108, {{12, kPinK}}),
      resourceRow(kDoip, "FAKE_DOIP", 3, 0, 30, 3, 260, {{12, kPinHi}, {3, kPinLow}}),
      resourceRow(kMonitor, "FAKE_CAN_MONITOR", kNoController, 0, 4, 0, 200, {}),
  };
}

// Flat copy of an event item, taken in drain() before the item is destroyed, so it can be
// inspected after PDUDestroyItem.
struct Ev {
  T_PDU_IT type;
  UNUM32 hCop;
  UNUM32 value;  // status, error code or info code
};

// Polls pred every millisecond until it holds, for up to ten seconds by default. pred is evaluated
// before the deadline check, so a predicate that turns true in the last round still returns true.
// The function returns false only after the deadline has passed with pred still false.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Probe that answers true for any string, so no reachability check of the fixture depends on the
// network.
class CReachAll : public IReachabilityProbe {
 public:
  bool isReachable(const std::string&) override { return true; }
};

class ResourceTest : public ::testing::Test {
 protected:
  // Kind name registered in SetUp() and written after the address in start()'s INI line; this ties
  // TargetIP1 to the fake resource kind.
  static constexpr const char* kKind = "FAKERSC";

  // Everything here must be in place before start() calls construct. The catalogue sets, probe and
  // fake kind are installed first; clearing the fake modules afterwards drops any module left over
  // from an earlier test.
  void SetUp() override {
    m_services.comParamSets = std::make_shared<CProtocolCatalogueSets>();
    m_root = std::make_unique<TempRoot>();
    m_dir = m_root->base() / "work";
    std::filesystem::create_directories(m_dir / "log");
    m_services.probe = std::make_shared<CReachAll>();
    m_services.addKinds([](CModuleKindRegistry& kinds) { registerFakeResourceKind(kinds, kKind, fakeRows()); });
    clearFakeResourceModules();
  }

  // PDUDestruct's result is ignored, so a test that never called start() still tears down. The
  // temp root is removed last, after the API that logs into it has been destructed.
  void TearDown() override {
    (void)PDUDestruct();
    clearFakeResourceModules();
    m_root.reset();
  }

  // Constructs with one fake module, connects it and returns its handle.
  UNUM32 start() {
    // Rewrites the INI on every call and points the CIniFile singleton at it before construct
    // reads it. If no fake module appears, this returns PDU_HANDLE_UNDEF and m_module stays null.
    const auto ini = m_dir / "PDUAPI.INI";
    std::ofstream(ini) << "[Logging]\n\n[SETTING]\nTargetIP1=127.0.0.1," << kKind << "\n";
    CIniFile::get().usePath(ini.string());
    std::string opts = "LogFilename='" + (m_dir / "log" / "pdu.log").string() + "' LogLevel='ERROR'";
    EXPECT_EQ(m_services.construct(opts.data(), nullptr), PDU_STATUS_NOERROR);
    auto mods = fakeResourceModules();
    EXPECT_EQ(mods.size(), 1u);
    if (mods.empty()) return PDU_HANDLE_UNDEF;
    m_module = mods[0];
    EXPECT_EQ(PDUModuleConnect(m_module->hMod()), PDU_STATUS_NOERROR);
    return m_module->hMod();
  }

  // Returns PDU_HANDLE_UNDEF before start() or after a failed start(); the helpers below then pass
  // that handle straight to the API.
  UNUM32 hMod() const { return m_module ? m_module->hMod() : PDU_HANDLE_UNDEF; }

  // A link by RscData; result in *err when given, else expected to succeed.
  UNUM32 linkByRsc(UNUM32 busType, UNUM32 protocol, std::vector<PDU_PIN_DATA> pins, T_PDU_ERROR* err = nullptr,
                   std::array<UNUM8, 4> flags = {}) {
    // pins is taken by value, so pins.data() stays valid for the whole call; an empty list is sent
    // as a null pointer with a count of 0. PDU_ID_UNDEF makes the RscData the only selector, and
    // the four flag bytes default to all zero.
    PDU_RSC_DATA rsc{busType, protocol, static_cast<UNUM32>(pins.size()), pins.empty() ? nullptr : pins.data()};
    PDU_FLAG_DATA f{4, flags.data()};
    UNUM32 hCll = PDU_HANDLE_UNDEF;
    const T_PDU_ERROR r = PDUCreateComLogicalLink(hMod(), &rsc, PDU_ID_UNDEF, nullptr, &hCll, &f);
    if (err != nullptr) {
      *err = r;
    } else {
      EXPECT_EQ(r, PDU_STATUS_NOERROR);
    }
    return hCll;
  }

  // Same as linkByRsc(), but with null RscData and the resource id as the selector.
  UNUM32 linkById(UNUM32 resourceId, T_PDU_ERROR* err = nullptr, std::array<UNUM8, 4> flags = {}) {
    PDU_FLAG_DATA f{4, flags.data()};
    UNUM32 hCll = PDU_HANDLE_UNDEF;
    const T_PDU_ERROR r = PDUCreateComLogicalLink(hMod(), nullptr, resourceId, nullptr, &hCll, &f);
    if (err != nullptr) {
      *err = r;
    } else {
      EXPECT_EQ(r, PDU_STATUS_NOERROR);
    }
    return hCll;
  }

  // A connected link on a resource.
  UNUM32 connectedLink(UNUM32 resourceId) {
    // Drains the connect events, so the test sees only the events that follow.
    const UNUM32 h = linkById(resourceId);
    EXPECT_EQ(PDUConnect(hMod(), h), PDU_STATUS_NOERROR);
    (void)drain(h);
    return h;
  }

  UNUM32 status(UNUM32 resourceId, T_PDU_ERROR* err = nullptr) {
    // The status starts as 0xFFFFFFFF and is returned unchanged if the call does not write it.
    PDU_RSC_STATUS_DATA d{hMod(), resourceId, 0xFFFFFFFFu};
    PDU_RSC_STATUS_ITEM item{PDU_IT_RSC_STATUS, 1, &d};
    const T_PDU_ERROR r = PDUGetResourceStatus(&item);
    if (err != nullptr) {
      *err = r;
    } else {
      EXPECT_EQ(r, PDU_STATUS_NOERROR);
    }
    return d.ResourceStatus;
  }

  // Pops items until PDUGetEventItem returns anything but NOERROR, which includes an empty queue.
  // value is filled only for STATUS, ERROR and INFO items and stays 0 for every other type.
  std::vector<Ev> drain(UNUM32 hCll) {
    std::vector<Ev> out;
    PDU_EVENT_ITEM* ev = nullptr;
    while (PDUGetEventItem(hMod(), hCll, &ev) == PDU_STATUS_NOERROR) {
      Ev e{ev->ItemType, ev->hCop, 0};
      if (ev->ItemType == PDU_IT_STATUS) e.value = *static_cast<T_PDU_STATUS*>(ev->pData);
      if (ev->ItemType == PDU_IT_ERROR) e.value = static_cast<PDU_ERROR_DATA*>(ev->pData)->ErrorCodeId;
      if (ev->ItemType == PDU_IT_INFO) e.value = static_cast<PDU_INFO_DATA*>(ev->pData)->InfoCode;
      out.push_back(e);
      EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev)), PDU_STATUS_NOERROR);
    }
    return out;
  }

  // Counts events that match both type and value; for example, status events equal to one given
  // T_PDU_STATUS.
  static std::size_t countOf(const std::vector<Ev>& evs, T_PDU_IT type, UNUM32 value) {
    std::size_t n = 0;
    for (const Ev& e : evs)
      if (e.type == type && e.value == value) ++n;
    return n;
  }

  // Requests one send and one receive cycle, with a single expected response whose fields are all
  // zero or null. any is static because the returned struct points to it after the function
  // returns, and every caller shares it.
  static PDU_COP_CTRL_DATA sendRecvCtrl(UNUM32 tempParamUpdate = 0) {
    static PDU_EXP_RESP_DATA any{0, 0, 0, nullptr, nullptr, 0, nullptr};
    PDU_COP_CTRL_DATA c{};
    c.NumSendCycles = 1;
    c.NumReceiveCycles = 1;
    c.TempParamUpdate = tempParamUpdate;
    c.NumPossibleExpectedResponses = 1;
    c.pExpectedResponseArray = &any;
    return c;
  }

  // Only SENDRECV, STARTCOMM and STOPCOMM carry a payload, which defaults to {0x3E, 0x00}; other
  // types pass size 0 and null. *hCoP receives whatever handle the call left, even when it fails.
  T_PDU_ERROR startCop(UNUM32 hCll, T_PDU_COPT type, UNUM32* hCoP = nullptr, PDU_COP_CTRL_DATA* ctrl = nullptr,
                       std::vector<UNUM8> data = {0x3E, 0x00}) {
    UNUM32 h = PDU_HANDLE_UNDEF;
    const bool hasData = type == PDU_COPT_SENDRECV || type == PDU_COPT_STARTCOMM || type == PDU_COPT_STOPCOMM;
    const T_PDU_ERROR r = PDUStartComPrimitive(hMod(), hCll, type, hasData ? static_cast<UNUM32>(data.size()) : 0,
                                               hasData ? data.data() : nullptr, ctrl, nullptr, &h);
    if (hCoP != nullptr) *hCoP = h;
    return r;
  }

  // Numeric ComParam of a link's working buffer, through the export.
  UNUM32 getNumber(UNUM32 hCll, UNUM32 id, T_PDU_ERROR* err = nullptr) {
    // Returns 0xDEADBEEF when no item or no data comes back. UNUM8 and UNUM16 values are widened,
    // and every other type is read as 32 bits. The item is always destroyed.
    PDU_PARAM_ITEM* item = nullptr;
    const T_PDU_ERROR r = PDUGetComParam(hMod(), hCll, id, &item);
    if (err != nullptr) {
      *err = r;
    } else {
      EXPECT_EQ(r, PDU_STATUS_NOERROR) << "ComParam " << id;
    }
    UNUM32 v = 0xDEADBEEFu;
    if (item != nullptr && item->pComParamData != nullptr) {
      switch (item->ComParamDataType) {
        case PDU_PT_UNUM8:
          v = *static_cast<UNUM8*>(item->pComParamData);
          break;
        case PDU_PT_UNUM16:
          v = *static_cast<UNUM16*>(item->pComParamData);
          break;
        default:
          v = *static_cast<UNUM32*>(item->pComParamData);
          break;
      }
    }
    if (item != nullptr) {
      EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item)), PDU_STATUS_NOERROR);
    }
    return v;
  }

  T_PDU_ERROR setNumber(UNUM32 hCll, UNUM32 id, UNUM32 value, T_PDU_PT type = PDU_PT_UNUM32,
                        T_PDU_PC cls = PDU_PC_UNDEFINED) {
    // With no class given, copies the current ComParam's class from the link; if that read fails,
    // the class stays PDU_PC_UNDEFINED.
    PDU_PARAM_ITEM* cur = nullptr;
    if (cls == PDU_PC_UNDEFINED) {
      if (PDUGetComParam(hMod(), hCll, id, &cur) == PDU_STATUS_NOERROR && cur != nullptr) cls = cur->ComParamClass;
      if (cur != nullptr) (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(cur));
    }
    // The value is truncated to the requested width, so 0x1234 as PDU_PT_UNUM8 sends 0x34. All
    // three locals live on the stack until PDUSetComParam returns.
    UNUM32 v32 = value;
    UNUM16 v16 = static_cast<UNUM16>(value);
    UNUM8 v8 = static_cast<UNUM8>(value);
    void* p = type == PDU_PT_UNUM8    ? static_cast<void*>(&v8)
              : type == PDU_PT_UNUM16 ? static_cast<void*>(&v16)
                                      : static_cast<void*>(&v32);
    PDU_PARAM_ITEM item{PDU_IT_PARAM, id, type, cls, p};
    return PDUSetComParam(hMod(), hCll, &item);
  }

  std::unique_ptr<TempRoot> m_root;
  // Filled in SetUp() and used by start() to construct the API.
  TestServices m_services;
  std::filesystem::path m_dir;
  // Set by start() and used for every module handle through hMod().
  std::shared_ptr<CFakeResourceModule> m_module;
};

}  // namespace kr7::test
