/*
 * Keeps the resource rows of a module, one channel record per pair of bus type and controller that
 * rows share, the count of links per resource, and the transmit-queue and physical-ComParam locks
 * of each channel. Rows come in through addResource, which finds or makes the channel; attachLink
 * gives a new link a ComParam store built on a copy of its channel's shared physical set, and
 * releaseLink drops it again. lock, unlock and writePhysicalComParams change channel state under
 * m_mutex, then resume links, queue info events and pass on copies after releasing it. Every table
 * field is read or changed only under m_mutex.
 */
#include "pduapi/core/CResourceTable.h"

#include <algorithm>

#include "pduapi/core/AComParamSet.h"
#include "pduapi/core/AModule.h"
#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/CComParams.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/IComParamSetMaker.h"

namespace kr7 {

namespace {
// Lock owners are link handles held as int64, so -1 can mark an unowned lock next to any UNUM32
// handle.
constexpr std::int64_t kNoOwner = -1;
constexpr UNUM32 kMonitorProtocol = 200;
constexpr UNUM32 kRawCanProtocol = 17;
constexpr UNUM32 kKwpOnKLineProtocol = 0;

using LinkList = std::vector<std::shared_ptr<CComLogicalLink>>;
}  // namespace

// One per pair of bus type and controller.
struct CResourceTable::Channel {
  UNUM32 busTypeId = 0;
  UNUM32 controller = kNoController;
  bool txLocked = false;
  bool comParamsLocked = false;
  // Handle of the link holding the transmit-queue lock, kNoOwner while unlocked; unlock and
  // releaseLocks compare it with the caller's handle.
  std::int64_t txOwner = kNoOwner;
  std::int64_t comParamsOwner = kNoOwner;
  // Set once the maker has been asked, even when it gave no set, so each channel asks at most
  // once; channelFor sets it at once for bus types above 2, which never get a set.
  bool physicalSetMade = false;
  std::unique_ptr<AComParamSet> physicalSet;  // shared by the links on the channel
  // Links whose transmit queue this channel's lock suspended.
  std::vector<std::weak_ptr<CComLogicalLink>> suspended;

  // Makes the shared set on first use. With no maker yet physicalSetMade stays false, so a call
  // after useComParamSetMaker tries again. Callers hold m_mutex.
  AComParamSet* sharedSet(const IComParamSetMaker* maker) {
    if (!physicalSetMade) {
      if (maker == nullptr) return nullptr;  // no set maker yet: try again later
      physicalSet = maker->makePhysicalSet(busTypeId);
      physicalSetMade = true;
    }
    return physicalSet.get();
  }
};

// channel is null when the row has no controller or an unsupported bus type. linkCount counts only
// non-monitor links and is what groupHasRoom sums; unavailable makes groupHasRoom report no room.
struct CResourceTable::Entry {
  ResourceRow row;
  Channel* channel = nullptr;
  UNUM32 linkCount = 0;
  bool unavailable = false;
  // Every link on the resource (monitor links included), for notifications.
  std::vector<std::pair<UNUM32, std::weak_ptr<CComLogicalLink>>> links;
};

CResourceTable::CResourceTable() = default;
CResourceTable::~CResourceTable() = default;

// ---- Filling ------------------------------------------------------------------------------------

CResourceTable::Channel* CResourceTable::channelFor(UNUM32 busTypeId, UNUM32 controller) {
  // Called under m_mutex. Rows with the same bus type and controller get the same record, e.g. two
  // rows on bus type 1, controller 0 share one Channel and so one lock state and one physical set.
  // Channels sit behind unique_ptr, so the returned pointer survives growth of m_channels.
  if (controller == kNoController) return nullptr;
  if (busTypeId > 5) {
    KLOG_ERROR("BusType %d not supported", static_cast<int>(busTypeId));
    return nullptr;
  }
  for (const auto& c : m_channels)
    if (c->busTypeId == busTypeId && c->controller == controller) return c.get();
  auto c = std::make_unique<Channel>();
  c->busTypeId = busTypeId;
  c->controller = controller;
  // Bus types 3 to 5 have a channel record without a physical set.
  if (busTypeId > 2) c->physicalSetMade = true;
  m_channels.push_back(std::move(c));
  return m_channels.back().get();
}

void CResourceTable::addResource(const ResourceRow& row) {
  std::lock_guard<std::mutex> g(m_mutex);
  auto e = std::make_unique<Entry>();
  e->row = row;
  e->channel = channelFor(row.busTypeId, row.controller);
  m_entries.push_back(std::move(e));
}

void CResourceTable::setPhysicalChangeHandler(std::function<void(UNUM32, UNUM32)> handler) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_physicalChange = std::move(handler);
}

// Note the argument order, controller first; every row of that pair is marked, not just one.
void CResourceTable::markUnavailable(UNUM32 controller, UNUM32 busTypeId) {
  std::lock_guard<std::mutex> g(m_mutex);
  for (auto& e : m_entries)
    if (e->row.controller == controller && e->row.busTypeId == busTypeId) e->unavailable = true;
}

// ---- Queries --------------------------------------------------------------------------------------

const CResourceTable::Entry* CResourceTable::findEntry(UNUM32 resourceId) const {
  // Linear scan returning the first row with the id; callers must hold m_mutex.
  for (const auto& e : m_entries)
    if (e->row.resourceId == resourceId) return e.get();
  return nullptr;
}

CResourceTable::Entry* CResourceTable::findEntry(UNUM32 resourceId) {
  for (auto& e : m_entries)
    if (e->row.resourceId == resourceId) return e.get();
  return nullptr;
}

std::size_t CResourceTable::size() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_entries.size();
}

bool CResourceTable::find(UNUM32 resourceId, ResourceInfo& info) const {
  std::lock_guard<std::mutex> g(m_mutex);
  const Entry* e = findEntry(resourceId);
  if (e == nullptr) return false;
  info.resourceId = e->row.resourceId;
  info.controller = e->row.controller;
  info.busTypeId = e->row.busTypeId;
  info.protocolId = e->row.protocolId;
  return true;
}

namespace {

// The requested pins must equal the row's pins as a set of (number, type), in any order. E.g. row
// {(6,1),(14,2)} matches a request [(14,2),(6,1)] but not [(6,1)]. A non-zero count with a null
// array never matches.
bool samePins(const std::vector<PDU_PIN_DATA>& mine, const PDU_RSC_DATA& req) {
  if (req.NumPinData != mine.size()) return false;
  if (req.NumPinData != 0 && req.pDLCPinData == nullptr) return false;
  for (const PDU_PIN_DATA& p : mine) {
    bool found = false;
    for (UNUM32 i = 0; i < req.NumPinData && !found; ++i)
      found = req.pDLCPinData[i].DLCPinNumber == p.DLCPinNumber && req.pDLCPinData[i].DLCPinTypeId == p.DLCPinTypeId;
    if (!found) return false;
  }
  return true;
}

bool samePinSet(const std::vector<PDU_PIN_DATA>& a, const std::vector<PDU_PIN_DATA>& b) {
  if (a.size() != b.size()) return false;
  for (const PDU_PIN_DATA& p : a) {
    const bool found = std::any_of(b.begin(), b.end(), [&p](const PDU_PIN_DATA& q) {
      return q.DLCPinNumber == p.DLCPinNumber && q.DLCPinTypeId == p.DLCPinTypeId;
    });
    if (!found) return false;
  }
  return true;
}

// Compares pin numbers only; pin types are ignored here, unlike in samePins and samePinSet.
bool sharePinNumber(const std::vector<PDU_PIN_DATA>& a, const std::vector<PDU_PIN_DATA>& b) {
  for (const PDU_PIN_DATA& p : a)
    for (const PDU_PIN_DATA& q : b)
      if (p.DLCPinNumber == q.DLCPinNumber) return true;
  return false;
}

}  // namespace

std::vector<UNUM32> CResourceTable::matchingResourceIds(const PDU_RSC_DATA& rscData) const {
  std::vector<UNUM32> out;
  std::lock_guard<std::mutex> g(m_mutex);
  for (const auto& e : m_entries)
    if (e->row.busTypeId == rscData.BusTypeId && e->row.protocolId == rscData.ProtocolId &&
        samePins(e->row.pins, rscData))
      out.push_back(e->row.resourceId);
  return out;
}

// Sums linkCount over every row with the same bus type, controller, group and pin set, e itself
// included, against the maxLinks of the first such row. E.g. two such rows with maxLinks 2 and one
// link each: total 2 is not below 2, so no room. Rows of one group that disagree on maxLinks set
// tableError and give no room.
bool CResourceTable::groupHasRoom(const Entry& e, bool& tableError) const {
  tableError = false;
  if (e.unavailable) return false;
  UNUM32 total = 0;
  const Entry* first = nullptr;
  for (const auto& o : m_entries) {
    if (o->row.busTypeId != e.row.busTypeId || o->row.controller != e.row.controller || o->row.group != e.row.group ||
        !samePinSet(o->row.pins, e.row.pins))
      continue;
    if (first == nullptr) first = o.get();
    if (o->row.maxLinks != first->row.maxLinks) {
      KLOG_ERROR("Invalid resource table detected! (ResourceId=0x%02X)", e.row.resourceId);
      tableError = true;
      return false;
    }
    total += o->linkCount;
  }
  return first != nullptr && total < first->row.maxLinks;
}

// Rows are tried in table order and the first with room wins. PDU_ERR_RESOURCE_BUSY means rows
// matched but all were full; PDU_ERR_INVALID_PARAMETERS means none matched. tableError is not
// looked at here.
T_PDU_ERROR CResourceTable::chooseResource(const PDU_RSC_DATA& rscData, UNUM32& resourceId) const {
  std::lock_guard<std::mutex> g(m_mutex);
  bool matched = false;
  for (const auto& e : m_entries) {
    if (e->row.busTypeId != rscData.BusTypeId || e->row.protocolId != rscData.ProtocolId ||
        !samePins(e->row.pins, rscData))
      continue;
    matched = true;
    bool tableError = false;
    if (groupHasRoom(*e, tableError)) {
      resourceId = e->row.resourceId;
      return PDU_STATUS_NOERROR;
    }
  }
  return matched ? PDU_ERR_RESOURCE_BUSY : PDU_ERR_INVALID_PARAMETERS;
}

T_PDU_ERROR CResourceTable::checkRoom(UNUM32 resourceId) const {
  std::lock_guard<std::mutex> g(m_mutex);
  const Entry* e = findEntry(resourceId);
  if (e == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  bool tableError = false;
  return groupHasRoom(*e, tableError) ? PDU_STATUS_NOERROR : PDU_ERR_RESOURCE_BUSY;
}

// No further link is also reported for a resource marked unavailable or whose group is
// inconsistent, since both make groupHasRoom false.
T_PDU_ERROR CResourceTable::resourceStatus(UNUM32 resourceId, UNUM32& status) const {
  std::lock_guard<std::mutex> g(m_mutex);
  const Entry* e = findEntry(resourceId);
  if (e == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  status = 0;
  if (e->linkCount != 0) status |= kRscStatusInUse;
  bool tableError = false;
  if (!groupHasRoom(*e, tableError)) status |= kRscStatusNoFurtherLink;
  if (e->channel != nullptr && e->channel->txLocked) status |= kRscStatusTxQueueLocked;
  if (e->channel != nullptr && e->channel->comParamsLocked) status |= kRscStatusComParamsLocked;
  return PDU_STATUS_NOERROR;
}

// Another row conflicts when it is on the same channel without a common pin number, or on another
// channel with one; same channel and common pin is no conflict. out is appended to, never cleared;
// false only for an unknown id.
bool CResourceTable::conflictingResources(UNUM32 resourceId, std::vector<UNUM32>& out) const {
  std::lock_guard<std::mutex> g(m_mutex);
  const Entry* e = findEntry(resourceId);
  if (e == nullptr) return false;
  for (const auto& o : m_entries) {
    if (o.get() == e) continue;
    const bool sameChannel = o->row.controller == e->row.controller && o->row.busTypeId == e->row.busTypeId;
    const bool commonPin = sharePinNumber(o->row.pins, e->row.pins);
    if ((sameChannel && !commonPin) || (!sameChannel && commonPin)) out.push_back(o->row.resourceId);
  }
  return true;
}

void CResourceTable::resourceNames(std::vector<std::pair<UNUM32, std::string>>& out) const {
  std::lock_guard<std::mutex> g(m_mutex);
  for (const auto& e : m_entries) out.emplace_back(e->row.resourceId, e->row.name);
}

UNUM32 CResourceTable::linkCount(UNUM32 resourceId) const {
  std::lock_guard<std::mutex> g(m_mutex);
  const Entry* e = findEntry(resourceId);
  return e != nullptr ? e->linkCount : 0;
}

// ---- Links -----------------------------------------------------------------------------------------

bool CResourceTable::isMonitorLink(const CComLogicalLink& link) {
  // The monitor protocol always counts; the raw CAN and K-Line protocols count only when the link
  // was created as a monitor request.
  const UNUM32 p = link.protocolId();
  if (p == kMonitorProtocol) return true;
  return (p == kRawCanProtocol || p == kKwpOnKLineProtocol) && link.isMonitorRequest();
}

// Runs in two passes: the shared set is cloned under m_mutex, the store is built and given to the
// link without it, then the entry is looked up again by id before registering, rather than holding
// the pointer across the unlocked gap.
T_PDU_ERROR CResourceTable::attachLink(AModule& module, CComLogicalLink& link) {
  const bool monitor = isMonitorLink(link);
  std::unique_ptr<AComParamSet> physical;
  UNUM32 controller = kNoController;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    Entry* e = findEntry(link.resourceId());
    if (e == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    controller = e->row.controller;
    if (e->channel != nullptr) {
      AComParamSet* shared = e->channel->sharedSet(m_setMaker);
      if (shared != nullptr) physical = shared->clone();
    }
  }
  std::shared_ptr<CComParams> store = CComParams::make(m_setMaker, module.moduleTypeId(), link.protocolId(),
                                                       module.hMod(), physical.get(), link.createFlags());
  if (!store) return PDU_ERR_FCT_FAILED;
  // A monitor link gets one bit for its controller, e.g. controller 3 gives 8; controllers from 32
  // up do not fit a 32-bit mask and are skipped.
  if (monitor && controller < 32) (void)store->setNumeric(CP_MonitoredChannels, 1u << controller);
  const T_PDU_ERROR r = link.setComParams(std::move(store));
  if (r != PDU_STATUS_NOERROR) return r;

  std::lock_guard<std::mutex> g(m_mutex);
  Entry* e = findEntry(link.resourceId());
  if (e == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  // Monitor links are registered for notifications but take no place in the group's link count.
  if (!monitor) ++e->linkCount;
  std::weak_ptr<CComLogicalLink> self = link.weak_from_this();
  e->links.emplace_back(link.hCll(), self);
  Channel* ch = e->channel;
  // A link joining a channel whose transmit queue another link holds starts suspended and is
  // recorded, so the unlock resumes it.
  if (ch != nullptr && ch->txLocked && ch->txOwner != static_cast<std::int64_t>(link.hCll())) {
    // Suspended under the table's mutex, so an unlock cannot slip in between.
    link.suspendTransmitQueue();
    ch->suspended.push_back(self);
  }
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CResourceTable::releaseLink(UNUM32 hCll, UNUM32 resourceId, bool monitorLink) {
  // Releasing a link not in the list returns no error, so a second release changes nothing. The
  // caller decides through monitorLink whether the count drops; the guard keeps it from wrapping
  // below zero. Expired entries are pruned from the suspended list too.
  if (!isLinkHandleInRange(hCll)) return PDU_ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> g(m_mutex);
  Entry* e = findEntry(resourceId);
  if (e == nullptr) {
    KLOG_ERROR("Unknown ResourceId assigned to LogicalLink");
    return PDU_ERR_FCT_FAILED;
  }
  const auto it = std::find_if(e->links.begin(), e->links.end(), [hCll](const auto& p) { return p.first == hCll; });
  if (it == e->links.end()) return PDU_STATUS_NOERROR;  // released before
  e->links.erase(it);
  if (!monitorLink && e->linkCount > 0) --e->linkCount;
  if (Channel* ch = e->channel) {
    std::erase_if(ch->suspended, [hCll](const std::weak_ptr<CComLogicalLink>& w) {
      const auto l = w.lock();
      return !l || l->hCll() == hCll;
    });
  }
  return PDU_STATUS_NOERROR;
}

// Collects the live links on every row sharing the channel, not just one resource, skipping
// exceptHCll and expired links. The module argument is not used. Callers hold m_mutex.
LinkList CResourceTable::linksOnChannel(const AModule&, const Channel* channel, UNUM32 exceptHCll) const {
  LinkList out;
  if (channel == nullptr) return out;
  for (const auto& e : m_entries) {
    if (e->channel != channel) continue;
    for (const auto& [h, w] : e->links) {
      if (h == exceptHCll) continue;
      if (auto l = w.lock()) out.push_back(std::move(l));
    }
  }
  return out;
}

// Called after m_mutex is released; the result of queueInfo is ignored.
void CResourceTable::notifyLockChange(const LinkList& links) const {
  for (const auto& l : links) {
    KLOG_TRACE("Signal physical ComParam change to link 0x%02X", l->hCll());
    (void)l->queueInfo(PDU_INFO_RSC_LOCK_CHG, 0);
  }
}

// ---- Locks -----------------------------------------------------------------------------------------

T_PDU_ERROR CResourceTable::lock(AModule& module, CComLogicalLink& link, UNUM32 mask) {
  // The lock is all or nothing: a bit already held, even by this same link, refuses the whole
  // mask. A mask with neither bit returns no error and changes nothing.
  const UNUM32 hCll = link.hCll();
  LinkList others;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    Entry* e = findEntry(link.resourceId());
    if (e == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    Channel* ch = e->channel;
    if (ch == nullptr) return PDU_ERR_FCT_FAILED;  // a resource without a channel of its own
    const bool wantParams = (mask & kLockPhysicalComParams) != 0;
    const bool wantTx = (mask & kLockTransmitQueue) != 0;
    // Either the whole mask is taken or nothing: a refused bit leaves no part held.
    if ((wantParams && ch->comParamsLocked) || (wantTx && ch->txLocked)) return PDU_ERR_RSC_LOCKED;
    if (!wantParams && !wantTx) return PDU_STATUS_NOERROR;
    others = linksOnChannel(module, ch, hCll);
    if (wantParams) {
      ch->comParamsLocked = true;
      ch->comParamsOwner = hCll;
    }
    if (wantTx) {
      ch->txLocked = true;
      ch->txOwner = hCll;
      // Every other link on the channel is suspended and recorded; the owner's own queue keeps
      // running.
      for (const auto& l : others) {
        l->suspendTransmitQueue();
        ch->suspended.push_back(l);
      }
    }
  }
  KLOG_TRACE("Resource for link 0x%02X was locked (LockMask=0x%02X)", hCll, mask);
  notifyLockChange(others);
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CResourceTable::unlock(AModule& module, CComLogicalLink& link, UNUM32 mask) {
  // Each bit is handled on its own, so one may be freed while the other fails; the ComParam result
  // wins in the return. E.g. both bits, ComParams owned by this link, transmit queue not locked:
  // ComParams are freed and PDU_ERR_RSC_NOT_LOCKED is returned.
  const UNUM32 hCll = link.hCll();
  const std::int64_t me = hCll;
  T_PDU_ERROR resultParams = PDU_STATUS_NOERROR;
  T_PDU_ERROR resultTx = PDU_STATUS_NOERROR;
  bool unlocked = false;
  LinkList others;
  LinkList toResume;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    Entry* e = findEntry(link.resourceId());
    if (e == nullptr) return PDU_ERR_INVALID_PARAMETERS;
    Channel* ch = e->channel;
    if (ch == nullptr) return PDU_ERR_RSC_NOT_LOCKED;
    if ((mask & kLockPhysicalComParams) != 0) {
      if (!ch->comParamsLocked) {
        resultParams = PDU_ERR_RSC_NOT_LOCKED;
      } else if (ch->comParamsOwner != me) {
        resultParams = PDU_ERR_RSC_LOCKED_BY_OTHER_CLL;
      } else {
        ch->comParamsLocked = false;
        ch->comParamsOwner = kNoOwner;
        unlocked = true;
      }
    }
    if ((mask & kLockTransmitQueue) != 0) {
      if (!ch->txLocked) {
        resultTx = PDU_ERR_RSC_NOT_LOCKED;
      } else if (ch->txOwner != me) {
        resultTx = PDU_ERR_RSC_LOCKED_BY_OTHER_CLL;
      } else {
        ch->txLocked = false;
        ch->txOwner = kNoOwner;
        unlocked = true;
        // Resumed after the mutex is released (resuming wakes the module);
        // suspend counts add up, so a lock taken in between stays in force.
        for (const auto& w : ch->suspended)
          if (auto l = w.lock()) toResume.push_back(std::move(l));
        ch->suspended.clear();
      }
    }
    // Others are told only when at least one bit was actually freed.
    if (unlocked) others = linksOnChannel(module, ch, hCll);
  }
  for (const auto& l : toResume) l->resumeTransmitQueue();
  if (unlocked) {
    KLOG_TRACE("Resource for link 0x%02X was unlocked (LockMask=0x%02X)", hCll, mask);
    notifyLockChange(others);
  }
  return resultParams != PDU_STATUS_NOERROR ? resultParams : resultTx;
}

void CResourceTable::releaseLocks(AModule& module, CComLogicalLink& link) {
  // The mask holds only the bits this link owns; m_mutex is released first because unlock takes
  // the same non-recursive mutex.
  UNUM32 mask = 0;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    const Entry* e = findEntry(link.resourceId());
    if (e == nullptr || e->channel == nullptr) return;
    const std::int64_t me = link.hCll();
    if (e->channel->comParamsLocked && e->channel->comParamsOwner == me) mask |= kLockPhysicalComParams;
    if (e->channel->txLocked && e->channel->txOwner == me) mask |= kLockTransmitQueue;
  }
  if (mask != 0) (void)unlock(module, link, mask);
}

// Returns the owning link handle, or -1 when unlocked, unknown or without a channel.
std::int64_t CResourceTable::comParamLockOwner(UNUM32 resourceId) const {
  std::lock_guard<std::mutex> g(m_mutex);
  const Entry* e = findEntry(resourceId);
  return (e != nullptr && e->channel != nullptr && e->channel->comParamsLocked) ? e->channel->comParamsOwner : kNoOwner;
}

std::int64_t CResourceTable::transmitLockOwner(UNUM32 resourceId) const {
  std::lock_guard<std::mutex> g(m_mutex);
  const Entry* e = findEntry(resourceId);
  return (e != nullptr && e->channel != nullptr && e->channel->txLocked) ? e->channel->txOwner : kNoOwner;
}

// ---- Physical ComParams ---------------------------------------------------------------------------

T_PDU_ERROR CResourceTable::writePhysicalComParams(AModule& module, CComLogicalLink& link, CComParams& store) {
  // Resources without a channel or without a physical set return no error and write nothing. When
  // another link holds the ComParam lock, the store takes back the shared values and
  // PDU_ERR_RSC_LOCKED is returned. A write that changes nothing notifies no one.
  const std::int64_t me = link.hCll();
  LinkList others;
  std::unique_ptr<AComParamSet> snapshot;
  std::function<void(UNUM32, UNUM32)> handler;
  UNUM32 controller = 0;
  UNUM32 busType = 0;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    Entry* e = findEntry(link.resourceId());
    if (e == nullptr || e->channel == nullptr) return PDU_STATUS_NOERROR;
    Channel* ch = e->channel;
    AComParamSet* shared = ch->sharedSet(m_setMaker);
    if (shared == nullptr || store.physicalSet() == nullptr) return PDU_STATUS_NOERROR;
    if (ch->comParamsLocked && ch->comParamsOwner != me) {
      (void)store.takePhysicalComParams(shared);
      return PDU_ERR_RSC_LOCKED;
    }
    bool changed = false;
    if (!store.writePhysicalComParams(shared, changed)) return PDU_ERR_FCT_FAILED;
    if (!changed) return PDU_STATUS_NOERROR;
    others = linksOnChannel(module, ch, link.hCll());
    // The snapshot is copied under m_mutex so the other links' buffers can be updated after it is
    // released without reading the shared set.
    snapshot = shared->clone();
    handler = m_physicalChange;
    controller = ch->controller;
    busType = ch->busTypeId;
  }
  if (handler) handler(controller, busType);
  for (const auto& l : others) {
    KLOG_TRACE("Signal physical ComParam change to link 0x%02X", l->hCll());
    (void)l->queueInfo(PDU_INFO_PHYS_COMPARAM_CHG, 0);
    // Both the working and the active buffer of each other link take the new values, so a later
    // apply of the working buffer does not bring back old physical values.
    for (const std::shared_ptr<CComParams>& s : {l->workingBuffer(), l->activeBuffer()})
      if (s) (void)s->takePhysicalComParams(snapshot.get());
  }
  return PDU_STATUS_NOERROR;
}

// Channels whose set was not yet made because no maker was present will use this maker on their
// next sharedSet call.
void CResourceTable::useComParamSetMaker(const IComParamSetMaker* maker) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_setMaker = maker;
}

// The caller owns the copy; null when the resource is unknown, has no channel or its channel has
// no set.
std::unique_ptr<AComParamSet> CResourceTable::physicalSetCopy(UNUM32 resourceId) const {
  std::lock_guard<std::mutex> g(m_mutex);
  const Entry* e = findEntry(resourceId);
  if (e == nullptr || e->channel == nullptr) return nullptr;
  AComParamSet* shared = e->channel->sharedSet(m_setMaker);
  return shared != nullptr ? shared->clone() : nullptr;
}

}  // namespace kr7
