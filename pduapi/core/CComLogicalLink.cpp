/*
 * Implements one logical link: its recursive lock, its event queue, connect, disconnect and
 * destroy, and the life of its ComPrimitives. A started primitive moves from the idle queue
 * (m_copQueue) to the execute queue when the module's worker calls executeNext, and leaves it
 * through complete or a cancel. A primitive that ends and reports to the application is parked in
 * the finish queue until its final status item is fetched or discarded, which CCopEndEvent tracks.
 * While startComPrimitive runs, the items the start queues are held per thread and flushed, still
 * under the link lock, once the start returns.
 */
#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/LockOrder.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "pduapi/core/AModule.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CPduApi.h"
#include "pduapi/core/FrameItems.h"
#include "pduapi/core/PduItems.h"

namespace kr7 {

// ---- Link lock ----------------------------------------------------------------------

void CLinkLock::lock() {
  // The lock-order entry is recorded before the owner check, so every lock(), nested or not, adds
  // one entry and each unlock() removes one.
  lockorder::acquire(LockLevel::kLink);
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(m_mutex);
  // Recursive entry by the owner only deepens the count; it never waits, so a method holding the
  // lock may call others that take it again.
  if (m_depth > 0 && m_owner == me) {
    ++m_depth;
    return;
  }
  // Another thread waits until the owner has dropped every nesting level.
  m_cv.wait(g, [this] { return m_depth == 0; });
  m_owner = me;
  m_depth = 1;
}

// Never blocks: it fails only when another thread owns the lock, and records the lock-order entry
// only on success, so a failed attempt leaves nothing to release.
bool CLinkLock::try_lock() {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_depth > 0 && m_owner != me) return false;
  m_owner = me;
  ++m_depth;
  lockorder::acquired(LockLevel::kLink);
  return true;
}

void CLinkLock::unlock() {
  std::lock_guard<std::mutex> g(m_mutex);
  // An unlock by a thread that does not own the lock, or of a free lock, changes nothing.
  if (m_depth <= 0 || m_owner != std::this_thread::get_id()) return;
  lockorder::release(LockLevel::kLink);
  if (--m_depth == 0) {
    m_owner = std::thread::id();
    m_cv.notify_one();
  }
}

// Drops every nesting level at once and returns how many there were, so reacquire can restore
// them; for example, a lock held three times returns 3 and removes three lock-order entries. A
// caller that does not own it gets 0.
int CLinkLock::releaseAll() {
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_depth <= 0 || m_owner != std::this_thread::get_id()) return 0;
  const int depth = m_depth;
  for (int i = 0; i < depth; ++i) lockorder::release(LockLevel::kLink);
  m_depth = 0;
  m_owner = std::thread::id();
  m_cv.notify_one();
  return depth;
}

void CLinkLock::reacquire(int depth) {
  if (depth <= 0) return;
  // One ordered acquire plus depth-1 plain records gives back exactly the entries releaseAll
  // removed: depth 3 records one acquire and two acquired before the wait.
  lockorder::acquire(LockLevel::kLink);
  for (int i = 1; i < depth; ++i) lockorder::acquired(LockLevel::kLink);
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(m_mutex);
  m_cv.wait(g, [this] { return m_depth == 0; });
  m_owner = me;
  m_depth = depth;
}

bool CLinkLock::heldByCaller() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_depth > 0 && m_owner == std::this_thread::get_id();
}

namespace {

// Items a thread queues on a link while it starts a primitive there, held
// until the request is on the wire: what the application waits for (the
// answer) does not wait behind the bookkeeping of the start. The starting
// thread holds the link's lock throughout, and the answer's handling takes
// it, so the held items still come before anything the answer brings.
struct HeldEvents {
  // A status item is made when it is queued; any other item is made already.
  struct Held {
    // Either item is set, or item is null and the remaining fields build a status item when the
    // held items are flushed, with the time taken when it was held.
    std::unique_ptr<CEvent> item;
    UNUM32 hCoP = 0;
    void* copTag = nullptr;
    UNUM32 timestamp = 0;
    T_PDU_STATUS status = 0;
  };
  const CComLogicalLink* link = nullptr;
  std::vector<Held> items;
};
// One per thread, and only for one link at a time: the outermost start on the thread decides which
// link holds.
thread_local HeldEvents* t_heldEvents = nullptr;

// What this thread holds for link while it starts a primitive there, or none.
HeldEvents* heldFor(const CComLogicalLink& link) noexcept {
  // Items queued by this thread for any other link are not held and go straight to their queue.
  return t_heldEvents != nullptr && t_heldEvents->link == &link ? t_heldEvents : nullptr;
}

// Holds h; false, with h as it was (to be queued now), when there is no
// memory to hold it.
bool hold(HeldEvents& held, HeldEvents::Held& h) noexcept {
  // If push_back throws, h still owns its item, and the caller takes it back from h and queues it
  // at once.
  try {
    held.items.push_back(std::move(h));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

class CHoldEventsWhileStarting {
 public:
  explicit CHoldEventsWhileStarting(CComLogicalLink& link) : m_link(link) {
    // A nested start leaves m_held unset, so its destructor returns at once and the outer start
    // flushes everything.
    if (t_heldEvents != nullptr) return;  // an outer start holds already
    m_held.link = &link;
    t_heldEvents = &m_held;
  }
  // In startComPrimitive this object is declared after the lock guard, so it is destroyed first
  // and the flush runs while the link lock is still held.
  ~CHoldEventsWhileStarting() {
    if (t_heldEvents != &m_held) return;
    // Cleared before the loop so that the queueEvent calls below go to the queue instead of being
    // held again; items are queued in the order they were held.
    t_heldEvents = nullptr;
    for (HeldEvents::Held& h : m_held.items) {
      if (h.item) {
        if (!m_link.queueEvent(std::move(h.item)))
          KLOG_LINK(LogLevel::Error, m_link.hCll(), "Event item of a started ComPrimitive could not be queued");
      } else if (!m_link.queueEvent(CEvent::makeStatus(h.hCoP, h.copTag, h.timestamp, h.status))) {
        KLOG_LINK(LogLevel::Error, m_link.hCll(), "CoP status could not be queued (CoP 0x%02X)", h.hCoP);
      }
    }
  }
  CHoldEventsWhileStarting(const CHoldEventsWhileStarting&) = delete;
  CHoldEventsWhileStarting& operator=(const CHoldEventsWhileStarting&) = delete;

 private:
  CComLogicalLink& m_link;
  HeldEvents m_held;
};

// The final status item of a primitive (FINISHED or CANCELLED). The primitive
// waits in the finish queue exactly as long as this item exists: when the
// application fetches it the link frees the primitive with its log lines;
// when the item is lost anywhere (circular overflow, limited queue full,
// queue cleared, replaced, locked or destroyed) its destructor frees it.
class CCopEndEvent : public CEvent {
 public:
  // The weak pointer lets the item outlive the finish queue: if the link is gone, lock() yields
  // null and the destructor does nothing.
  CCopEndEvent(PDU_EVENT_ITEM* item, std::weak_ptr<CCopQueue> finishQueue, UNUM32 hCoP, T_PDU_STATUS status,
               UNUM32 hCll) noexcept
      : CEvent(item), m_finishQueue(std::move(finishQueue)), m_hCoP(hCoP), m_status(status), m_hCll(hCll) {}

  ~CCopEndEvent() override {
    // After fetched(), the primitive has already been removed, so the destructor must not try
    // again.
    if (m_done) return;
    if (std::shared_ptr<CCopQueue> q = m_finishQueue.lock()) {
      // Only Ok is logged; when the queue was cleared already there is nothing left to remove.
      if (q->removeById(m_hCoP) == QueueResult::Ok)
        KLOG_LINK(LogLevel::Debug, m_hCll,
                  "ComPrimitive (hCop=0x%02X) freed: its final status item was discarded (FinishQueue contains %zu)",
                  m_hCoP, q->count());
    }
  }

  // The application received the item: the primitive is freed now.
  void fetched() {
    // Set before the handover so that the item's later destruction in the application's hands does
    // not remove the primitive a second time.
    m_done = true;
    std::shared_ptr<CCopQueue> q = m_finishQueue.lock();
    if (!q) return;
    KLOG_LINK(LogLevel::Trace, m_hCll, "ComPrimitive (hCop=0x%02X) was %s (FinishQueue contains %zu)", m_hCoP,
              m_status == PDU_COPST_FINISHED ? "finished" : "cancelled", q->count());
    // A miss here means the primitive left the finish queue before its item was fetched, for
    // example when the queue was cleared.
    if (q->removeById(m_hCoP) == QueueResult::Ok) {
      KLOG_LINK(LogLevel::Debug, m_hCll,
                "ComPrimitive (hCop=0x%02X) removed from finishQueue (FinishQueue contains %zu)", m_hCoP, q->count());
    } else {
      KLOG_LINK(LogLevel::Error, m_hCll,
                "ComPrimitive (hCop=0x%02X) not found in finishQueue (FinishQueue contains %zu)", m_hCoP, q->count());
    }
  }

 private:
  std::weak_ptr<CCopQueue> m_finishQueue;
  UNUM32 m_hCoP;
  T_PDU_STATUS m_status;
  UNUM32 m_hCll;
  bool m_done = false;
};

// FINISHED and CANCELLED are the only end states; once there, a primitive takes no further status
// changes.
bool isEnded(T_PDU_STATUS s) noexcept { return s == PDU_COPST_FINISHED || s == PDU_COPST_CANCELLED; }

// Status of the primitive with the hCoP, read under the queue's own lock.
bool statusIn(const CCopQueue& q, UNUM32 hCoP, T_PDU_STATUS& status) {
  bool found = false;
  // Returning true keeps walking; returning false stops at the matching handle.
  q.forEach([&](CCopQueueEntry& e) -> bool {
    if (e.queueId() != hCoP) return true;
    status = e.cop()->status();
    found = true;
    return false;
  });
  return found;
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------

CComLogicalLink::CComLogicalLink(AModule& module, const LinkSetup& setup)
    : m_module(module),
      m_setup(setup),
      m_cllTag(setup.cllTag),
      m_pEventQueue(std::make_shared<CEventQueue>(EventQueueKind::Link, QueueMode::Unlimited, 0)),
      m_pExecuteQueue(std::make_unique<CCopQueue>(
          QueueMode::Limited, module.executeQueueCapacity() > 0 ? module.executeQueueCapacity() : 1)),
      m_pFinishQueue(std::make_shared<CCopQueue>()) {
  // A primitive dropped from the idle queue never reached the device, so it is only reported
  // cancelled.
  m_copQueue.setDiscardCallback([this](std::unique_ptr<CCopQueueEntry> e) {
    if (e) finishCancelled(e->cop());
  });
  // A primitive dropped from the execute queue is already with the module, which cancels it first;
  // the recursive link lock lets this run from code that already holds it, such as
  // clearTransmitQueues.
  m_pExecuteQueue->setDiscardCallback([this](std::unique_ptr<CCopQueueEntry> e) {
    if (!e) return;
    std::lock_guard<CLinkLock> g(m_linkLock);
    (void)m_module.cancelComPrimitive(*this, *e->cop());
    finishCancelled(e->cop());
  });
}

// With the callbacks removed, queue entries destroyed with the link produce no status items.
CComLogicalLink::~CComLogicalLink() {
  // The queues go without their discard callbacks: nothing is reported for a
  // link that no longer exists.
  m_copQueue.setDiscardCallback(nullptr);
  m_pExecuteQueue->setDiscardCallback(nullptr);
}

// Collects the live links of a module by walking every slot; empty slots and links being destroyed
// are skipped.
std::vector<std::shared_ptr<CComLogicalLink>> linksOf(const AModule& module) {
  std::vector<std::shared_ptr<CComLogicalLink>> out;
  const UNUM32 hMod = module.hMod();
  for (std::size_t i = 0; i < module.linkSlotCount(); ++i) {
    std::shared_ptr<CComLogicalLink> l = module.linkAt(makeLinkHandle(hMod, i));
    if (l && !l->beingDestroyed()) out.push_back(std::move(l));
  }
  return out;
}

// ---- State and events ----------------------------------------------------------------------

void CComLogicalLink::setState(T_PDU_STATUS newState) {
  // exchange reads and sets in one step, so when two threads set the same state only one of them
  // sees a change and queues a status item.
  const T_PDU_STATUS old = m_state.exchange(newState, std::memory_order_acq_rel);
  if (old == newState) return;
  KLOG_LINK(LogLevel::Trace, hCll(), "cll status switched to 0x%02X", newState);
  (void)queueEvent(CEvent::makeStatus(PDU_HANDLE_UNDEF, nullptr, m_module.currentTime(), newState));
}

// Returns a shared copy under the mutex: a caller keeps using the queue it got even while
// replaceEventQueue swaps in a new one.
std::shared_ptr<CEventQueue> CComLogicalLink::eventQueue() const {
  std::lock_guard<std::mutex> g(m_eventQueueMutex);
  return m_pEventQueue;
}

std::size_t CComLogicalLink::eventCount() const { return eventQueue()->count(); }

bool CComLogicalLink::queueEvent(std::unique_ptr<CEvent> item) {
  // A null item here comes from a failed allocation by the item maker.
  if (!item) {
    KLOG_FATAL("out of memory");
    return false;
  }
  // Returning true tells callers the item was taken, so they log no error for a trace link.
  if (eventsGoToTrace()) return true;  // taken: a trace link's items are deleted here
  if (HeldEvents* held = heldFor(*this)) {
    HeldEvents::Held h{std::move(item)};
    if (hold(*held, h)) return true;
    item = std::move(h.item);
  }
  const std::shared_ptr<CEventQueue> q = eventQueue();
  const UNUM32 hMod = m_module.hMod();
  // The lambda runs when the queue signals an event, and passes both the link's and the module's
  // callback to the trigger.
  return q->queue(std::move(item), [this, hMod](T_PDU_EVT evt) {
    CPduApi::triggerEventCallback(eventCallback(), m_module.moduleCallback(), evt, hMod, hCll(), cllTag());
  });
}

bool CComLogicalLink::queueInfo(T_PDU_INFO code, UNUM32 extraInfo) {
  return queueEvent(CEvent::makeInfo(PDU_HANDLE_UNDEF, nullptr, m_module.currentTime(), code, extraInfo));
}

void CComLogicalLink::replaceEventQueue(QueueMode mode, std::size_t capacity) {
  // The new queue is built before the mutex is taken, and the old one is cleared only after it is
  // released, so destroying its items runs without m_eventQueueMutex held.
  auto fresh = std::make_shared<CEventQueue>(EventQueueKind::Link, mode, capacity);
  std::shared_ptr<CEventQueue> old;
  {
    std::lock_guard<std::mutex> g(m_eventQueueMutex);
    old = std::move(m_pEventQueue);
    m_pEventQueue = std::move(fresh);
  }
  // The old queue's items (and with them the ended primitives that wait for
  // them) go when the last user lets go of it.
  if (old) old->clear();
}

T_PDU_ERROR CComLogicalLink::registerEventCallback(CALLBACKFNC fn) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  // Callbacks can only change while the link is offline.
  if (state() != PDU_CLLST_OFFLINE) return PDU_ERR_CLL_CONNECTED;
  m_callback.store(fn, std::memory_order_release);
  // Items queued before registration would otherwise never be announced, so DATA_AVAILABLE is
  // fired at once when the queue is not empty.
  if (fn != nullptr && !eventQueue()->isEmpty())
    CPduApi::triggerEventCallback(fn, nullptr, PDU_EVT_DATA_AVAILABLE, m_module.hMod(), hCll(), cllTag());
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CComLogicalLink::getEventItem(PDU_EVENT_ITEM** out) {
  std::unique_ptr<CEvent> ev = eventQueue()->take();
  if (!ev) return PDU_ERR_EVENT_QUEUE_EMPTY;
  // A final status item frees its primitive from the finish queue before the item leaves the link.
  if (auto* end = dynamic_cast<CCopEndEvent*>(ev.get())) end->fetched();
  *out = ev->handToApplication();
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CComLogicalLink::getLastError(T_PDU_ERR_EVT* code, UNUM32* hCoP, UNUM32* timestamp, UNUM32* extra) const {
  // Read under the same mutex as queueError writes, so the four values always belong to the same
  // error.
  std::lock_guard<std::mutex> g(m_lastErrorMutex);
  *code = m_lastErrorCode;
  *hCoP = m_lastErrorHCoP;
  *timestamp = m_lastErrorTimestamp;
  *extra = m_lastErrorExtra;
  return PDU_STATUS_NOERROR;
}

// ---- Connect, disconnect, destroy ---------------------------------------------------------

T_PDU_ERROR CComLogicalLink::connect() {
  std::lock_guard<CLinkLock> g(m_linkLock);
  if (state() != PDU_CLLST_OFFLINE) return PDU_ERR_CLL_CONNECTED;
  // On failure, the state stays OFFLINE and nothing else is done.
  const T_PDU_ERROR r = m_module.onConnectCll(*this);
  if (r != PDU_STATUS_NOERROR) return r;
  setState(PDU_CLLST_ONLINE);
  applyConnectCorrections();
  return activateWorkingBuffer(nullptr);
}

T_PDU_ERROR CComLogicalLink::disconnect() {
  std::lock_guard<CLinkLock> g(m_linkLock);
  if (state() == PDU_CLLST_OFFLINE) return PDU_ERR_CLL_NOT_CONNECTED;
  // DISCONNECTING is set before the queues are cleared, so the status items of cancelled
  // primitives come after the link's own status.
  setState(PDU_CLLST_DISCONNECTING);
  clearTransmitQueues();
  T_PDU_ERROR r;
  if (isDoipModuleType(m_module.moduleTypeId())) {
    r = m_module.onDisconnectCll(*this);
  } else {
    // The back end's read thread may need the link while the device closes it.
    const int depth = m_linkLock.releaseAll();
    r = m_module.onDisconnectCll(*this);
    m_linkLock.reacquire(depth);
  }
  // Resource locks are released only after a successful close, but the state becomes OFFLINE
  // either way.
  if (r == PDU_STATUS_NOERROR) releaseResourceLocks();
  setState(PDU_CLLST_OFFLINE);
  return r;
}

T_PDU_ERROR CComLogicalLink::destroy() {
  std::lock_guard<CLinkLock> g(m_linkLock);
  setBeingDestroyed();
  // Both queues are locked before the disconnect, and the finish queue is cleared before the event
  // queue, so any final status items destroyed with the event queue find nothing left to remove.
  eventQueue()->lock();
  m_pFinishQueue->lock();
  if (state() != PDU_CLLST_OFFLINE) {
    const T_PDU_ERROR r = disconnect();
    if (r != PDU_STATUS_NOERROR && r != PDU_ERR_CLL_NOT_CONNECTED)
      KLOG_LINK(LogLevel::Warning, hCll(), "Disconnect during destroy of Cll failed Result=0x%02X", r);
  }
  // Nothing may stay queued: primitives of a destroyed link are dropped.
  m_copQueue.setDiscardCallback(nullptr);
  m_pExecuteQueue->setDiscardCallback(nullptr);
  m_copQueue.clear();
  m_pExecuteQueue->clear();
  if (m_module.onDestroyCll(*this) != PDU_STATUS_NOERROR) KLOG_LINK(LogLevel::Error, hCll(), "OnDestroyCll failed");
  const T_PDU_ERROR r = releaseFromResource();
  if (r != PDU_STATUS_NOERROR) KLOG_LINK(LogLevel::Error, hCll(), "DestroyComLogicalLink failed");
  m_pFinishQueue->clear();
  eventQueue()->clear();
  return r;
}

// ---- Transmit queue control ---------------------------------------------------------------

void CComLogicalLink::updateQueueSuspension() {
  // Two sources suspend the idle queue: the application's ioctl flag and a count of suspend calls
  // not yet matched by a resume. With no application flag, two suspends and one resume leave the
  // count at 1, so the queue stays suspended.
  bool suspend;
  {
    std::lock_guard<std::mutex> g(m_suspendMutex);
    suspend = m_appSuspended || m_lockSuspended > 0;
  }
  if (suspend) {
    m_copQueue.suspend();
  } else {
    m_copQueue.resume();
  }
}

void CComLogicalLink::suspendTransmitQueue() {
  {
    std::lock_guard<std::mutex> g(m_suspendMutex);
    ++m_lockSuspended;
  }
  updateQueueSuspension();
}

void CComLogicalLink::resumeTransmitQueue() {
  {
    std::lock_guard<std::mutex> g(m_suspendMutex);
    // A resume without a matching suspend leaves the count at zero.
    if (m_lockSuspended > 0) --m_lockSuspended;
  }
  updateQueueSuspension();
  // The module is woken only when work is waiting and the queue now runs.
  if (!m_copQueue.isEmpty() && !m_copQueue.isSuspended()) m_module.wake();
}

bool CComLogicalLink::isTransmitQueueSuspended() const { return m_copQueue.isSuspended(); }

void CComLogicalLink::clearTransmitQueues() {
  // Takes the recursive link lock itself because it is also reached from disconnect and complete,
  // which already hold it.
  std::lock_guard<CLinkLock> g(m_linkLock);
  KLOG_LINK(LogLevel::Profile, hCll(), "clearing link 0x%02X CopQueue", hCll());
  m_copQueue.clear();
  KLOG_LINK(LogLevel::Profile, hCll(), "clearing link 0x%02X ExecuteQueue", hCll());
  m_pExecuteQueue->clear();
}

T_PDU_ERROR CComLogicalLink::ioCtl(UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM**) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  switch (id) {
    case PDU_IOCTL_CLEAR_TX_QUEUE:
      clearTransmitQueues();
      return PDU_STATUS_NOERROR;
    // The inner scope releases m_suspendMutex before updateQueueSuspension takes it again;
    // std::mutex is not recursive.
    case PDU_IOCTL_SUSPEND_TX_QUEUE: {
      std::lock_guard<std::mutex> s(m_suspendMutex);
      m_appSuspended = true;
    }
      updateQueueSuspension();
      return PDU_STATUS_NOERROR;
    case PDU_IOCTL_RESUME_TX_QUEUE: {
      std::lock_guard<std::mutex> s(m_suspendMutex);
      m_appSuspended = false;
    }
      updateQueueSuspension();
      if (!m_copQueue.isEmpty() && !m_copQueue.isSuspended()) m_module.wake();
      return PDU_STATUS_NOERROR;
    case PDU_IOCTL_CLEAR_RX_QUEUE:
      eventQueue()->clear();
      return PDU_STATUS_NOERROR;
    case PDU_IOCTL_SET_EVENT_QUEUE_PROPERTIES: {
      if (in == nullptr || in->ItemType != PDU_IT_IO_EVENT_QUEUE_PROPERTY || in->pData == nullptr)
        return PDU_ERR_INVALID_PARAMETERS;
      const auto* p = static_cast<const PDU_IO_EVENT_QUEUE_PROPERTY_DATA*>(in->pData);
      // The mode number is cast straight to QueueMode, so anything above PDU_QUE_CIRCULAR is
      // rejected first.
      if (p->QueueMode > PDU_QUE_CIRCULAR) return PDU_ERR_INVALID_PARAMETERS;
      if (state() != PDU_CLLST_OFFLINE) return PDU_ERR_CLL_CONNECTED;
      replaceEventQueue(static_cast<QueueMode>(p->QueueMode), p->QueueSize);
      return PDU_STATUS_NOERROR;
    }
    default:
      return PDU_ERR_ID_NOT_SUPPORTED;
  }
}

// ---- ComPrimitives: start, cancel, status ----------------------------------------------------

void CComLogicalLink::queueCopStatus(const CCop& cop, T_PDU_STATUS status) {
  // Internal primitives never report status to the application.
  if (cop.isInternal()) return;
  const UNUM32 now = m_module.currentTime();
  if (HeldEvents* held = heldFor(*this)) {
    // Held as fields only; the item itself is built when the start's held items are flushed.
    HeldEvents::Held h{nullptr, cop.hCoP(), cop.copTag(), now, status};
    if (hold(*held, h)) return;
  }
  if (!queueEvent(CEvent::makeStatus(cop.hCoP(), cop.copTag(), now, status)))
    KLOG_LINK(LogLevel::Error, hCll(), "CoP status could not be queued (CoP 0x%02X)", cop.hCoP());
}

T_PDU_ERROR CComLogicalLink::startComPrimitive(const std::shared_ptr<CCop>& cop) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  // Declared after the guard so that the held items are queued before the lock is released; see
  // the destructor above.
  const CHoldEventsWhileStarting held(*this);  // queued before the lock goes
  if (!cop) return PDU_ERR_FCT_FAILED;
  const T_PDU_ERROR checked = checkStart(cop);
  if (checked != PDU_STATUS_NOERROR) return checked;

  std::unique_ptr<CCopQueueEntry> entry(new (std::nothrow) CCopQueueEntry(cop));
  if (!entry) return PDU_ERR_FCT_FAILED;
  // QueueResult::Full and QueueResult::Locked map to their own error codes; any other failure maps
  // to PDU_ERR_FCT_FAILED.
  switch (m_copQueue.push(entry)) {
    case QueueResult::Ok:
    case QueueResult::OkOldestDiscarded:
      break;
    case QueueResult::Full:
      return PDU_ERR_TX_QUEUE_FULL;
    case QueueResult::Locked:
      return PDU_ERR_RSC_LOCKED_BY_OTHER_CLL;
    default:
      return PDU_ERR_FCT_FAILED;
  }
  // The entry is already in the queue, but executeNext takes the link lock, so it cannot see the
  // primitive before its status is IDLE.
  cop->setStatusRaw(PDU_COPST_IDLE);
  queueCopStatus(*cop, PDU_COPST_IDLE);
  cop->setQueued();
  m_module.comPrimitiveQueued(*this, *cop);
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CComLogicalLink::queueInternal(const std::shared_ptr<CCop>& cop) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  if (!cop || !cop->isInternal()) return PDU_ERR_FCT_FAILED;
  // A primitive of these types that has no ComParams of its own runs with the link's active
  // buffer.
  if (cop->type() == PDU_COPT_UPDATEPARAM || cop->type() == PDU_COPT_SENDRECV || cop->type() == PDU_COPT_STARTCOMM ||
      cop->type() == PDU_COPT_STOPCOMM || cop->type() == PDU_COPT_DELAY || cop->type() == PDU_COPT_RESTORE_PARAM) {
    if (!cop->comParams()) cop->setComParams(activeBuffer());
  }
  std::unique_ptr<CCopQueueEntry> entry(new (std::nothrow) CCopQueueEntry(cop));
  if (!entry) return PDU_ERR_FCT_FAILED;
  const QueueResult r = m_copQueue.push(entry);
  if (r != QueueResult::Ok && r != QueueResult::OkOldestDiscarded) return PDU_ERR_FCT_FAILED;
  cop->setQueued();
  // Internal primitives skip comPrimitiveQueued and only wake the module.
  m_module.wake();
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CComLogicalLink::cancelComPrimitive(UNUM32 hCoP) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  if (state() == PDU_CLLST_OFFLINE) return PDU_ERR_CLL_NOT_CONNECTED;
  std::unique_ptr<CCopQueueEntry> entry;
  // Still idle: the primitive never reached the device and is only reported cancelled.
  if (m_copQueue.removeById(hCoP, &entry) == QueueResult::Ok) {
    finishCancelled(entry->cop());
    return PDU_STATUS_NOERROR;
  }
  // Already executing: the module cancels it, and its result is returned even though the primitive
  // is reported cancelled either way.
  if (m_pExecuteQueue->removeById(hCoP, &entry) == QueueResult::Ok) {
    const std::shared_ptr<CCop> cop = entry->cop();
    const T_PDU_ERROR r = m_module.cancelComPrimitive(*this, *cop);
    finishCancelled(cop);
    return r;
  }
  // Not in either queue, for example already finished or never started here.
  return PDU_ERR_INVALID_HANDLE;
}

T_PDU_ERROR CComLogicalLink::getCopStatus(UNUM32 hCoP, T_PDU_STATUS* status, UNUM32* timestamp, UNUM32* extra) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  // PDU_HANDLE_UNDEF asks for the link's own state.
  if (hCoP == PDU_HANDLE_UNDEF) {
    *status = state();
  } else {
    T_PDU_STATUS s = 0;
    // Searches idle, executing, then finished primitives; a primitive whose final item was already
    // fetched has left all three.
    if (!statusIn(m_copQueue, hCoP, s) && !statusIn(*m_pExecuteQueue, hCoP, s) && !statusIn(*m_pFinishQueue, hCoP, s)) {
      KLOG_LINK(LogLevel::Debug, hCll(), "ComPrimitive wasn't found (hCop=0x%02X)", hCoP);
      return PDU_ERR_INVALID_HANDLE;
    }
    *status = s;
  }
  // The timestamp is the time of the query, not of the status change.
  if (timestamp != nullptr) *timestamp = m_module.currentTime();
  if (extra != nullptr) *extra = 0;
  return PDU_STATUS_NOERROR;
}

// ---- Worker ---------------------------------------------------------------------------------

std::shared_ptr<CCop> CComLogicalLink::executeNext() {
  std::lock_guard<CLinkLock> g(m_linkLock);
  // Loops until one primitive moves to the execute queue, the execute queue is full, or nothing
  // can be taken from the idle queue.
  for (;;) {
    if (m_pExecuteQueue->isFull()) return nullptr;
    std::unique_ptr<CCopQueueEntry> entry;
    if (m_copQueue.take(entry) != QueueResult::Ok) return nullptr;
    std::shared_ptr<CCop> cop = entry->cop();
    // An entry that is no longer IDLE is cancelled and skipped, and the loop tries the next one.
    if (cop->status() != PDU_COPST_IDLE) {
      KLOG_LINK(LogLevel::Warning, hCll(), "Invalid ComPrimitive status found in idle-queue (0x%02X)", cop->status());
      finishCancelled(cop);
      continue;
    }
    if (m_pExecuteQueue->push(entry) != QueueResult::Ok) {
      KLOG_LINK(LogLevel::Error, hCll(), "Error on execute next Cop: invalid execute queue");
      finishCancelled(cop);
      return nullptr;
    }
    KLOG_LINK(LogLevel::Profile, hCll(), "Execute COP: 0x%02X, Link: 0x%02X, Queued Cops (idle/executing): %zu/%zu",
              cop->hCoP(), hCll(), m_copQueue.count(), m_pExecuteQueue->count());
    return cop;
  }
}

void CComLogicalLink::setCopStatus(CCop& cop, T_PDU_STATUS status) {
  std::lock_guard<CLinkLock> g(m_linkLock);
  // An unchanged status queues no item, and an ended primitive never changes status again.
  if (cop.status() == status || isEnded(cop.status())) return;
  cop.setStatusRaw(status);
  queueCopStatus(cop, status);
}

std::shared_ptr<CCop> CComLogicalLink::findExecuting(UNUM32 hCoP) const {
  std::shared_ptr<CCop> out;
  // The walk stops at the first primitive with the handle.
  m_pExecuteQueue->forEach([&](CCopQueueEntry& e) -> bool {
    if (e.queueId() != hCoP) return true;
    out = e.cop();
    return false;
  });
  return out;
}

std::vector<std::shared_ptr<CCop>> CComLogicalLink::executing() const {
  std::vector<std::shared_ptr<CCop>> out;
  m_pExecuteQueue->forEach([&](CCopQueueEntry& e) { out.push_back(e.cop()); });
  return out;
}

void CComLogicalLink::retire(const std::shared_ptr<CCop>& cop, T_PDU_STATUS endStatus, bool queueItem) {
  cop->setStatusRaw(endStatus);
  // Internal primitives are only marked; nothing is parked or reported for them.
  if (cop->isInternal()) {
    KLOG_LINK(LogLevel::Debug, hCll(), "Deleting (internal) Cop (0x%02X)", cop->hCoP());
    KLOG_LINK(LogLevel::Debug, hCll(), "Cop (%p) deleted", static_cast<const void*>(cop.get()));
    return;
  }
  // With queueItem false the status changes but no final item is queued.
  if (!queueItem) return;
  // Park it first: the application may fetch the item at once on another thread.
  std::unique_ptr<CCopQueueEntry> entry(new (std::nothrow) CCopQueueEntry(cop));
  // Parked before the item exists: if the application fetched the item first, fetched() would find
  // nothing to remove and the entry would stay in the queue.
  if (!entry || m_pFinishQueue->push(entry) != QueueResult::Ok) return;  // dropped: nothing waits for it
  KLOG_LINK(LogLevel::Debug, hCll(), "COP: 0x%02X pushed to FinishQueue, Link: 0x%02X, FinishQueue contains %zu",
            cop->hCoP(), hCll(), m_pFinishQueue->count());
  PDU_EVENT_ITEM* item = newEventItem(PDU_IT_STATUS, cop->hCoP(), cop->copTag(), m_module.currentTime(), endStatus, 0);
  std::unique_ptr<CEvent> ev;
  if (item != nullptr) ev.reset(new (std::nothrow) CCopEndEvent(item, m_pFinishQueue, cop->hCoP(), endStatus, hCll()));
  if (!ev) {
    if (item != nullptr) deleteEventItem(item);
    (void)m_pFinishQueue->removeById(cop->hCoP());
    KLOG_LINK(LogLevel::Error, hCll(), "CoP status could not be queued (CoP 0x%02X)", cop->hCoP());
    return;
  }
  if (!queueEvent(std::move(ev)))
    KLOG_LINK(LogLevel::Error, hCll(), "CoP status could not be queued (CoP 0x%02X)", cop->hCoP());
}

void CComLogicalLink::finishCancelled(const std::shared_ptr<CCop>& cop) {
  if (!cop) return;
  // Takes the recursive link lock because the discard callbacks can run without it.
  std::lock_guard<CLinkLock> g(m_linkLock);
  // An ended primitive has had its final item; it is not kept again.
  retire(cop, isEnded(cop->status()) ? cop->status() : PDU_COPST_CANCELLED, !isEnded(cop->status()));
}

void CComLogicalLink::complete(const std::shared_ptr<CCop>& cop) {
  if (!cop) return;
  std::lock_guard<CLinkLock> g(m_linkLock);
  // An ended primitive, for example one cancelled while its answer arrived, is left as it is.
  if (isEnded(cop->status())) return;  // cancelled meanwhile
  // EXECUTING is reported first, so the application sees it before FINISHED even when the
  // primitive never reported it.
  if (cop->status() != PDU_COPST_EXECUTING) setCopStatus(*cop, PDU_COPST_EXECUTING);
  // With two acknowledgements due, the first call lowers the count to 1 and returns; the second
  // lowers it to 0 and finishes.
  if (cop->acknowledgeCount() > 0) {
    const int left = cop->decrementAcknowledge();
    KLOG_LINK(LogLevel::Debug, hCll(), "Acknowledge counter decreased to %d for Cop (0x%02X)", left, cop->hCoP());
    if (left > 0) return;
  }
  // Set directly, so no FINISHED item comes from setCopStatus; retire queues the only one.
  cop->setStatusRaw(PDU_COPST_FINISHED);
  KLOG_LINK(LogLevel::Debug, hCll(), "Remove COP: 0x%02X from ExecuteQueue, Link: 0x%02X", cop->hCoP(), hCll());
  std::unique_ptr<CCopQueueEntry> entry;
  const bool removed = m_pExecuteQueue->removeById(cop->hCoP(), &entry) == QueueResult::Ok;
  if (!removed) {
    KLOG_LINK(LogLevel::Error, hCll(),
              "COP: 0x%02X not found in Execute Queue, Link: 0x%02X, FinishQueue contains: %zu", cop->hCoP(), hCll(),
              m_pFinishQueue->count());
  } else {
    KLOG_LINK(LogLevel::Debug, hCll(), "COP: 0x%02X removed, Link: 0x%02X, FinishQueue contains: %zu", cop->hCoP(),
              hCll(), m_pFinishQueue->count());
  }

  // Link state by type; the error flag keeps it, except a STOPCOMM on TP 2.0,
  // TP 1.6 and KW 1281.
  const UNUM32 p = protocolId();
  const bool stopAlways = cop->type() == PDU_COPT_STOPCOMM && (p == 100 || p == 101 || p == 103);
  if (!cop->errorFlag() || stopAlways) {
    switch (cop->type()) {
      case PDU_COPT_STARTCOMM:
        setState(PDU_CLLST_COMM_STARTED);
        break;
      case PDU_COPT_STOPCOMM:
        // STOPCOMM only leaves COMM_STARTED, and then also drops the primitives still queued.
        if (state() == PDU_CLLST_COMM_STARTED) {
          setState(PDU_CLLST_ONLINE);
          clearTransmitQueues();
        }
        break;
      case PDU_COPT_RESTORE_PARAM:
        (void)restoreWorkingBuffer();
        break;
      default:
        break;
    }
  }
  // A primitive that was not in the execute queue gets no final item.
  if (removed) retire(cop, PDU_COPST_FINISHED, true);
}

bool CComLogicalLink::queueError(T_PDU_ERR_EVT code, UNUM32 extraInfo, UNUM32 timestamp, CCop* cop) {
  // The error flag set here is what complete later reads to leave the link state unchanged.
  if (cop != nullptr) cop->setErrorFlag();
  const UNUM32 h = cop != nullptr ? cop->itemHandle() : PDU_HANDLE_UNDEF;
  void* tag = cop != nullptr ? cop->itemTag() : nullptr;
  {
    std::lock_guard<std::mutex> g(m_lastErrorMutex);
    m_lastErrorCode = code;
    m_lastErrorHCoP = h;
    m_lastErrorExtra = extraInfo;
    // The last error takes the current time, while the queued item carries the caller's timestamp.
    m_lastErrorTimestamp = code != PDU_ERR_EVT_NOERROR ? m_module.currentTime() : 0xFFFFFFFFu;
  }
  if (!queueEvent(CEvent::makeError(h, tag, timestamp, code, extraInfo))) {
    KLOG_LINK(LogLevel::Error, hCll(), "Error on queuing error data (ErrorCode=%u)", code);
    return false;
  }
  return true;
}

bool CComLogicalLink::deliverResult(CCop& cop, const ResultValues& v, std::span<const UNUM8> data) {
  // A silent or suppressed result queues nothing and returns false.
  if (cop.isSilent()) return false;
  if (suppressResult(cop, data.size())) return false;
  const UNUM32 now = m_module.currentTime();

  // A record pointing at the caller's bytes; the event item is its deep copy.
  PDU_EXTRA_INFO extra{};
  PDU_RESULT_DATA rd{};
  rd.RxFlag.NumFlagBytes = static_cast<UNUM32>(v.rxFlag.size());
  rd.RxFlag.pFlagData = const_cast<UNUM8*>(v.rxFlag.data());
  rd.UniqueRespIdentifier = v.uniqueRespIdentifier;
  rd.AcceptanceId = v.acceptanceId;
  rd.TimestampFlags.NumFlagBytes = static_cast<UNUM32>(v.timestampFlags.size());
  rd.TimestampFlags.pFlagData = const_cast<UNUM8*>(v.timestampFlags.data());
  rd.TxMsgDoneTimestamp = v.txMsgDoneTimestamp.value_or(0);
  // The start time falls back to the transmit-done time, then to now.
  rd.StartMsgTimestamp = v.startMsgTimestamp    ? *v.startMsgTimestamp
                         : v.txMsgDoneTimestamp ? *v.txMsgDoneTimestamp
                                                : now;
  // Header and footer bytes are copied only when this txFlag bit is set.
  if ((cop.txFlag() & 0x20000000u) != 0) {
    extra.NumHeaderBytes = static_cast<UNUM32>(v.headerBytes.size());
    extra.pHeaderBytes = const_cast<UNUM8*>(v.headerBytes.data());
    extra.NumFooterBytes = static_cast<UNUM32>(v.footerBytes.size());
    extra.pFooterBytes = const_cast<UNUM8*>(v.footerBytes.data());
    rd.pExtraInfo = &extra;
  }
  rd.NumDataBytes = static_cast<UNUM32>(data.size());
  rd.pDataBytes = const_cast<UNUM8*>(data.data());
  PDU_EVENT_ITEM shell{};
  shell.ItemType = PDU_IT_RESULT;
  shell.hCop = cop.itemHandle();
  shell.pCoPTag = cop.itemTag();
  shell.Timestamp = now;
  shell.pData = &rd;
  PDU_EVENT_ITEM* item = copyEventItem(&shell);
  std::unique_ptr<CEvent> ev;
  if (item != nullptr) ev.reset(new (std::nothrow) CEvent(item));
  if (!ev) {
    // When wrapping fails, the copied item is deleted here, since no CEvent owns it.
    if (item != nullptr) deleteEventItem(item);
    KLOG_LINK(LogLevel::Error, hCll(), "Error on queuing result data");
    return false;
  }
  if (!queueEvent(std::move(ev))) {
    KLOG_LINK(LogLevel::Error, hCll(), "Error on queuing result data");
    return false;
  }
  return true;
}

}  // namespace kr7
