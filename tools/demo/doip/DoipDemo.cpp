/*
 * Runs one DoIP session end to end on loopback. It starts a simulated gateway 0x1000 whose ECU
 * 0x1001 answers DID F190 with the VIN. It then builds the D-PDU API with DoIP services whose UDP
 * entity manager sees only the loopback interface. It walks the API through vehicle
 * identification, module and link setup, StartCommunication, a 22 F1 90 read, a timed session and
 * StopCommunication. KR7DVCI_ROOT, the INI file and the API log all point into a temporary
 * Workspace. The steps sit in a do/while(false), so any failure breaks out to the one teardown
 * that undoes link, module, API and simulator.
 */
#include "tools/demo/doip/DoipDemo.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/ComParamCatalogue.h"
#include "pduapi/doip/CDoIPEntityManager.h"
#include "pduapi/doip/CDoIPSocketManager.h"
#include "pduapi/doip/CDoipServices.h"
#include "pduapi/doip/CModule_DOIP.h"
#include "pduapi/library/PduExports.h"
#include "tools/doipsim/DoipSimulator.h"

namespace kr7::demo {

namespace {

constexpr const char* kVin = "KR7DEMOVIN0000001";
constexpr std::uint16_t kEcu = 0x1001;

std::vector<UdpInterfaceEntry> loopbackOnly() {
  UdpInterfaceEntry e;
  e.ifIndex = 1;
  e.address = htonl(INADDR_LOOPBACK);
  e.mask = htonl(0xFF000000u);
  e.broadcast = htonl(0x7FFFFFFFu);
  return {e};
}

// Writes bytes as upper-case hex separated by spaces, e.g. {0x62, 0xF1} gives "62 F1". Each write
// needs at most " XX" plus the terminator, which fits b[4].
std::string hex(const UNUM8* p, UNUM32 n) {
  std::string s;
  char b[4];
  for (UNUM32 i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

// The demo's own machine root and configuration, removed at the end.
struct Workspace {
  std::filesystem::path dir;
  Workspace() {
    std::string templ = (std::filesystem::temp_directory_path() / "kr7demo-doip-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) dir = templ;
  }
  ~Workspace() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

T_PDU_ERROR setNum(UNUM32 hMod, UNUM32 hCll, UNUM32 id, UNUM32 value) {
  // The parameter class comes from the catalogue entry for id. value is passed by address and only
  // has to live for the call.
  PDU_PARAM_ITEM item{PDU_IT_PARAM, id, PDU_PT_UNUM32, findComParam(id)->comParamClass, &value};
  return PDUSetComParam(hMod, hCll, &item);
}

// Runs one primitive and prints its items; the result bytes go to *answer.
bool run(std::ostream& out, UNUM32 hMod, UNUM32 hCll, T_PDU_COPT type, std::vector<UNUM8> data, SNUM32 receive,
         std::vector<UNUM8>* answer) {
  PDU_COP_CTRL_DATA ctrl{};
  // Primitives without data, such as StartCommunication and StopCommunication, get no send cycle.
  ctrl.NumSendCycles = data.empty() ? 0 : 1;
  ctrl.NumReceiveCycles = receive;
  UNUM8 mask = 0;
  UNUM8 pattern = 0;
  // The one expected response has a one-byte mask and pattern of 0, so matching does not depend on
  // the first byte. It is only attached when a reply is awaited.
  PDU_EXP_RESP_DATA expected{0, 1, 1, &mask, &pattern, 0, nullptr};
  if (receive != 0) {
    ctrl.NumPossibleExpectedResponses = 1;
    ctrl.pExpectedResponseArray = &expected;
  }
  UNUM32 hCoP = 0;
  if (PDUStartComPrimitive(hMod, hCll, type, static_cast<UNUM32>(data.size()), data.data(), &ctrl, nullptr, &hCoP) !=
      PDU_STATUS_NOERROR)
    return false;
  bool ok = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls events for at most 5 seconds, sleeping 1 ms when the queue is empty. Running out of time
  // returns false.
  while (std::chrono::steady_clock::now() < deadline) {
    PDU_EVENT_ITEM* item = nullptr;
    if (PDUGetEventItem(hMod, hCll, &item) != PDU_STATUS_NOERROR || item == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    bool end = false;
    // Only results of this primitive are copied; with several results, the last one is what
    // *answer holds.
    if (item->ItemType == PDU_IT_RESULT && item->hCop == hCoP) {
      const auto* r = static_cast<const PDU_RESULT_DATA*>(item->pData);
      if (answer) answer->assign(r->pDataBytes, r->pDataBytes + r->NumDataBytes);
      out << "  result: " << hex(r->pDataBytes, r->NumDataBytes) << "\n";
    } else if (item->ItemType == PDU_IT_ERROR) {
      const auto* e = static_cast<const PDU_ERROR_DATA*>(item->pData);
      out << "  error event 0x" << std::hex << e->ErrorCodeId << std::dec << " (" << e->ExtraErrorInfoId << ")\n";
      ok = false;
    } else if (item->ItemType == PDU_IT_STATUS && item->hCop == hCoP) {
      const T_PDU_STATUS s = *static_cast<const T_PDU_STATUS*>(item->pData);
      // FINISHED ends with the collected ok. CANCELLED ends as a failure.
      end = s == PDU_COPST_FINISHED || s == PDU_COPST_CANCELLED;
      if (end && s != PDU_COPST_FINISHED) ok = false;
    }
    // Every fetched item is destroyed, including ones that belong to other primitives.
    PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
    if (end) return ok;
  }
  return false;
}

}  // namespace

int runDoipDemo(const DoipDemoOptions& options, std::ostream& out) {
  Workspace ws;
  if (ws.dir.empty()) {
    out << "doip demo: no temporary folder\n";
    return 1;
  }
  // Everything machine-wide lives under the demo's own root.
  ::setenv("KR7DVCI_ROOT", (ws.dir / "root").c_str(), 1);
  std::filesystem::create_directories(ws.dir / "root");
  std::filesystem::create_directories(ws.dir / "log");

  doipsim::DoipSimulator sim;
  sim.setLogSink([](const std::string&) {});
  doipsim::EntityConfig entity;
  entity.name = "gw";
  entity.address = "127.0.0.1";
  // Port 0 lets the simulator choose its ports, which tcpPort and udpPort report after start.
  entity.tcpPort = 0;
  entity.udpPort = 0;
  entity.vin = kVin;
  entity.logicalAddress = 0x1000;
  doipsim::EcuConfig ecu;
  ecu.address = kEcu;
  // DID F190 answers the 17 VIN bytes.
  ecu.dids[0xF190] = doip::Bytes(entity.vin.begin(), entity.vin.end());
  entity.ecus.push_back(ecu);
  sim.addEntity(entity);
  std::string why;
  if (!sim.start(&why)) {
    out << "doip demo: simulator did not start: " << why << "\n";
    return 1;
  }
  out << "DoIP vehicle simulator: entity 0x1000 VIN " << kVin << " at 127.0.0.1 (TCP " << sim.tcpPort("gw") << ", UDP "
      << sim.udpPort("gw") << "), ECU 0x1001\n";

  UdpHandlerConfig udp;
  udp.remotePort = sim.udpPort("gw");
  udp.announcementPort = 0;
  udp.startMirrorSocket = false;
  udp.interfaces = &loopbackOnly;
  // The cycle's services: the DoIP kinds and an entity manager that talks UDP on loopback only.
  const auto doip = std::make_shared<CDoipServices>();
  // udp is captured by reference and lives in this function until teardown. doip is shared with
  // the factory so the demo can set its TCP port and shut its entities down later.
  const ServicesFactory services = [&udp, doip] {
    auto s = std::make_unique<CPduServices>();
    auto sets = std::make_shared<CProtocolCatalogueSets>();
    s->owned = {sets, doip};
    s->comParamSetMaker = sets.get();
    doip->entities.setUdpConfig(udp);
    registerDoipModuleKinds(s->moduleKinds, doip);
    s->vehicleIdRequest = doip->entities.RequestHandler();
    return s;
  };
  const doip::IpAddress loopback = doip::IpAddress::v4(127, 0, 0, 1);
  doip->sockets.setTcpPort(loopback, sim.tcpPort("gw"));

  // A minimal INI with only the two section headers, so the library reads this file with nothing
  // else in it.
  std::ofstream(ws.dir / "PDUAPI.INI") << "[Logging]\n\n[SETTING]\n";
  CIniFile::get().usePath((ws.dir / "PDUAPI.INI").string());
  std::string opts = "LogFilename='" + (ws.dir / "log" / "pdu.log").string() + "' LogLevel='ERROR'";
  if (constructWithServices(opts.data(), nullptr, services) != PDU_STATUS_NOERROR) {
    out << "doip demo: PDUConstruct failed\n";
    return 1;
  }
  int rc = 1;
  UNUM32 hMod = PDU_HANDLE_UNDEF;
  UNUM32 hCll = PDU_HANDLE_UNDEF;
  do {
    UNUM8 addr[4] = {127, 0, 0, 1};
    PDU_IP_ADDR_INFO dest{4, addr};
    PDU_IO_VEHICLE_ID_REQUEST_DATA req{};
    // Loopback is the only destination of the identification request.
    req.VehicleDiscoveryTime = 300;
    req.NumDestinationAddresses = 1;
    req.pDestinationAddress = &dest;
    PDU_DATA_ITEM item{PDU_IT_IO_VEHICLE_ID_REQUEST, &req};
    const T_PDU_ERROR idr = PDUIoCtl(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, PDU_IOCTL_VEHICLE_ID_REQUEST, &item, nullptr);
    out << "Vehicle identification request to 127.0.0.1: " << (idr == PDU_STATUS_NOERROR ? "sent" : "failed") << "\n";
    PDU_MODULE_ITEM* modules = nullptr;
    if (PDUGetModuleIds(&modules) != PDU_STATUS_NOERROR || modules == nullptr) break;
    for (UNUM32 i = 0; i < modules->NumEntries; ++i) {
      const PDU_MODULE_DATA& d = modules->pModuleData[i];
      // Only module type ids 6 through 9 are considered, and the first such module is used.
      if (d.ModuleTypeId < 6 || d.ModuleTypeId > 9) continue;
      hMod = d.hMod;
      out << "DoIP module 0x" << std::hex << d.hMod << std::dec << ": " << d.pVendorModuleName << "\n  "
          << d.pVendorAdditionalInfo << "\n";
      break;
    }
    // The module list is released once the handle has been copied out.
    PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(modules));
    if (hMod == PDU_HANDLE_UNDEF) {
      out << "doip demo: no DoIP entity found\n";
      break;
    }
    if (PDUModuleConnect(hMod) != PDU_STATUS_NOERROR) break;
    PDU_RSC_DATA rsc{CModule_DOIP::kBusType, CModule_DOIP::kProtocolId, 0, nullptr};
    UNUM8 flagBytes[4] = {0, 0, 0, 0};
    PDU_FLAG_DATA flags{4, flagBytes};
    if (PDUCreateComLogicalLink(hMod, &rsc, PDU_ID_UNDEF, nullptr, &hCll, &flags) != PDU_STATUS_NOERROR) break;
    // The gateway address must match the simulator entity's 0x1000. The tester present period is
    // converted from milliseconds by multiplying by 1000.
    setNum(hMod, hCll, CP_DoIPLogicalGatewayAddress, 0x1000);
    setNum(hMod, hCll, CP_DoIPLogicalTesterAddress, 0x0E00);
    setNum(hMod, hCll, CP_TesterPresentTime, options.testerPresentMs * 1000u);
    UNUM32 ecuValue = kEcu;
    UNUM32 noSecondary = 0;
    // One table row for ECU 0x1001, with a secondary response address of 0.
    PDU_PARAM_ITEM params[2] = {
        {PDU_IT_PARAM, CP_DoIPLogicalEcuAddress, PDU_PT_UNUM32, PDU_PC_UNIQUE_ID, &ecuValue},
        {PDU_IT_PARAM, CP_DoIPSecondaryLogicalECUResponseAddress, PDU_PT_UNUM32, PDU_PC_UNIQUE_ID, &noSecondary}};
    PDU_ECU_UNIQUE_RESP_DATA row{1, 2, params};
    PDU_UNIQUE_RESP_ID_TABLE_ITEM table{PDU_IT_UNIQUE_RESP_ID_TABLE, 1, &row};
    if (PDUSetUniqueRespIdTable(hMod, hCll, &table) != PDU_STATUS_NOERROR) break;
    // Routing activation happens here; the simulator's count of activation requests is printed
    // next.
    if (PDUConnect(hMod, hCll) != PDU_STATUS_NOERROR) {
      out << "doip demo: routing activation failed\n";
      break;
    }
    out << "Link 0x" << std::hex << hCll << std::dec << " connected to ECU 0x1001 (routing activation: "
        << sim.count("gw", doip::PayloadType::RoutingActivationRequest) << " request)\n";
    out << "StartCommunication:\n";
    if (!run(out, hMod, hCll, PDU_COPT_STARTCOMM, {}, 0, nullptr)) break;
    out << "ReadDataByIdentifier 22 F1 90:\n";
    std::vector<UNUM8> answer;
    if (!run(out, hMod, hCll, PDU_COPT_SENDRECV, {0x22, 0xF1, 0x90}, 1, &answer)) break;
    // A positive reply is 62 F1 90 followed by 17 VIN bytes, 20 in all. Bytes 3 to 19 are printed
    // as the VIN.
    if (answer.size() >= 3 + 17) out << "  VIN: " << std::string(answer.begin() + 3, answer.begin() + 20) << "\n";
    const std::uint64_t before = sim.testerPresentCount("gw");
    std::this_thread::sleep_for(std::chrono::milliseconds(options.keepSessionMs));
    // Counts tester present messages the simulator saw during the wait. The defaults, 1000 ms at a
    // 200 ms period, allow about five.
    const std::uint64_t sent = sim.testerPresentCount("gw") - before;
    out << "Session kept for " << options.keepSessionMs << " ms: " << sent << " tester present (3E 80, every "
        << options.testerPresentMs << " ms) counted by the simulator\n";
    out << "StopCommunication:\n";
    if (!run(out, hMod, hCll, PDU_COPT_STOPCOMM, {}, 0, nullptr)) break;
    // Success needs at least one tester present and a reply of exactly 20 bytes.
    rc = sent > 0 && answer.size() == 20 ? 0 : 1;
  } while (false);
  // The teardown runs in reverse order of setup, and only for the handles that were obtained.
  if (hCll != PDU_HANDLE_UNDEF) {
    (void)PDUDisconnect(hMod, hCll);
    (void)PDUDestroyComLogicalLink(hMod, hCll);
  }
  if (hMod != PDU_HANDLE_UNDEF) (void)PDUModuleDisconnect(hMod);
  // The entity manager is shut down before PDUDestruct, and the simulator is stopped last.
  doip->entities.shutdown();
  (void)PDUDestruct();
  sim.stop();
  out << (rc == 0 ? "DoIP demo: done\n" : "DoIP demo: FAILED\n");
  return rc;
}

}  // namespace kr7::demo
