// A D-PDU API with one DoIP module in front of the DoIP vehicle simulator on
// loopback, for the end-to-end tests and the round-trip benchmark: the
// simulator (entity 0x1000 with ECUs behind it), PDUConstruct, a DoIP entity
// module made from the simulator's identification data, links with DoIP
// ComParams and URID tables, and bounded waits for event items.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CModuleManager.h"
#include "pduapi/core/CPduApi.h"
#include "pduapi/core/ComParamCatalogue.h"

#include "pduapi/doip/CDoIPEntityManager.h"
#include "pduapi/doip/CDoIPSocketManager.h"
#include "pduapi/doip/CDoipServices.h"
#include "pduapi/doip/CModule_DOIP.h"
#include "tests/support/TestServices.h"
#include "tools/doipsim/DoipSimulator.h"

namespace kr7::test {

// Gateway logical address. The constructor gives it to the simulator entity, and createLink writes
// it as CP_DoIPLogicalGatewayAddress on every link, so the link targets that entity unless the
// test changes the entity before start().
inline constexpr std::uint16_t kGateway = 0x1000;
// Tester address that createLink writes as CP_DoIPLogicalTesterAddress on every link.
inline constexpr std::uint16_t kTester = 0x0E00;
inline constexpr std::uint16_t kEcu1 = 0x1001;
inline constexpr std::uint16_t kEcu2 = 0x1002;
inline constexpr const char* kVin = "KR7SIMVIN00000001";

// One row of a link's URID table. setUrids turns each row into one table entry with two UNIQUE_ID
// ComParams: the ECU logical address and the secondary response address, which is 0 unless set.
struct UridRow {
  UNUM32 urid;
  std::uint16_t ecu;
  std::uint16_t secondary = 0;
};

// A flat copy of one event item, made by convert() so that the library item can be destroyed at
// once. Only the fields that match type are filled; the others keep their defaults.
struct Event {
  T_PDU_IT type = 0;
  UNUM32 hCop = PDU_HANDLE_UNDEF;
  T_PDU_STATUS status = 0;  // status items
  T_PDU_ERR_EVT error = 0;  // error items
  UNUM32 extra = 0;
  std::vector<UNUM8> data;  // result items
  std::vector<UNUM8> rxFlag;
  UNUM32 urid = 0;
};

// Usage order: construct, adjust entity if needed, start(folder), createLink, start a primitive,
// then waitEnd or drain. stop() runs again from the destructor.
class DoipRig {
 public:
  // Simulator entity "gw" at 127.0.0.1 (ports chosen by the system).
  doipsim::EntityConfig entity;
  doipsim::DoipSimulator sim;
  std::filesystem::path dir;
  // Holds only the result of PDUCreateComLogicalLink from the last createLink, because createLink
  // returns a handle rather than the error.
  T_PDU_ERROR lastError = PDU_STATUS_NOERROR;
  // Filled from the module only after the module manager accepts it; stays PDU_HANDLE_UNDEF if
  // start() fails before that.
  UNUM32 hMod = PDU_HANDLE_UNDEF;
  std::shared_ptr<CModule_DOIP> module;
  EntityRecord record;

  // Ports of 0 let the system choose. start() reads the actual ports back from sim by the entity
  // name "gw", so that name must not change.
  DoipRig() {
    entity.name = "gw";
    entity.address = "127.0.0.1";
    entity.tcpPort = 0;
    entity.udpPort = 0;
    entity.vin = kVin;
    entity.logicalAddress = kGateway;
  }
  ~DoipRig() { stop(); }

  // dir: a writable folder for the configuration file and the log.
  bool start(const std::filesystem::path& folder, const std::string& logLevel = "WARNING",
             std::string* error = nullptr) {
    // Steps run in this order: simulator first (its ports are needed later), then the INI file,
    // services and PDUConstruct, the entity record, the module, and PDUModuleConnect. Any failure
    // returns false; stop() then cleans up only what was made.
    dir = folder;
    std::filesystem::create_directories(dir / "log");
    sim.addEntity(entity);
    if (!sim.start(error)) return false;
    {
      // The inner scope closes the stream, so the file is complete before usePath points the
      // library at it.
      std::ofstream ini(dir / "PDUAPI.INI");
      ini << "[Logging]\n\n[SETTING]\n";
    }
    CIniFile::get().usePath((dir / "PDUAPI.INI").string());
    // Entity status and power mode go over UDP on loopback only.
    UdpHandlerConfig udp;
    // Status and power-mode requests go to the simulator's system-chosen UDP port.
    udp.remotePort = sim.udpPort("gw");
    udp.announcementPort = 0;
    udp.startMirrorSocket = false;
    // A single loopback interface entry, so the UDP handler sees no other network.
    udp.interfaces = [] {
      UdpInterfaceEntry e;
      e.ifIndex = 1;
      e.address = htonl(INADDR_LOOPBACK);
      e.mask = htonl(0xFF000000u);
      e.broadcast = htonl(0x7FFFFFFFu);
      return std::vector<UdpInterfaceEntry>{e};
    };
    TestServices services;
    services.comParamSets = std::make_shared<CProtocolCatalogueSets>();
    // m_doip is set only when this callback runs. Every later step in start() dereferences it, so
    // construct must have invoked it.
    services.add([this, udp](CPduServices& s) {
      auto doip = std::make_shared<CDoipServices>();
      s.owned.push_back(doip);
      doip->entities.setUdpConfig(udp);
      registerDoipModuleKinds(s.moduleKinds, doip);
      m_doip = doip;
    });
    // Example: folder /tmp/t gives LogFilename='/tmp/t/log/pdu.log' LogLevel='WARNING'.
    std::string options = "LogFilename='" + (dir / "log" / "pdu.log").string() + "' LogLevel='" + logLevel + "'";
    if (services.construct(options.data(), nullptr) != PDU_STATUS_NOERROR) {
      if (error) *error = "PDUConstruct failed";
      return false;
    }
    // Set only after success, so stop() calls PDUDestruct only for an API that was actually
    // constructed.
    m_constructed = true;
    // The announcement mirrors the simulator entity's VIN, logical address, EID, GID and version.
    // The module built from this record therefore addresses the same entity.
    doip::VehicleAnnouncement a;
    std::copy(entity.vin.begin(), entity.vin.end(), a.vin.begin());
    a.logicalAddress = entity.logicalAddress;
    a.eid = entity.eid;
    a.gid = entity.gid;
    record = std::make_shared<CAnnounceRxMsg>(a, entity.version);
    // entity.address must be a valid IP address, because the parse result is dereferenced
    // directly.
    const doip::IpAddress ip = *doip::IpAddress::parse(entity.address);
    record->setIpAddress(ip);
    // Registers the simulator's system-chosen TCP port for that address, so the module's TCP
    // connection reaches the simulator.
    m_doip->sockets.setTcpPort(ip, sim.tcpPort("gw"));
    module = createDoIPModule(m_doip, CModule_DOIP::KIND_ENTITY, record);
    // The module manager of the API instance made by construct; null if no instance is current.
    CModuleManager* mm = CPduApi::current() ? CPduApi::current()->moduleManager() : nullptr;
    if (!module || !mm || !mm->addModule(module)) {
      if (error) *error = "module not added";
      return false;
    }
    hMod = module->hMod();
    // Connecting last means a test that gets true also has a connected module.
    if (PDUModuleConnect(hMod) != PDU_STATUS_NOERROR) {
      if (error) *error = "PDUModuleConnect failed";
      return false;
    }
    return true;
  }

  // The DoIP services of the current (or last) cycle: shared connections, tester-present groups.
  CDoipServices& doip() { return *m_doip; }

  // May run more than once; the destructor calls it again. Entities are shut down before
  // PDUDestruct, and m_constructed keeps PDUDestruct to one call per construct.
  void stop() {
    if (m_constructed) {
      m_doip->entities.shutdown();
      (void)PDUDestruct();
    }
    m_constructed = false;
    module.reset();
    sim.stop();
  }

  // The library's log: every file of the log folder, oldest first (the log
  // rotates into numbered files).
  std::string log() const {
    // Pairs sort by write time, then by path, which gives oldest-first text.
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> files;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dir / "log", ec))
      if (f.is_regular_file(ec)) files.emplace_back(f.last_write_time(ec), f.path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& [time, path] : files) {
      std::ifstream in(path);
      text.append((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return text;
  }

  // Creates a link on the DoIP resource with the ComParams and URID rows.
  UNUM32 createLink(const std::vector<std::pair<UNUM32, UNUM32>>& params, const std::vector<UridRow>& rows) {
    // One link on the module's DoIP bus type and protocol, with no pins.
    PDU_RSC_DATA rsc{CModule_DOIP::kBusType, CModule_DOIP::kProtocolId, 0, nullptr};
    UNUM32 hCll = PDU_HANDLE_UNDEF;
    UNUM8 flagBytes[4] = {0, 0, 0, 0};
    PDU_FLAG_DATA flags{4, flagBytes};
    // Example: createLink({{id, 5}}, rows) sets gateway and tester first, then each listed param
    // in order (a later one can override them), then the URID table. Only the creation error is
    // kept; setNumeric and setUrids results are ignored.
    lastError = PDUCreateComLogicalLink(hMod, &rsc, PDU_ID_UNDEF, nullptr, &hCll, &flags);
    if (lastError != PDU_STATUS_NOERROR) return PDU_HANDLE_UNDEF;
    setNumeric(hCll, CP_DoIPLogicalGatewayAddress, kGateway);
    setNumeric(hCll, CP_DoIPLogicalTesterAddress, kTester);
    for (const auto& [id, value] : params) setNumeric(hCll, id, value);
    setUrids(hCll, rows);
    return hCll;
  }

  T_PDU_ERROR setNumeric(UNUM32 hCll, UNUM32 id, UNUM32 value) {
    UNUM32 v = value;
    // findComParam(id) must know id, since its entry is dereferenced for the ComParam class.
    PDU_PARAM_ITEM item{PDU_IT_PARAM, id, PDU_PT_UNUM32, findComParam(id)->comParamClass, &v};
    return PDUSetComParam(hMod, hCll, &item);
  }

  T_PDU_ERROR setBytes(UNUM32 hCll, UNUM32 id, std::vector<UNUM8> bytes) {
    // bytes is taken by value so its buffer stays alive for the call. Its size is used as both
    // byte counts.
    PDU_PARAM_BYTEFIELD_DATA f{static_cast<UNUM32>(bytes.size()), static_cast<UNUM32>(bytes.size()), bytes.data()};
    PDU_PARAM_ITEM item{PDU_IT_PARAM, id, PDU_PT_BYTEFIELD, findComParam(id)->comParamClass, &f};
    return PDUSetComParam(hMod, hCll, &item);
  }

  UNUM32 getNumeric(UNUM32 hCll, UNUM32 id) {
    PDU_PARAM_ITEM* item = nullptr;
    // 0xFFFFFFFF is returned when the get fails or the item carries no data.
    UNUM32 v = 0xFFFFFFFFu;
    if (PDUGetComParam(hMod, hCll, id, &item) == PDU_STATUS_NOERROR && item && item->pComParamData)
      v = *static_cast<UNUM32*>(item->pComParamData);
    // The item is destroyed whenever one came back, even if reading it failed.
    if (item) PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
    return v;
  }

  T_PDU_ERROR setUrids(UNUM32 hCll, const std::vector<UridRow>& rows) {
    // All three vectors are sized before any pointer into them is taken, and they must outlive
    // PDUSetUniqueRespIdTable. Example with two rows: values is {ecu1, sec1, ecu2, sec2}, and
    // entry 1 points at params[2] with a count of 2.
    std::vector<UNUM32> values(rows.size() * 2);
    std::vector<PDU_PARAM_ITEM> params(rows.size() * 2);
    std::vector<PDU_ECU_UNIQUE_RESP_DATA> entries(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      values[2 * i] = rows[i].ecu;
      values[2 * i + 1] = rows[i].secondary;
      params[2 * i] = {PDU_IT_PARAM, CP_DoIPLogicalEcuAddress, PDU_PT_UNUM32, PDU_PC_UNIQUE_ID, &values[2 * i]};
      params[2 * i + 1] = {PDU_IT_PARAM, CP_DoIPSecondaryLogicalECUResponseAddress, PDU_PT_UNUM32, PDU_PC_UNIQUE_ID,
                           &values[2 * i + 1]};
      entries[i] = {rows[i].urid, 2, &params[2 * i]};
    }
    PDU_UNIQUE_RESP_ID_TABLE_ITEM table{PDU_IT_UNIQUE_RESP_ID_TABLE, static_cast<UNUM32>(rows.size()), entries.data()};
    return PDUSetUniqueRespIdTable(hMod, hCll, &table);
  }

  // Starts a primitive with one expected response that takes any answer.
  T_PDU_ERROR start(UNUM32 hCll, T_PDU_COPT type, std::vector<UNUM8> data, SNUM32 receiveCycles, UNUM32* hCoP,
                    SNUM32 sendCycles = 1, UNUM32 cycleTimeMs = 0) {
    PDU_COP_CTRL_DATA ctrl{};
    ctrl.Time = cycleTimeMs;
    // With no request data, send cycles become 0, so the primitive only receives.
    ctrl.NumSendCycles = data.empty() ? 0 : sendCycles;
    ctrl.NumReceiveCycles = receiveCycles;
    // One expected response that takes every answer (mask 00, pattern 00).
    UNUM8 mask = 0x00;
    UNUM8 pattern = 0x00;
    PDU_EXP_RESP_DATA expected{0, 1, 1, &mask, &pattern, 0, nullptr};
    // With receiveCycles of 0, no expected response is attached.
    if (receiveCycles != 0) {
      ctrl.NumPossibleExpectedResponses = 1;
      ctrl.pExpectedResponseArray = &expected;
    }
    return PDUStartComPrimitive(hMod, hCll, type, static_cast<UNUM32>(data.size()), data.data(), &ctrl, nullptr, hCoP);
  }

  // Fetches the link's event items until the primitive's final status (or
  // the time limit); every item is returned in order.
  std::vector<Event> waitEnd(UNUM32 hCll, UNUM32 hCoP, int limitMs = 10000) {
    std::vector<Event> out;
    // Polls every 200 µs. On timeout it returns whatever was collected, and finished() then yields
    // false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      PDU_EVENT_ITEM* item = nullptr;
      if (PDUGetEventItem(hMod, hCll, &item) != PDU_STATUS_NOERROR || item == nullptr) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      Event e = convert(*item);
      PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
      out.push_back(e);
      // Only a FINISHED or CANCELLED status of this primitive ends the loop. Items of other
      // primitives on the link are collected too, in order.
      if (e.type == PDU_IT_STATUS && e.hCop == hCoP &&
          (e.status == PDU_COPST_FINISHED || e.status == PDU_COPST_CANCELLED))
        break;
    }
    return out;
  }

  // Drains the link's queued items.
  std::vector<Event> drain(UNUM32 hCll) {
    std::vector<Event> out;
    for (;;) {
      PDU_EVENT_ITEM* item = nullptr;
      // Stops at the first empty or failed fetch; it never waits.
      if (PDUGetEventItem(hMod, hCll, &item) != PDU_STATUS_NOERROR || item == nullptr) return out;
      out.push_back(convert(*item));
      PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
    }
  }

  static Event convert(const PDU_EVENT_ITEM& item) {
    Event e;
    e.type = item.ItemType;
    e.hCop = item.hCop;
    // With no payload, only type and hCop are filled.
    if (item.pData == nullptr) return e;
    if (item.ItemType == PDU_IT_STATUS) e.status = *static_cast<const T_PDU_STATUS*>(item.pData);
    if (item.ItemType == PDU_IT_ERROR) {
      const auto* d = static_cast<const PDU_ERROR_DATA*>(item.pData);
      e.error = d->ErrorCodeId;
      e.extra = d->ExtraErrorInfoId;
    }
    if (item.ItemType == PDU_IT_RESULT) {
      const auto* r = static_cast<const PDU_RESULT_DATA*>(item.pData);
      if (r->pDataBytes) e.data.assign(r->pDataBytes, r->pDataBytes + r->NumDataBytes);
      if (r->RxFlag.pFlagData) e.rxFlag.assign(r->RxFlag.pFlagData, r->RxFlag.pFlagData + r->RxFlag.NumFlagBytes);
      e.urid = r->UniqueRespIdentifier;
    }
    return e;
  }

  // Filters keep the original order of the events.
  static std::vector<Event> results(const std::vector<Event>& events) {
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.type == PDU_IT_RESULT) out.push_back(e);
    return out;
  }
  static std::vector<Event> errors(const std::vector<Event>& events) {
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.type == PDU_IT_ERROR) out.push_back(e);
    return out;
  }
  // True only when the last event is the FINISHED status of hCoP; CANCELLED, an empty list and a
  // timeout all yield false.
  static bool finished(const std::vector<Event>& events, UNUM32 hCoP) {
    return !events.empty() && events.back().type == PDU_IT_STATUS && events.back().hCop == hCoP &&
           events.back().status == PDU_COPST_FINISHED;
  }

 private:
  bool m_constructed = false;
  std::shared_ptr<CDoipServices> m_doip;  // of the last cycle
};

// Waits (bounded) until pred holds.
template <typename Pred>
bool eventually(Pred pred, int ms = 5000) {
  // Checks pred every 2 ms, then once more after the deadline, so a condition that became true
  // during the last sleep still counts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace kr7::test
