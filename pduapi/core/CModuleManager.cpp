/*
 * Builds and keeps the module table of the API. create() ties the toolkit bridge's locator to the
 * table, then discover() fills it from the toolkit channel, the TargetIP settings and the
 * locator's device list. Every path ends in addModule(), which gives each module its handle.
 * Lookups, listings, connects, resource queries and removals work on snapshots from modules(),
 * taken under the shared table lock, so module calls run without that lock. Locator status changes
 * rerun updateFromDeviceList() under the exclusive API lock; it adds new devices and deletes
 * vanished ones.
 */
#include "pduapi/core/CModuleManager.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/DeviceRecord.h"
#include "pduapi/core/AModule.h"
#include "pduapi/core/CEvent.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CModuleKindRegistry.h"
#include "pduapi/core/CPduApi.h"
#include "pduapi/core/CPduServices.h"
#include "pduapi/core/CResourceTable.h"
#include "pduapi/core/IReachabilityProbe.h"
#include "pduapi/core/PduItems.h"
#include "platform/Clock.h"

namespace kr7 {

namespace {

// Strips spaces, tabs, CR and LF at both ends; an all-blank string gives an empty one, e.g. "
// LM_QR \r" gives "LM_QR".
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Splits on commas and trims each field; empty fields stay, so "a,,b" gives "a", "", "b", while
// one trailing comma adds no field.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, ',')) out.push_back(trim(part));
  return out;
}

// Maps the interface field of a TargetIP line; WLANP2P and WLAN compare case-insensitively, and
// any other text is kept as written.
std::string interfaceFromSetting(const std::string& s) {
  if (::strcasecmp(s.c_str(), "WLANP2P") == 0) return "WLAN Access Point";
  if (::strcasecmp(s.c_str(), "WLAN") == 0) return "WLAN Infrastructur";
  return s;
}

// Maps the device list's one-character interface code to the same texts; any unlisted character
// counts as USB.
std::string interfaceFromDigit(char d) {
  switch (d) {
    case '1':
      return "WLAN Access Point";
    case '2':
      return "WLAN Infrastructur";
    case '4':
      return "Ethernet";
    case '7':
      return "Bluetooth";
    case '8':
      return "UMTS";
    default:
      return "USB";
  }
}

// A TargetIP value that contains any of these anywhere names a locator, not a module address, and
// createStaticModules() skips it.
const char* locatorSelectors[] = {"KDT7302-Locator", "LM_QR-Locator", "KR7D-VCI-Locator", "RDP-Locator"};

}  // namespace

CModuleManager::CModuleManager(CPduServices& services, std::shared_ptr<IToolkitBridge> bridge)
    : m_services(services), m_bridge(std::move(bridge)) {}

// Back-end teardown comes first, while every module is still in the table.
CModuleManager::~CModuleManager() {
  if (m_services.teardown) m_services.teardown();
  deleteAll();
}

// Only TargetIP1 picks the device family: the three selectors map to families 0, 1 and 2, and a
// match also hooks the locator's status callback. Any other value, RDP-Locator included, calls no
// initDeviceFamily here.
void CModuleManager::create(const std::string& optionStr) {
  (void)optionStr;
  const std::string target1 = CIniFile::get().targetIp(1);
  static const struct {
    const char* selector;
    int family;
  } kFamilies[] = {{"KDT7302-Locator", 0}, {"LM_QR-Locator", 1}, {"KR7D-VCI-Locator", 2}};
  if (m_bridge) {
    for (const auto& f : kFamilies) {
      if (::strcasecmp(target1.c_str(), f.selector) == 0) {
        (void)m_bridge->initDeviceFamily(f.family);
        // Status changes of the locator rebuild the table on the I/O thread,
        // under the exclusive API lock, never on the locator's own thread.
        m_bridge->setStatusCallback([] {
          CPduApi::postExclusive([](CPduApi& api) {
            if (CModuleManager* mm = api.moduleManager()) (void)mm->updateFromDeviceList(true);
          });
        });
      }
    }
  }
  discover();
}

// The order sets the index sequence: the toolkit channel module, if any, takes the first index,
// then the static modules, then the locator's devices.
void CModuleManager::discover() {
  createToolkitChannelModule();
  createStaticModules();
  // Pass-thru and other-vendor modules and the remote-desktop path belong to
  // their back ends; they add their modules through addModule().
  (void)updateFromDeviceList(false);
}

std::shared_ptr<AModule> CModuleManager::createKind(const std::string& kind) const {
  return m_services.moduleKinds.create(kind);
}

// Toolkit channel kind 1 gives KLUX and kinds 2 or 3 give iQAR; any other kind adds nothing. The
// vehicle-ID flag is set before creation is checked, so it stays set even when no module is made.
void CModuleManager::createToolkitChannelModule() {
  if (!m_bridge) return;
  const int kind = m_bridge->toolkitChannelKind();
  const char* name = kind == 1 ? "KLUX" : (kind == 2 || kind == 3) ? "iQAR" : nullptr;
  if (name == nullptr) return;
  std::shared_ptr<AModule> m = createKind(name);
  setVehicleIdUnavailable(true);
  if (m) (void)addModule(m);
}

void CModuleManager::createStaticModules() {
  for (int n = 1; n <= CIniFile::kTargetIpMax; ++n) {
    const std::string value = CIniFile::get().targetIp(n);
    if (value.empty()) continue;
    bool selector = false;
    for (const char* s : locatorSelectors) selector = selector || value.find(s) != std::string::npos;
    if (selector) continue;

    const std::vector<std::string> f = splitComma(value);
    const std::string address = f.empty() ? std::string() : f[0];
    const std::string kind = f.size() > 1 ? f[1] : std::string();
    if (address.empty()) continue;
    if (!m_services.reachabilityProbe->isReachable(address)) {
      KLOG_WARNING("specified module seems to be not available (no ping)");
      continue;
    }
    std::string kindName;
    // No kind means KDT7302; the named kinds only add their trace line, and any other name goes to
    // the registry unchanged.
    if (kind.empty()) {
      KLOG_TRACE("create KDT7302-module pType==NULL");
      kindName = "KDT7302";
    } else if (::strcasecmp(kind.c_str(), "KDT7302") == 0) {
      KLOG_TRACE("create KDT7302-module pType==KDT7302");
      kindName = "KDT7302";
    } else if (::strcasecmp(kind.c_str(), "LM_QR") == 0) {
      KLOG_TRACE("create TX QR-module pType==TX_QR");
      kindName = "LM_QR";
    } else if (::strcasecmp(kind.c_str(), "KR7D-VCI") == 0) {
      KLOG_TRACE("create KR7D-VCI module");
      kindName = "KR7D-VCI";
    } else if (::strcasecmp(kind.c_str(), "LM_QR_24") == 0) {
      KLOG_TRACE("create TX QR 24-module pType==TX_QR_24");
      kindName = "LM_QR_24";
    } else {
      // iQAR, LXconnect, ZandorConnect, and any kind a back end registered.
      kindName = kind;
    }
    std::shared_ptr<AModule> m = createKind(kindName);
    if (!m) {
      KLOG_WARNING("no module pModul created!");
      continue;
    }
    // The module type decides the vehicle-ID flag: the last configured module of one of these six
    // types wins, and other types leave the flag as it was.
    const UNUM32 type = m->moduleTypeId();
    if (type == MODULE_TYPE_KDT7302 || type == MODULE_TYPE_LMQR || type == MODULE_TYPE_LMQR24)
      setVehicleIdUnavailable(false);
    else if (type == MODULE_TYPE_IQAR || type == MODULE_TYPE_LXCONNECT || type == MODULE_TYPE_ZANDOR_CONNECT)
      setVehicleIdUnavailable(true);
    m->setTarget(address);
    if (f.size() > 2 && !f[2].empty()) m->setSerialNumber(serialNumberValue(f[2]));
    if (f.size() > 3 && !f[3].empty()) m->setPersonalVciId(f[3]);
    if (f.size() > 4 && !f[4].empty()) m->setInterface(interfaceFromSetting(f[4]));
    (void)addModule(m);
  }
}

// Takes m_nextIndex as the index with no search for a free slot, so one occupied index makes the
// add fail.
bool CModuleManager::addModule(const std::shared_ptr<AModule>& module) {
  if (!module) return false;
  {
    std::unique_lock lock(m_tableLock);
    const std::uint16_t index = m_nextIndex;
    if (m_table.count(index) != 0) {
      KLOG_ERROR("Module index not empty %d", static_cast<int>(index));
      return false;
    }
    // Handle = 0x10000000 + ((type & 0xFF) << 16) + index; type 0x03 at index 5 gives 0x10030005,
    // which getModule() splits back by its low 16 bits.
    module->assignHandle(0x10000000u + ((module->moduleTypeId() & 0xFFu) << 16) + index);
    module->attachServices(m_services);
    m_table.emplace(index, module);
    // 0xFFFE wraps to 0, so index 0xFFFF (kIndexLimit) is never handed out.
    m_nextIndex = index >= 0xFFFE ? 0 : static_cast<std::uint16_t>(index + 1);
  }
  // Status is refreshed outside the table lock, after the module is already visible to lookups.
  module->refreshStatus();
  return true;
}

std::shared_ptr<AModule> CModuleManager::getModule(UNUM32 hMod) const {
  // A handle outside 0x10000000..0x1FFFFFFF cannot have come from addModule(). The entry found by
  // index must also carry the full handle, so the right index with another type byte is refused.
  if (hMod < 0x10000000u || hMod > 0x1FFFFFFFu) return nullptr;
  std::shared_lock lock(m_tableLock);
  auto it = m_table.find(static_cast<std::uint16_t>(hMod & 0xFFFFu));
  if (it == m_table.end() || it->second->hMod() != hMod) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<AModule>> CModuleManager::modules() const {
  std::shared_lock lock(m_tableLock);
  std::vector<std::shared_ptr<AModule>> out;
  out.reserve(m_table.size());
  for (const auto& e : m_table) out.push_back(e.second);
  return out;
}

std::size_t CModuleManager::moduleCount() const {
  std::shared_lock lock(m_tableLock);
  return m_table.size();
}

// Every module's status is refreshed first; modules then NOT_AVAIL, or whose moduleData() fails,
// are left out, and an empty result still goes to newModuleItem().
T_PDU_ERROR CModuleManager::listModules(PDU_MODULE_ITEM** out) {
  if (out == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  *out = nullptr;
  const auto all = modules();
  for (const auto& m : all) m->refreshStatus();

  std::vector<PDU_MODULE_DATA> data;
  for (const auto& m : all) {
    if (m->status() == PDU_MODST_NOT_AVAIL) continue;
    PDU_MODULE_DATA d{};
    if (m->moduleData(d) != PDU_STATUS_NOERROR) continue;
    KLOG_INFO("ModuleData[%d], hMod=0x%02X, ModuleName=%s", static_cast<int>(data.size()), d.hMod,
              d.pVendorModuleName != nullptr ? printableText(d.pVendorModuleName).c_str() : "");
    data.push_back(d);
  }
  PDU_MODULE_ITEM* item = PduItems::newModuleItem(data);
  if (item == nullptr) return PDU_ERR_FCT_FAILED;
  *out = item;
  return PDU_STATUS_NOERROR;
}

// Every module gets its call even after a failure; the first result that is not NOERROR is kept.
T_PDU_ERROR CModuleManager::connectAll(const std::function<T_PDU_ERROR(AModule&)>& connectOne) {
  T_PDU_ERROR first = PDU_STATUS_NOERROR;
  for (const auto& m : modules()) {
    const T_PDU_ERROR r = connectOne(*m);
    if (first == PDU_STATUS_NOERROR) first = r;
  }
  return first;
}

// Only operational modules are disconnected; the others count as success.
T_PDU_ERROR CModuleManager::disconnectAll() {
  T_PDU_ERROR first = PDU_STATUS_NOERROR;
  for (const auto& m : modules()) {
    if (!m->isOperational()) continue;
    const T_PDU_ERROR r = m->disconnectEntry();
    if (first == PDU_STATUS_NOERROR) first = r;
  }
  return first;
}

// The module is taken out under the exclusive lock, and destroy() runs after the lock is released.
T_PDU_ERROR CModuleManager::deleteModule(UNUM32 hMod) {
  if (hMod < 0x10000000u || hMod > 0x1FFFFFFFu) return PDU_ERR_INVALID_HANDLE;
  std::shared_ptr<AModule> m;
  {
    std::unique_lock lock(m_tableLock);
    auto it = m_table.find(static_cast<std::uint16_t>(hMod & 0xFFFFu));
    if (it == m_table.end() || it->second->hMod() != hMod) return PDU_ERR_INVALID_HANDLE;
    m = std::move(it->second);
    m_table.erase(it);
  }
  // Callers that still hold the module keep it alive; destroy() waits for
  // them through the module lock.
  m->destroy();
  return PDU_STATUS_NOERROR;
}

// Swaps the whole table out so each destroy() runs without the table lock; m_nextIndex keeps its
// value.
void CModuleManager::deleteAll() {
  std::map<std::uint16_t, std::shared_ptr<AModule>> table;
  {
    std::unique_lock lock(m_tableLock);
    table.swap(m_table);
  }
  for (auto& e : table) {
    KLOG_INFO("deleting module %d ... ", static_cast<int>(e.first));
    e.second->destroy();
  }
}

// Only the vehicle identification request is served at system level. It needs a handler in the
// services, the flag clear, a PDU_IT_IO_VEHICLE_ID_REQUEST item and a preselection mode of 0, 1 or
// 2. The four IDs below answer PDU_ERR_INVALID_HANDLE here, unlike unknown IDs.
T_PDU_ERROR CModuleManager::systemIoCtl(UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) {
  (void)out;
  switch (id) {
    case PDU_IOCTL_VEHICLE_ID_REQUEST: {
      const CPduServices::VehicleIdRequestHandler& handler = m_services.vehicleIdRequest;
      if (!handler || vehicleIdUnavailable()) return PDU_ERR_ID_NOT_SUPPORTED;
      if (in == nullptr || in->ItemType != PDU_IT_IO_VEHICLE_ID_REQUEST || in->pData == nullptr)
        return PDU_ERR_INVALID_PARAMETERS;
      const auto* req = static_cast<const PDU_IO_VEHICLE_ID_REQUEST_DATA*>(in->pData);
      if (req->PreselectionMode > 2) {
        KLOG_ERROR("Invalid Preselection Mode %d", static_cast<int>(req->PreselectionMode));
        return PDU_ERR_INVALID_PARAMETERS;
      }
      return handler(*this, *req);
    }
    case PDU_IOCTL_ENABLE_MIRRORMODE:
    case PDU_IOCTL_DISABLE_MIRRORMODE:
    case PDU_IOCTL_GET_DIAGNOSTIC_POWER_MODE:
    case PDU_IOCTL_GET_ENTITY_STATUS:
      return PDU_ERR_INVALID_HANDLE;
    default:
      return PDU_ERR_ID_NOT_SUPPORTED;
  }
}

// With no modules it succeeds and leaves *out null. The first module that has lost its connection,
// is NOT_READY or fails its entry stops the walk. The error from checkReady() is preferred, else
// PDU_ERR_COMM_PC_TO_VCI_FAILED, and the id arrays gathered so far are freed.
T_PDU_ERROR CModuleManager::resourceIdsAll(PDU_RSC_DATA* rscData, PDU_RSC_ID_ITEM** out) {
  *out = nullptr;
  const auto all = modules();
  if (all.empty()) return PDU_STATUS_NOERROR;
  std::vector<PDU_RSC_ID_ITEM_DATA> entries;
  T_PDU_ERROR result = PDU_STATUS_NOERROR;
  for (const auto& m : all) {
    if (m->connectionLost() || m->status() == PDU_MODST_NOT_READY) {
      result = m->checkReady() != PDU_STATUS_NOERROR ? m->checkReady() : PDU_ERR_COMM_PC_TO_VCI_FAILED;
      break;
    }
    PDU_RSC_ID_ITEM_DATA d{};
    const T_PDU_ERROR r = m->getResourceIdsEntry(rscData, &d);
    if (r != PDU_STATUS_NOERROR) {
      result = r;
      break;
    }
    entries.push_back(d);
  }
  auto freeEntries = [&entries] {
    for (auto& e : entries) std::free(e.pResourceIdArray);
  };
  if (result != PDU_STATUS_NOERROR) {
    freeEntries();
    return result;
  }
  PDU_RSC_ID_ITEM* item = PduItems::newRscIdItem(entries);
  if (item == nullptr) return PDU_ERR_FCT_FAILED;
  *out = item;
  return PDU_STATUS_NOERROR;
}

// A handle not in the table fails the whole call. A module without a table, or whose table does
// not know the resource, adds nothing; when no module knows it, the call fails.
T_PDU_ERROR CModuleManager::conflictingResources(UNUM32 resourceId, PDU_MODULE_ITEM* list,
                                                 PDU_RSC_CONFLICT_ITEM** out) {
  *out = nullptr;
  std::vector<PDU_RSC_CONFLICT_DATA> found;
  bool known = false;
  for (UNUM32 i = 0; i < list->NumEntries && list->pModuleData != nullptr; ++i) {
    const std::shared_ptr<AModule> m = getModule(list->pModuleData[i].hMod);
    // Nothing is handed out with an error, so the application has nothing to free.
    if (!m) return PDU_ERR_INVALID_PARAMETERS;
    const std::shared_ptr<CResourceTable> table = m->resourceTable();
    std::vector<UNUM32> ids;
    if (!table || !table->conflictingResources(resourceId, ids)) continue;
    known = true;
    for (const UNUM32 id : ids) found.push_back(PDU_RSC_CONFLICT_DATA{m->hMod(), id});
  }
  if (!known && found.empty()) return PDU_ERR_INVALID_PARAMETERS;
  PDU_RSC_CONFLICT_ITEM* item = PduItems::newRscConflictItem(found);
  if (item == nullptr) return PDU_ERR_FCT_FAILED;
  *out = item;
  return PDU_STATUS_NOERROR;
}

// Runs under m_mutex, so the flag is written directly below; calling setVehicleIdUnavailable()
// would lock the same mutex again.
bool CModuleManager::updateFromDeviceList(bool fromStatusCallback) {
  if (!m_bridge) return false;
  std::lock_guard<std::mutex> guard(m_mutex);
  // Candidates for removal: available modules that the locator lists.
  std::vector<UNUM32> candidates;
  for (const auto& m : modules())
    if (m->status() == PDU_MODST_AVAIL && !isLocalModuleType(m->moduleTypeId())) candidates.push_back(m->hMod());

  std::vector<ToolkitDeviceEntry> list;
  const bool ok = m_bridge->getDeviceList(list);
  KLOG_INFO("CToolkit3::GetDeviceList bRes:%s dwNumEntries:%d", ok ? "true" : "false", static_cast<int>(list.size()));
  if (!ok) return false;
  // A non-empty list clears the vehicle-ID flag; an empty one leaves it.
  if (!list.empty()) m_vehicleIdUnavailable = false;

  bool changed = false;
  int n = 0;
  for (const ToolkitDeviceEntry& e : list) {
    KLOG_INFO("%d:szId:%s", n, printableText(e.id).c_str());
    KLOG_INFO("%d:szAddrIPV4:%s", n, printableText(e.addrIpv4).c_str());
    KLOG_INFO("%d:szAddrIPV6:%s", n, printableText(e.addrIpv6).c_str());
    KLOG_INFO("%d:szStatus:%s", n, printableText(e.status).c_str());
    KLOG_INFO("%d:szSerialNumber:%s", n, printableText(e.serialNumber).c_str());
    KLOG_INFO("%d:szClip:%s", n, printableText(e.clip).c_str());
    KLOG_INFO("%d:szAlias:%s", n, printableText(e.alias).c_str());
    KLOG_INFO("%d:szHostAlias:%s", n, printableText(e.hostAlias).c_str());
    ++n;
    // IPv6 is preferred and any prefix length is cut, so "fe80::1/64" becomes "fe80::1".
    std::string address = !e.addrIpv6.empty() ? e.addrIpv6 : e.addrIpv4;
    address = address.substr(0, address.find('/'));
    const std::uint32_t serial = serialNumberValue(e.serialNumber);
    const std::string iface = interfaceFromDigit(e.interfaceDigit);

    bool exists = false;
    for (const auto& m : modules()) {
      if (isLocalModuleType(m->moduleTypeId())) continue;
      // A listed device counts as present when serial, address and interface text all match a
      // non-local module; that module then stays out of removal.
      if (m->serialNumber() == serial && m->target() == address && m->interfaceText() == iface) {
        exists = true;
        candidates.erase(std::remove(candidates.begin(), candidates.end(), m->hMod()), candidates.end());
        break;
      }
    }
    if (exists) continue;
    if (address.empty() || !m_services.reachabilityProbe->isReachable(address)) {
      KLOG_INFO("Ping %s failed, dropping module", printableText(address).c_str());
      continue;
    }
    // Device ids LMQR, LMQR24 and KR7DVCI pick their kinds; every other id is built as KDT7302.
    const char* kind = e.id == "LMQR"      ? "LM_QR"
                       : e.id == "LMQR24"  ? "LM_QR_24"
                       : e.id == "KR7DVCI" ? "KR7D-VCI"
                                           : "KDT7302";
    std::shared_ptr<AModule> m = createKind(kind);
    if (!m) {
      KLOG_WARNING("no module pModul created!");
      continue;
    }
    m->setTarget(address);
    m->setToolkitBridge(m_bridge);
    m->setSerialNumber(serial);
    if (!e.alias.empty()) m->setPersonalVciId(e.alias);
    m->setInterface(iface);
    // A status starting with '1' means busy, unless the bridge's cache has a locked state for this
    // serial, which then wins.
    bool busy = !e.status.empty() && e.status[0] == '1';
    bool cached = busy;
    if (m_bridge->lockedFromCache(serial, cached)) busy = cached;
    m->setStatusText(busy ? "busy" : "available");
    if (addModule(m)) changed = true;
  }
  // What is left are available non-local modules the list no longer names; each is deleted.
  for (UNUM32 h : candidates)
    if (deleteModule(h) == PDU_STATUS_NOERROR) changed = true;

  // A change found during discover() raises no event; only the status-callback path queues
  // PDU_INFO_MODULE_LIST_CHG.
  if (changed && fromStatusCallback) notifyModuleListChanged(platform::monotonicMicros32());
  return changed;
}

// Posts an info event with the undefined handle and the given timestamp to the system event queue;
// the queue's result is ignored.
void CModuleManager::notifyModuleListChanged(UNUM32 timestamp) {
  (void)CPduApi::queueSystemEvent(CEvent::makeInfo(PDU_HANDLE_UNDEF, nullptr, timestamp, PDU_INFO_MODULE_LIST_CHG, 0));
}

bool CModuleManager::vehicleIdUnavailable() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_vehicleIdUnavailable;
}

void CModuleManager::setVehicleIdUnavailable(bool on) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_vehicleIdUnavailable = on;
}

void CModuleManager::setNextIndex(std::uint16_t index) {
  std::unique_lock lock(m_tableLock);
  // An index of kIndexLimit or above becomes 0, keeping 0xFFFF unused.
  m_nextIndex = index >= kIndexLimit ? 0 : index;
}

std::uint16_t CModuleManager::nextIndex() const {
  std::shared_lock lock(m_tableLock);
  return m_nextIndex;
}

}  // namespace kr7
