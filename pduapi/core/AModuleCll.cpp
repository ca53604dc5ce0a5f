// The link operations of AModule: creating, connecting, disconnecting and
// destroying links, ComParams and URID tables, ComPrimitives, link events,
// status, last error and the link IOCTLs. Each looks the link up (a link
// being destroyed is not found) and holds its lock for the call.
#include <cstring>
#include <mutex>

#include "pduapi/core/AModule.h"
#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/CCop.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CMonitorLogicalLink.h"
#include "pduapi/core/LinkResources.h"

namespace kr7 {

namespace {

constexpr UNUM32 kComParamIdLimit = 240;

std::shared_ptr<CComLogicalLink> findLink(const AModule& m, UNUM32 hCll) {
  std::shared_ptr<CComLogicalLink> link = m.linkAt(hCll);
  if (!link || link->beingDestroyed()) return nullptr;
  return link;
}

// Runs fn(link) under the link lock after the readiness rule and the lookup.
template <class Fn>
T_PDU_ERROR onLink(const AModule& m, UNUM32 hCll, Fn fn) {
  const T_PDU_ERROR ready = m.checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  std::shared_ptr<CComLogicalLink> link = findLink(m, hCll);
  if (!link) return PDU_ERR_INVALID_HANDLE;
  std::lock_guard<CComLogicalLink> g(*link);
  if (link->beingDestroyed()) return PDU_ERR_INVALID_HANDLE;
  return fn(*link);
}

}  // namespace

// ---- Links (link layer) ------------------------------------------------------------------------

T_PDU_ERROR AModule::createComLogicalLink(PDU_RSC_DATA* rscData, UNUM32 resourceId, void* cllTag, UNUM32* phCll,
                                          PDU_FLAG_DATA* flags) {
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  if (phCll == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  updateCableId();
  // The module mutex is held to the end, so the slot search, the table store and the back-end
  // set-up of two concurrent creations cannot pick the same slot.
  std::lock_guard<std::recursive_mutex> m(m_moduleMutex);

  LinkSetup setup;
  setup.cllTag = cllTag;
  if (flags != nullptr && flags->pFlagData != nullptr) {
    // At most the smaller of the setup's flag buffer and NumFlagBytes is copied; surplus bytes are
    // ignored and missing ones keep the defaults of LinkSetup.
    for (std::size_t i = 0; i < setup.createFlags.size() && i < flags->NumFlagBytes; ++i)
      setup.createFlags[i] = flags->pFlagData[i];
  }
  T_PDU_ERROR r = resolveLinkResource(*this, rscData, resourceId, setup);
  if (r != PDU_STATUS_NOERROR) return r;

  std::size_t slot = kNoLinkSlot;
  // False with a slot set means an existing trace link on the same channel; the application then
  // gets that link's own handle instead of a new link.
  if (!findLinkSlot(setup.resourceId, flags, slot)) {
    if (slot == kNoLinkSlot) return PDU_ERR_RESOURCE_BUSY;
    return shareMonitorLink(slot, cllTag, phCll);
  }
  // Handle from hMod's low byte and the slot, e.g. hMod 0x13, slot 2: 0x20000000 + 0x130000 + 2 =
  // 0x20130002.
  setup.hCll = makeLinkHandle(hMod(), slot);
  KLOG_TRACE("Create logical link for ResourceId=0x%02X, ControllerId=%d, CllId=%d", setup.resourceId, -1,
             static_cast<int>(slot));
  std::shared_ptr<CComLogicalLink> link;
  try {
    if (CComLogicalLink::isMonitorSetup(setup))
      link = std::make_shared<CMonitorLogicalLink>(*this, setup);
    else
      link = std::make_shared<CComLogicalLink>(*this, setup);
  } catch (const std::bad_alloc&) {
    KLOG_FATAL("Error on creating ComLogicalLink.");
    return PDU_ERR_FCT_FAILED;
  }
  r = attachLinkResource(*this, *link);
  if (r != PDU_STATUS_NOERROR) return r;
  bool stored = false;
  {
    std::lock_guard<std::mutex> g(m_linkTableMutex);
    // The link is stored only if the slot is still inside the table and empty; otherwise it is
    // destroyed and the creation fails.
    if (slot < m_linkTable.size() && !m_linkTable[slot]) {
      m_linkTable[slot] = link;
      stored = true;
    }
  }
  if (!stored) {
    (void)link->destroy();  // gives back the resource it was attached to
    return PDU_ERR_FCT_FAILED;
  }
  // The back end sees the link only after it is in the table; if it refuses, the link is destroyed
  // and the slot cleared only while it still holds this same link.
  r = onCreateCll(*link);
  if (r != PDU_STATUS_NOERROR) {
    (void)link->destroy();
    std::lock_guard<std::mutex> g(m_linkTableMutex);
    if (slot < m_linkTable.size() && m_linkTable[slot] == link) m_linkTable[slot] = nullptr;
    return r;
  }
  *phCll = setup.hCll;
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR AModule::shareMonitorLink(std::size_t slot, void* cllTag, UNUM32* phCll) {
  std::shared_ptr<CComLogicalLink> link;
  {
    std::lock_guard<std::mutex> g(m_linkTableMutex);
    if (slot < m_linkTable.size()) link = m_linkTable[slot];
  }
  auto* monitor = dynamic_cast<CMonitorLogicalLink*>(link.get());
  // dynamic_cast of an empty pointer yields nullptr, so an empty slot or a non-monitor link ends
  // as PDU_ERR_RESOURCE_BUSY before link is dereferenced.
  if (monitor == nullptr || link->beingDestroyed() || !monitor->isTraceLink()) return PDU_ERR_RESOURCE_BUSY;
  const T_PDU_ERROR r = monitor->makeShared(cllTag);
  if (r != PDU_STATUS_NOERROR) return r;
  *phCll = link->hCll();
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR AModule::destroyComLogicalLink(UNUM32 hCll) {
  // Module disconnect destroys the links of a lost module too.
  const T_PDU_ERROR ready = checkReady();
  // Unlike other link operations, a lost connection still lets destruction proceed although
  // checkReady fails.
  if (ready != PDU_STATUS_NOERROR && !connectionLost()) return ready;
  std::lock_guard<std::recursive_mutex> m(m_moduleMutex);
  std::shared_ptr<CComLogicalLink> link = findLink(*this, hCll);
  if (!link) return PDU_ERR_INVALID_HANDLE;
  // The application lets go of a shared trace link: it stays open for the trace.
  if (auto* monitor = dynamic_cast<CMonitorLogicalLink*>(link.get()); monitor != nullptr && monitor->isShared())
    return monitor->unshare();
  T_PDU_ERROR r;
  {
    // Destroy runs under the link's lock, so a call inside onLink that already holds it finishes
    // first.
    std::lock_guard<CComLogicalLink> g(*link);
    r = link->destroy();
  }
  // The slot is the low 16 bits, as makeLinkHandle packed it; it is cleared only if it still holds
  // the link just destroyed.
  const std::size_t slot = hCll & 0xFFFFu;
  std::lock_guard<std::mutex> g(m_linkTableMutex);
  if (slot < m_linkTable.size() && m_linkTable[slot] == link) m_linkTable[slot] = nullptr;
  return r;
}

T_PDU_ERROR AModule::connectComLogicalLink(UNUM32 hCll) {
  return onLink(*this, hCll, [](CComLogicalLink& l) { return l.connect(); });
}

T_PDU_ERROR AModule::disconnectComLogicalLink(UNUM32 hCll) {
  return onLink(*this, hCll, [](CComLogicalLink& l) { return l.disconnect(); });
}

// ---- ComPrimitives --------------------------------------------------------------------------

T_PDU_ERROR AModule::startComPrimitive(UNUM32 hCll, const std::shared_ptr<CCop>& cop) {
  return onLink(*this, hCll, [&cop](CComLogicalLink& l) { return l.startComPrimitive(cop); });
}

T_PDU_ERROR AModule::startComPrimitiveEntry(UNUM32 hCll, T_PDU_COPT type, UNUM32 size, const UNUM8* data,
                                            const PDU_COP_CTRL_DATA* ctrl, void* copTag, UNUM32* phCoP) {
  // Shared mode lets many entries run together; only connect and disconnect take the module lock
  // exclusively.
  std::shared_lock lock(m_moduleLock);
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  // Checking the handle first avoids creating a ComPrimitive for an unknown link; onLink repeats
  // the lookup under the link lock in startComPrimitive.
  if (!findLink(*this, hCll)) return PDU_ERR_INVALID_HANDLE;
  T_PDU_ERROR err = PDU_STATUS_NOERROR;
  std::shared_ptr<CCop> cop = CCop::create(type, size, data, ctrl, copTag, err);
  // Only a null result counts as failure here, and it is reported as out of memory.
  if (!cop) {
    KLOG_FATAL("out of memory");
    return PDU_ERR_FCT_FAILED;
  }
  const T_PDU_ERROR r = startComPrimitive(hCll, cop);
  // phCoP is optional and is written only when the start succeeded.
  if (r == PDU_STATUS_NOERROR && phCoP != nullptr) *phCoP = cop->hCoP();
  return r;
}

T_PDU_ERROR AModule::cancelComPrimitiveEntry(UNUM32 hCll, UNUM32 hCoP) {
  std::shared_lock lock(m_moduleLock);
  {
    std::lock_guard<std::mutex> g(m_linkTableMutex);
    // Without a link table the answer is not-connected when the module is not operational or
    // NOT_AVAIL, else a PC-to-VCI failure; once the table exists readiness is not checked, so
    // cancelling still reaches a link when checkReady would fail.
    if (!m_linkTableAllocated)
      return (!isOperational() || status() == PDU_MODST_NOT_AVAIL) ? PDU_ERR_MODULE_NOT_CONNECTED
                                                                   : PDU_ERR_COMM_PC_TO_VCI_FAILED;
  }
  std::shared_ptr<CComLogicalLink> link = findLink(*this, hCll);
  if (!link) return PDU_ERR_INVALID_HANDLE;
  std::lock_guard<CComLogicalLink> g(*link);
  return link->cancelComPrimitive(hCoP);
}

// ---- ComParams and URID tables -----------------------------------------------------------------

T_PDU_ERROR AModule::getComParam(UNUM32 hCll, UNUM32 id, PDU_PARAM_ITEM** out) {
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR) return ready;
  // Readiness is tested before the id, so a module that is not ready reports that even for id 240
  // or more.
  if (id >= kComParamIdLimit) return PDU_ERR_INVALID_PARAMETERS;
  return onLink(*this, hCll, [id, out](CComLogicalLink& l) { return l.getComParam(id, out); });
}

T_PDU_ERROR AModule::setComParam(UNUM32 hCll, PDU_PARAM_ITEM* item) {
  return onLink(*this, hCll, [item](CComLogicalLink& l) { return l.setComParam(item); });
}

T_PDU_ERROR AModule::getUniqueRespIdTable(UNUM32 hCll, PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) {
  return onLink(*this, hCll, [out](CComLogicalLink& l) { return l.getUniqueRespIdTable(out); });
}

T_PDU_ERROR AModule::setUniqueRespIdTable(UNUM32 hCll, PDU_UNIQUE_RESP_ID_TABLE_ITEM* table) {
  return onLink(*this, hCll, [table](CComLogicalLink& l) { return l.setUniqueRespIdTable(table); });
}

// ---- Link status, last error, events, callbacks, IOCTLs ------------------------------------------------

T_PDU_ERROR AModule::linkGetStatus(UNUM32 hCll, UNUM32 hCoP, T_PDU_STATUS* st, UNUM32* timestamp, UNUM32* extra) {
  return onLink(*this, hCll, [&](CComLogicalLink& l) { return l.getCopStatus(hCoP, st, timestamp, extra); });
}

T_PDU_ERROR AModule::linkGetLastError(UNUM32 hCll, T_PDU_ERR_EVT* code, UNUM32* hCoP, UNUM32* timestamp,
                                      UNUM32* extra) {
  return onLink(*this, hCll, [&](CComLogicalLink& l) { return l.getLastError(code, hCoP, timestamp, extra); });
}

T_PDU_ERROR AModule::linkGetEventItem(UNUM32 hCll, PDU_EVENT_ITEM** out) {
  // The event queue has its own lock: fetching does not wait for the worker.
  // What arrived before a lost connection stays fetchable, with the
  // lost-connection items behind it.
  const T_PDU_ERROR ready = checkReady();
  if (ready != PDU_STATUS_NOERROR && !connectionLost()) return ready;
  // No link lock is taken for fetching, unlike the other link operations.
  std::shared_ptr<CComLogicalLink> link = findLink(*this, hCll);
  if (!link) return PDU_ERR_INVALID_HANDLE;
  return link->getEventItem(out);
}

T_PDU_ERROR AModule::linkRegisterEventCallback(UNUM32 hCll, CALLBACKFNC fn) {
  return onLink(*this, hCll, [fn](CComLogicalLink& l) { return l.registerEventCallback(fn); });
}

T_PDU_ERROR AModule::linkIoCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) {
  return onLink(*this, hCll, [&](CComLogicalLink& l) { return l.ioCtl(id, in, out); });
}

}  // namespace kr7
