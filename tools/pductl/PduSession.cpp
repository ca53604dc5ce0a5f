/*
 * Wraps one constructed D-PDU API for pductl's commands. PduSession runs PDUConstruct when created
 * and PDUDestruct when destroyed; in between it lists modules, runs DoIP vehicle identification
 * and picks a module. Link opens that module in order: module connect, link creation with its
 * event callback, ComParams, link connect. tearDown undoes these steps in reverse, both in the
 * destructor and after a failed construction. sendRecv starts one primitive and polls its event
 * items until the primitive ends, times out or is interrupted; the callback only wakes the poll
 * loop.
 */
#include "tools/pductl/PduSession.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace kr7::pductl {

namespace {

using Clock = std::chrono::steady_clock;

// These are the defaults when no protocol is given: DoIP modules get kDoipProtocol, and every
// other module gets kCanProtocol.
constexpr const char* kDoipProtocol = "ISO_14229_5_on_ISO_13400_2";
constexpr const char* kCanProtocol = "ISO_15765_3_on_ISO_15765_2";
// After a primitive is cancelled, sendRecv waits at most this long for it to end.
constexpr int kCancelWaitMs = 1000;
// This is the poll tick of sendRecv: the longest it sleeps between empty event queries unless the
// callback wakes it earlier.
constexpr int kEventPollMs = 50;

// The bus and DLC pins a protocol runs on; the first row whose marker the
// protocol's short name contains.
struct BusRow {
  const char* marker;
  const char* busType;
  std::vector<std::pair<UNUM32, const char*>> pins;
};

// Rows are matched by substring in table order, so the more specific marker must come first:
// "ISO_11898_3" precedes "ISO_11898". For example, kCanProtocol contains "ISO_15765" and gets the
// DWCAN bus on pins 6 and 14, while kDoipProtocol contains "ISO_13400" and gets IEEE_802_3 with no
// pins.
const std::vector<BusRow>& busTable() {
  static const std::vector<BusRow> rows = {
      {"ISO_13400", "IEEE_802_3", {}},
      {"ISO_11898_3", "ISO_11898_3_DWFTCAN", {{1, "HI"}, {9, "LOW"}}},
      {"ISO_15765", "ISO_11898_2_DWCAN", {{6, "HI"}, {14, "LOW"}}},
      {"ISO_11898", "ISO_11898_2_DWCAN", {{6, "HI"}, {14, "LOW"}}},
      {"SAE_J1939", "ISO_11898_2_DWCAN", {{6, "HI"}, {14, "LOW"}}},
      {"ISO_14230", "ISO_9141_2_UART", {{7, "K"}}},
      {"ISO_9141", "ISO_9141_2_UART", {{7, "K"}}},
  };
  return rows;
}

// Builds messages of the form "<call> failed: <error name> (0x<code>)", with the code in hex.
std::string errorText(const char* call, T_PDU_ERROR r) {
  char b[32];
  std::snprintf(b, sizeof b, " (0x%X)", r);
  return std::string(call) + " failed: " + pduErrorName(r) + b;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The range of a numeric ComParam type.
bool numericRange(T_PDU_PT type, std::int64_t* min, std::int64_t* max) {
  // Gives the inclusive bounds that a command-line value must fit. It returns false for byte
  // fields and structures, which setComParam handles separately.
  switch (type) {
    case PDU_PT_UNUM8:
      *min = 0;
      *max = 0xFF;
      return true;
    case PDU_PT_SNUM8:
      *min = -128;
      *max = 127;
      return true;
    case PDU_PT_UNUM16:
      *min = 0;
      *max = 0xFFFF;
      return true;
    case PDU_PT_SNUM16:
      *min = -32768;
      *max = 32767;
      return true;
    case PDU_PT_UNUM32:
      *min = 0;
      *max = 0xFFFFFFFFll;
      return true;
    case PDU_PT_SNUM32:
      *min = std::numeric_limits<std::int32_t>::min();
      *max = std::numeric_limits<std::int32_t>::max();
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ModuleInfo::isDoip() const { return vendorName.find("MVCI_ISO_13400_DoIP_") != std::string::npos; }

bool ModuleInfo::isDoipEntity() const { return field("Type") == "MVCI_ISO_13400_DoIP_Entity"; }

// A missing key gives "", so callers cannot tell an absent field from an empty one.
std::string ModuleInfo::field(const std::string& key) const {
  const auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

// Falls back to ModuleName when MVCIFriendlyName is missing or empty.
std::string ModuleInfo::displayName() const {
  const std::string friendly = field("MVCIFriendlyName");
  return friendly.empty() ? field("ModuleName") : friendly;
}

Json ModuleInfo::toJson() const {
  Json j;
  char handle[16];
  std::snprintf(handle, sizeof handle, "0x%08X", hMod);
  j["hMod"] = handle;
  j["type"] = typeId;
  j["status"] = pduStatusName(status);
  j["vendorModuleName"] = vendorName;
  j["vendorAdditionalInfo"] = additionalInfo;
  // DoIP modules are named by their Type field, and all others by displayName.
  j["name"] = isDoip() ? field("Type") : displayName();
  j["serial"] = field("SerialNumber");
  j["address"] = field("IP");
  return j;
}

// A Link calls this session's API, so it should end before the session runs PDUDestruct.
PduSession::PduSession(PduApi& api, Report& report) : m_api(api), m_report(report) {
  const T_PDU_ERROR r = m_api.construct(nullptr, nullptr);
  if (r != PDU_STATUS_NOERROR) throw Failure(kExitError, errorText("PDUConstruct", r));
}

PduSession::~PduSession() { (void)m_api.destruct(); }

std::vector<ModuleInfo> PduSession::modules() const {
  PDU_MODULE_ITEM* list = nullptr;
  // The list belongs to the library and is released at the end, only after every string has been
  // copied into a ModuleInfo.
  const T_PDU_ERROR r = m_api.getModuleIds(&list);
  if (r != PDU_STATUS_NOERROR) throw Failure(kExitError, errorText("PDUGetModuleIds", r));
  std::vector<ModuleInfo> out;
  for (UNUM32 i = 0; list != nullptr && i < list->NumEntries; ++i) {
    const PDU_MODULE_DATA& d = list->pModuleData[i];
    ModuleInfo m;
    m.hMod = d.hMod;
    m.typeId = d.ModuleTypeId;
    m.status = d.ModuleStatus;
    m.vendorName = d.pVendorModuleName != nullptr ? d.pVendorModuleName : "";
    m.additionalInfo = d.pVendorAdditionalInfo != nullptr ? d.pVendorAdditionalInfo : "";
    m.fields = parseVendorText(m.vendorName);
    // emplace does not overwrite, so a key present in both texts keeps the value from the vendor
    // name.
    for (auto& [k, v] : parseVendorText(m.additionalInfo)) m.fields.emplace(k, v);
    out.push_back(std::move(m));
  }
  m_api.release(list);
  return out;
}

void PduSession::identifyVehicles(const std::string& address, unsigned waitMs) {
  // 16 bytes fit an IPv6 address. With an empty address no destination is set, and
  // NumDestinationAddresses stays 0 from the zero initialisation.
  UNUM8 bytes[16] = {};
  PDU_IP_ADDR_INFO dest{4, bytes};
  PDU_IO_VEHICLE_ID_REQUEST_DATA req{};
  req.VehicleDiscoveryTime = waitMs;
  if (!address.empty()) {
    // The address is tried as IPv4 first, then as IPv6; anything else is bad input.
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
      dest.IpVersion = 4;
    } else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
      dest.IpVersion = 6;
    } else {
      throw Failure(kExitBadInput, "bad IP address '" + address + "'");
    }
    req.NumDestinationAddresses = 1;
    req.pDestinationAddress = &dest;
  }
  PDU_DATA_ITEM item{PDU_IT_IO_VEHICLE_ID_REQUEST, &req};
  T_PDU_ERROR r;
  {
    Progress progress("vehicle identification");
    r = m_api.ioCtl(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, PDU_IOCTL_VEHICLE_ID_REQUEST, &item, nullptr);
  }
  if (r != PDU_STATUS_NOERROR) throw Failure(kExitError, errorText("vehicle identification (PDUIoCtl)", r));
  // An interrupt seen after a successful call still ends the command, with the interrupted exit
  // code.
  if (interrupted()) throw Failure(kExitInterrupted, "interrupted");
}

ModuleInfo PduSession::selectModule(const std::string& wanted, bool wantDoip) const {
  const std::vector<ModuleInfo> list = modules();
  if (list.empty()) throw Failure(kExitBadInput, "no module: the library reports no VCI or DoIP entity");
  // A wanted text that parses as a number in 0..0xFFFFFFFF may also match a module handle; all
  // text comparisons below ignore case.
  const auto handle = parseNumber(wanted, 0, 0xFFFFFFFFll);
  const std::string s = lower(wanted);
  for (const ModuleInfo& m : list) {
    // With nothing wanted, the first module of the requested kind wins; for DoIP it must also be
    // an entity, not just any DoIP module.
    if (wanted.empty()) {
      if (m.isDoip() == wantDoip && (!wantDoip || m.isDoipEntity())) return m;
      continue;
    }
    // Modules are checked in list order and the first match wins, either by handle or by serial,
    // IP, display name, EID or LA.
    if (handle && static_cast<UNUM32>(*handle) == m.hMod) return m;
    if (s == lower(m.field("SerialNumber")) || s == lower(m.field("IP")) || s == lower(m.displayName()) ||
        s == lower(m.field("EID")) || s == lower(m.field("LA")))
      return m;
  }
  if (!wanted.empty()) throw Failure(kExitBadInput, "no module '" + wanted + "' (see pductl modules)");
  throw Failure(kExitBadInput, wantDoip ? "no module: no DoIP entity answered the vehicle identification"
                                        : "no module: the library reports no VCI");
}

UNUM32 PduSession::objectId(T_PDU_OBJT type, const std::string& name) const {
  UNUM32 id = PDU_ID_UNDEF;
  // getObjectId takes a non-const char*, so the name is copied first. Any error gives
  // PDU_ID_UNDEF, which callers test for.
  std::string copy = name;
  if (m_api.getObjectId(type, copy.data(), &id) != PDU_STATUS_NOERROR) return PDU_ID_UNDEF;
  return id;
}

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Ok:
      return "ok";
    case Outcome::Negative:
      return "negative";
    case Outcome::Timeout:
      return "timeout";
    case Outcome::Error:
      return "error";
    case Outcome::Interrupted:
      return "interrupted";
  }
  // This line is reached only for a value outside the enumerators.
  return "error";
}

Link::Link(PduSession& session, const ModuleInfo& module, const LinkOptions& options)
    : m_session(session), m_api(session.api()), m_options(options), m_hMod(module.hMod) {
  // An explicit protocol is used as given; resourceData refuses it if it is unknown or runs on the
  // wrong bus.
  m_protocol = options.protocol.empty() ? (module.isDoip() ? kDoipProtocol : kCanProtocol) : options.protocol;
  // Names are checked before anything is sent.
  (void)resourceData(module);
  try {
    {
      Progress progress("connecting the module");
      const T_PDU_ERROR r = m_api.moduleConnect(m_hMod);
      if (r != PDU_STATUS_NOERROR) throw Failure(kExitError, errorText("PDUModuleConnect", r));
    }
    // This is set only after a successful connect, so tearDown disconnects only what was actually
    // connected.
    m_moduleConnected = true;
    if (interrupted()) throw Failure(kExitInterrupted, "interrupted");
    create(module);
    setComParams(module);
    connectLink();
  } catch (...) {
    // No destructor runs for a link that failed half-way.
    tearDown();
    throw;
  }
}

Link::~Link() { tearDown(); }

// Undoes construction in reverse order and can run more than once, because each step clears its
// handle or flag. The callback is unregistered before the link is destroyed, so onEvent is not
// called for a Link that is going away.
void Link::tearDown() noexcept {
  if (m_hCll != PDU_HANDLE_UNDEF) {
    if (m_linkConnected) (void)m_api.disconnect(m_hMod, m_hCll);
    (void)m_api.registerEventCallback(m_hMod, m_hCll, nullptr);
    (void)m_api.destroyLink(m_hMod, m_hCll);
    m_hCll = PDU_HANDLE_UNDEF;
    m_linkConnected = false;
  }
  if (m_moduleConnected) (void)m_api.moduleDisconnect(m_hMod);
  m_moduleConnected = false;
}

PDU_RSC_DATA Link::resourceData(const ModuleInfo& module) {
  // Worked example: for kCanProtocol the protocol id is looked up, the "ISO_15765" row is chosen,
  // and pins 6 (HI) and 14 (LOW) are mapped to pin-type ids.
  const UNUM32 protocolId = m_session.objectId(PDU_OBJT_PROTOCOL, m_protocol);
  if (protocolId == PDU_ID_UNDEF) throw Failure(kExitBadInput, "unknown protocol '" + m_protocol + "'");
  const BusRow* row = nullptr;
  for (const BusRow& r : busTable()) {
    if (m_protocol.find(r.marker) != std::string::npos) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) throw Failure(kExitBadInput, "protocol '" + m_protocol + "' is not supported by pductl");
  // The IEEE_802_3 bus must go with a DoIP module and every other bus with a non-DoIP module, so
  // for example a CAN protocol on a DoIP entity is refused here.
  if ((std::string(row->busType) == "IEEE_802_3") != module.isDoip())
    throw Failure(kExitBadInput, "protocol '" + m_protocol + "' does not run on module " + module.displayName() +
                                     module.field("Type"));
  m_pins.clear();
  // The returned PDU_RSC_DATA points into m_pins, so m_pins must stay unchanged until createLink
  // has used it; it is rebuilt on each call.
  for (const auto& [pin, type] : row->pins) m_pins.push_back({pin, m_session.objectId(PDU_OBJT_PINTYPE, type)});
  return PDU_RSC_DATA{m_session.objectId(PDU_OBJT_BUSTYPE, row->busType), protocolId,
                      static_cast<UNUM32>(m_pins.size()), m_pins.empty() ? nullptr : m_pins.data()};
}

void Link::create(const ModuleInfo& module) {
  PDU_RSC_DATA rsc = resourceData(module);
  UNUM8 flagBytes[4] = {0, 0, 0, 0};
  PDU_FLAG_DATA flags{4, flagBytes};
  // this is passed as the link's tag, which onEvent later receives as cllTag.
  const T_PDU_ERROR r = m_api.createLink(m_hMod, &rsc, PDU_ID_UNDEF, this, &m_hCll, &flags);
  if (r != PDU_STATUS_NOERROR) {
    // The handle is cleared on failure so that tearDown does not try to destroy a link that was
    // never created.
    m_hCll = PDU_HANDLE_UNDEF;
    throw Failure(kExitError, errorText("PDUCreateComLogicalLink", r));
  }
  (void)m_api.registerEventCallback(m_hMod, m_hCll, &Link::onEvent);
}

void Link::setComParams(const ModuleInfo& module) {
  // DoIP addressing is set first; the user's NAME=VALUE assignments are applied after it.
  if (module.isDoip()) setDoipAddresses(module);
  for (const std::string& assignment : m_options.comParams) setComParam(assignment);
}

void Link::setNumber(const std::string& name, UNUM32 value) {
  // The current item is read only for its ComParamClass; the new value is always sent as UNUM32.
  const UNUM32 id = m_session.objectId(PDU_OBJT_COMPARAM, name);
  PDU_PARAM_ITEM* current = nullptr;
  if (id == PDU_ID_UNDEF || m_api.getComParam(m_hMod, m_hCll, id, &current) != PDU_STATUS_NOERROR || current == nullptr)
    throw Failure(kExitError, "the link has no ComParam " + name);
  const T_PDU_PC cls = current->ComParamClass;
  // The item is released before the set call, which is why cls was copied out of it first.
  m_api.release(current);
  PDU_PARAM_ITEM item{PDU_IT_PARAM, id, PDU_PT_UNUM32, cls, &value};
  const T_PDU_ERROR r = m_api.setComParam(m_hMod, m_hCll, &item);
  if (r != PDU_STATUS_NOERROR) throw Failure(kExitError, errorText(("PDUSetComParam " + name).c_str(), r));
}

void Link::setDoipAddresses(const ModuleInfo& module) {
  // The gateway address is the entity's LA field, which must parse within 0..0xFFFF.
  const auto gateway = parseNumber(module.field("LA"), 0, 0xFFFF);
  if (!gateway) throw Failure(kExitError, "the DoIP entity reports no logical address");
  setNumber("CP_DoIPLogicalGatewayAddress", static_cast<UNUM32>(*gateway));
  setNumber("CP_DoIPLogicalTesterAddress", m_options.testerAddress);
  // Without an ECU address in the options, the gateway's own address is the target.
  UNUM32 ecu = m_options.ecuAddress.value_or(static_cast<UNUM32>(*gateway));
  UNUM32 noSecondary = 0;
  PDU_PARAM_ITEM params[2] = {
      {PDU_IT_PARAM, m_session.objectId(PDU_OBJT_COMPARAM, "CP_DoIPLogicalEcuAddress"), PDU_PT_UNUM32, PDU_PC_UNIQUE_ID,
       &ecu},
      {PDU_IT_PARAM, m_session.objectId(PDU_OBJT_COMPARAM, "CP_DoIPSecondaryLogicalECUResponseAddress"), PDU_PT_UNUM32,
       PDU_PC_UNIQUE_ID, &noSecondary}};
  // The table has one row holding two unique-ID parameters: the ECU address and a secondary
  // response address of 0.
  PDU_ECU_UNIQUE_RESP_DATA row{1, 2, params};
  PDU_UNIQUE_RESP_ID_TABLE_ITEM table{PDU_IT_UNIQUE_RESP_ID_TABLE, 1, &row};
  const T_PDU_ERROR r = m_api.setUniqueRespIdTable(m_hMod, m_hCll, &table);
  if (r != PDU_STATUS_NOERROR) throw Failure(kExitError, errorText("PDUSetUniqueRespIdTable", r));
}

void Link::setComParam(const std::string& assignment) {
  // The assignment is split at the first '=', so the value may itself contain '='. An empty name
  // ("=5") is refused, while an empty value is passed on to parsing.
  const std::size_t eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0)
    throw Failure(kExitBadInput, "ComParam '" + assignment + "' is not NAME=VALUE");
  const std::string name = assignment.substr(0, eq);
  const std::string value = assignment.substr(eq + 1);
  const UNUM32 id = m_session.objectId(PDU_OBJT_COMPARAM, name);
  if (id == PDU_ID_UNDEF) throw Failure(kExitBadInput, "unknown ComParam '" + name + "'");
  PDU_PARAM_ITEM* current = nullptr;
  // A ComParam that the protocol does not use is reported as bad input, not as an API error.
  if (m_api.getComParam(m_hMod, m_hCll, id, &current) != PDU_STATUS_NOERROR || current == nullptr)
    throw Failure(kExitBadInput, "ComParam '" + name + "' is not used by protocol " + m_protocol);
  PDU_PARAM_ITEM item{PDU_IT_PARAM, id, current->ComParamDataType, current->ComParamClass, nullptr};
  // maxLen is read before current is released below, because pComParamData belongs to that item.
  const UNUM32 maxLen = current->ComParamDataType == PDU_PT_BYTEFIELD
                            ? static_cast<PDU_PARAM_BYTEFIELD_DATA*>(current->pComParamData)->ParamMaxLen
                            : 0;
  m_api.release(current);
  std::int64_t min = 0, max = 0;
  // Holds the parsed number in the width the ComParam declares; item points at it until
  // setComParam returns.
  union {
    UNUM8 u8;
    SNUM8 s8;
    UNUM16 u16;
    SNUM16 s16;
    UNUM32 u32;
    SNUM32 s32;
  } number{};
  Bytes bytes;
  PDU_PARAM_BYTEFIELD_DATA field{};
  if (numericRange(item.ComParamDataType, &min, &max)) {
    // Example: for a UNUM8 ComParam, "300" fails against 0..255, and the message shows that range.
    const auto v = parseNumber(value, min, max);
    if (!v)
      throw Failure(kExitBadInput, "ComParam " + name + ": value '" + value + "' is out of range " +
                                       std::to_string(min) + ".." + std::to_string(max));
    switch (item.ComParamDataType) {
      case PDU_PT_UNUM8:
        number.u8 = static_cast<UNUM8>(*v);
        break;
      case PDU_PT_SNUM8:
        number.s8 = static_cast<SNUM8>(*v);
        break;
      case PDU_PT_UNUM16:
        number.u16 = static_cast<UNUM16>(*v);
        break;
      case PDU_PT_SNUM16:
        number.s16 = static_cast<SNUM16>(*v);
        break;
      case PDU_PT_UNUM32:
        number.u32 = static_cast<UNUM32>(*v);
        break;
      // Only SNUM32 reaches this branch, since numericRange accepts just the six numeric types.
      default:
        number.s32 = static_cast<SNUM32>(*v);
        break;
    }
    item.pComParamData = &number;
  } else if (item.ComParamDataType == PDU_PT_BYTEFIELD) {
    std::string bad;
    const auto parsed = parseHexWords({value}, &bad);
    // The value is one hex word, and its byte count may not exceed the ComParam's maximum length.
    if (!parsed || parsed->size() > maxLen)
      throw Failure(kExitBadInput,
                    "ComParam " + name + ": '" + value + "' is not up to " + std::to_string(maxLen) + " hex bytes");
    bytes = *parsed;
    field = {maxLen, static_cast<UNUM32>(bytes.size()), bytes.data()};
    item.pComParamData = &field;
  } else {
    throw Failure(kExitBadInput, "ComParam " + name + " is a structure and cannot be set from the command line");
  }
  const T_PDU_ERROR r = m_api.setComParam(m_hMod, m_hCll, &item);
  if (r != PDU_STATUS_NOERROR)
    throw Failure(kExitBadInput, "ComParam " + name + "=" + value + " refused: " + pduErrorName(r));
}

void Link::connectLink() {
  T_PDU_ERROR r;
  {
    Progress progress("connecting the link");
    r = m_api.connect(m_hMod, m_hCll);
  }
  if (r != PDU_STATUS_NOERROR) throw Failure(kExitError, errorText("PDUConnect", r));
  m_linkConnected = true;
  if (interrupted()) throw Failure(kExitInterrupted, "interrupted");
}

// Runs on a library thread. It only records that something arrived and wakes waitForEvent; the
// items themselves are fetched on the caller's thread.
void Link::onEvent(T_PDU_EVT, UNUM32, UNUM32, void* cllTag, void*) {
  auto* self = static_cast<Link*>(cllTag);
  if (self == nullptr) return;
  {
    std::lock_guard lock(self->m_mutex);
    self->m_signalled = true;
  }
  // The notify comes after the lock is released, so the woken waiter does not have to block on the
  // mutex.
  self->m_cv.notify_all();
}

void Link::waitForEvent(int ms) {
  std::unique_lock lock(m_mutex);
  m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_signalled; });
  // The flag is cleared after every wait, so the next wait blocks until a new event arrives. A
  // signal that came before the wait is not lost, because the predicate sees it.
  m_signalled = false;
}

// Each event becomes a text line, and in JSON mode also an entry in the document's "events" array.
void Link::showEvent(const PDU_EVENT_ITEM& item) {
  Json j;
  j["itemType"] = item.ItemType;
  j["hCoP"] = item.hCop;
  j["timestamp"] = item.Timestamp;
  std::string text;
  char b[160];
  switch (item.ItemType) {
    case PDU_IT_STATUS: {
      const T_PDU_STATUS s = *static_cast<const T_PDU_STATUS*>(item.pData);
      j["status"] = pduStatusName(s);
      std::snprintf(b, sizeof b, "event PDU_IT_STATUS hCoP=0x%X %s", item.hCop, pduStatusName(s));
      break;
    }
    case PDU_IT_RESULT: {
      const auto* r = static_cast<const PDU_RESULT_DATA*>(item.pData);
      j["data"] = toHex(r->pDataBytes, r->NumDataBytes);
      std::snprintf(b, sizeof b, "event PDU_IT_RESULT hCoP=0x%X %u bytes", item.hCop, r->NumDataBytes);
      break;
    }
    case PDU_IT_ERROR: {
      const auto* e = static_cast<const PDU_ERROR_DATA*>(item.pData);
      j["error"] = pduEventErrorName(e->ErrorCodeId);
      j["extra"] = e->ExtraErrorInfoId;
      std::snprintf(b, sizeof b, "event PDU_IT_ERROR hCoP=0x%X %s extra=%u", item.hCop,
                    pduEventErrorName(e->ErrorCodeId), e->ExtraErrorInfoId);
      break;
    }
    case PDU_IT_INFO: {
      const auto* i = static_cast<const PDU_INFO_DATA*>(item.pData);
      j["info"] = i->InfoCode;
      j["extra"] = i->ExtraInfoData;
      std::snprintf(b, sizeof b, "event PDU_IT_INFO code=0x%X extra=%u", i->InfoCode, i->ExtraInfoData);
      break;
    }
    default:
      std::snprintf(b, sizeof b, "event item type 0x%X", item.ItemType);
      break;
  }
  text = b;
  Report& report = m_session.report();
  report.line("   " + text + " @" + std::to_string(item.Timestamp));
  if (report.json()) report.doc()["events"].push_back(j);
}

// Only items of this primitive are recorded; items of other primitives are shown in verbose mode
// and otherwise dropped. Every item is released here, so the caller must not use it afterwards.
// Returns true when the primitive reports FINISHED or CANCELLED.
bool Link::handleItem(PDU_EVENT_ITEM* item, UNUM32 hCoP, Exchange& ex, double elapsedMs) {
  if (m_options.verbose) showEvent(*item);
  bool end = false;
  if (item->hCop == hCoP) {
    if (item->ItemType == PDU_IT_RESULT) {
      const auto* r = static_cast<const PDU_RESULT_DATA*>(item->pData);
      Answer a;
      a.data.assign(r->pDataBytes, r->pDataBytes + r->NumDataBytes);
      a.elapsedMs = elapsedMs;
      a.timestamp = item->Timestamp;
      ex.answers.push_back(std::move(a));
    } else if (item->ItemType == PDU_IT_ERROR) {
      const auto* e = static_cast<const PDU_ERROR_DATA*>(item->pData);
      ex.errors.emplace_back(e->ErrorCodeId, e->ExtraErrorInfoId);
    } else if (item->ItemType == PDU_IT_STATUS) {
      const T_PDU_STATUS s = *static_cast<const T_PDU_STATUS*>(item->pData);
      end = s == PDU_COPST_FINISHED || s == PDU_COPST_CANCELLED;
    }
  }
  m_api.release(item);
  return end;
}

Exchange Link::sendRecv(const Bytes& request) {
  Exchange ex;
  ex.request = request;
  UNUM8 mask = 0, pattern = 0;
  // Requests one send cycle, one receive cycle and one expected response, built from zero mask and
  // pattern bytes.
  PDU_EXP_RESP_DATA expected{0, 1, 1, &mask, &pattern, 0, nullptr};
  PDU_COP_CTRL_DATA ctrl{};
  ctrl.NumSendCycles = 1;
  ctrl.NumReceiveCycles = 1;
  ctrl.NumPossibleExpectedResponses = 1;
  ctrl.pExpectedResponseArray = &expected;
  // The request is copied because startComPrimitive takes a non-const pointer.
  Bytes data = request;
  UNUM32 hCoP = PDU_HANDLE_UNDEF;
  const auto start = Clock::now();
  const T_PDU_ERROR r = m_api.startComPrimitive(m_hMod, m_hCll, PDU_COPT_SENDRECV, static_cast<UNUM32>(data.size()),
                                                data.data(), &ctrl, nullptr, &hCoP);
  if (r != PDU_STATUS_NOERROR) throw Failure(kExitError, errorText("PDUStartComPrimitive", r));
  Progress progress("waiting for the answer");
  // The timeout counts from before the start call. Example: with timeoutMs 2000, the primitive is
  // cancelled at about 2000 ms, and the loop ends at its CANCELLED status or at about 3000 ms,
  // whichever comes first.
  const auto deadline = start + std::chrono::milliseconds(m_options.timeoutMs);
  std::optional<Clock::time_point> cancelDeadline;
  for (;;) {
    PDU_EVENT_ITEM* item = nullptr;
    // Queued items are drained before any deadline is checked, so an answer that is already
    // waiting is never lost to a timeout.
    if (m_api.getEventItem(m_hMod, m_hCll, &item) == PDU_STATUS_NOERROR && item != nullptr) {
      if (handleItem(item, hCoP, ex, msSince(start))) break;
      continue;
    }
    const auto now = Clock::now();
    if (cancelDeadline) {
      if (now >= *cancelDeadline) break;  // the cancel itself has a limit
    } else if (interrupted() || now >= deadline) {
      ex.outcome = interrupted() ? Outcome::Interrupted : Outcome::Timeout;
      (void)m_api.cancelComPrimitive(m_hMod, m_hCll, hCoP);
      cancelDeadline = now + std::chrono::milliseconds(kCancelWaitMs);
    }
    waitForEvent(kEventPollMs);
  }
  // Errors decide the outcome only when the loop ended normally. Any error other than a receive
  // timeout gives Error, and receive timeouts alone give Timeout.
  if (ex.outcome == Outcome::Ok) {
    for (const auto& [code, extra] : ex.errors) {
      (void)extra;
      ex.outcome = code == PDU_ERR_EVT_RX_TIMEOUT ? Outcome::Timeout : Outcome::Error;
      if (ex.outcome == Outcome::Error) break;
    }
  }
  // Finishing with no answer at all counts as a timeout.
  if (ex.outcome == Outcome::Ok && ex.answers.empty()) ex.outcome = Outcome::Timeout;
  if (ex.outcome == Outcome::Ok) {
    const Bytes& last = ex.answers.back().data;
    // A UDS negative response (0x7F, service, code) as the last answer makes the outcome Negative.
    if (last.size() >= 3 && last[0] == 0x7F) ex.outcome = Outcome::Negative;
  }
  return ex;
}

}  // namespace kr7::pductl
