// CComLogicalLink: one communication channel of the application to the
// vehicle, one protocol on one resource of one module.
//
// The link owns its state, its last error, its event queue and callback, its
// ComParam buffers (working and active) and the three ComPrimitive queues:
//   ComPrimitive queue  primitives started and not yet executing (unlimited;
//                       a discarded element ends as cancelled)
//   execute queue       primitives the back end works on (limited to the
//                       module kind's count; a discarded element is first
//                       cancelled on the device, then ends as cancelled)
//   finish queue        ended primitives whose final status item the
//                       application has not fetched yet
// A primitive in the finish queue lives exactly as long as its final status
// item: fetching the item frees it, and so does losing the item (a circular
// or limited event queue, clearing or replacing the event queue). Memory and
// the hCoP numbers in use therefore stay bounded however the application uses
// its event queue.
//
// Locking: the link lock is recursive and owned by one thread at a time.
// Module operations on the link and the back end's worker hold it while they
// work on the link; every operation below takes it itself, so callers may or
// may not hold it. The queues have their own locks, so the application can
// fetch events while the worker runs.
//
// Back ends (the module's send and read threads) use the "worker" group:
//   executeNext()          the next primitive to send (moved to the execute queue)
//   setCopStatus()         EXECUTING or WAITING, with its status item
//   deliverResult()        one PDU_IT_RESULT item
//   queueError()           one PDU_IT_ERROR item (also the link's last error)
//   complete()             the device has finished the primitive
//   findExecuting()        a primitive of the execute queue by hCoP
// and are told of cancels through AModule::cancelComPrimitive.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/CCop.h"
#include "pduapi/core/CEventQueue.h"

namespace kr7 {

class AModule;
class CComParams;

// The link state while a disconnect runs.
inline constexpr T_PDU_STATUS PDU_CLLST_DISCONNECTING = 0x8053;

// What the back end knows of one response (PDU_RESULT_DATA without the data).
struct ResultValues {
  std::vector<UNUM8> rxFlag;  // RxFlag bytes
  UNUM32 uniqueRespIdentifier = PDU_ID_UNDEF;
  UNUM32 acceptanceId = 0;
  std::vector<UNUM8> timestampFlags;  // TimestampFlags bytes
  std::optional<UNUM32> txMsgDoneTimestamp;
  std::optional<UNUM32> startMsgTimestamp;
  std::vector<UNUM8> headerBytes;  // attached only with TxFlag bit 0x20000000
  std::vector<UNUM8> footerBytes;
};

// Everything a link is made with (the resource table fills it in).
struct LinkSetup {
  UNUM32 hCll = PDU_HANDLE_UNDEF;
  UNUM32 resourceId = PDU_ID_UNDEF;
  UNUM32 busTypeId = PDU_ID_UNDEF;
  UNUM32 protocolId = PDU_ID_UNDEF;
  void* cllTag = nullptr;
  std::array<UNUM8, 4> createFlags{};  // PDU_FLAG_DATA of PDUCreateComLogicalLink
};

// The link lock: recursive, owned by one thread, and able to hand back every
// level the owner holds for the length of a back-end call (disconnect) and
// take them again afterwards.
class CLinkLock {
 public:
  void lock();
  void unlock();
  bool try_lock();
  // Releases every level the calling thread holds; returns how many (0 when
  // it holds none).
  int releaseAll();
  // Takes the levels back.
  void reacquire(int depth);
  bool heldByCaller() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::thread::id m_owner;
  int m_depth = 0;
};

class CComLogicalLink : public std::enable_shared_from_this<CComLogicalLink> {
 public:
  CComLogicalLink(AModule& module, const LinkSetup& setup);
  virtual ~CComLogicalLink();
  CComLogicalLink(const CComLogicalLink&) = delete;
  CComLogicalLink& operator=(const CComLogicalLink&) = delete;

  // ---- Identity ---------------------------------------------------------------
  AModule& module() const noexcept { return m_module; }
  UNUM32 hCll() const noexcept { return m_setup.hCll; }
  UNUM32 resourceId() const noexcept { return m_setup.resourceId; }
  UNUM32 busTypeId() const noexcept { return m_setup.busTypeId; }
  UNUM32 protocolId() const noexcept { return m_setup.protocolId; }
  void* cllTag() const noexcept { return m_cllTag.load(std::memory_order_acquire); }
  void setCllTag(void* tag) noexcept { m_cllTag.store(tag, std::memory_order_release); }
  const std::array<UNUM8, 4>& createFlags() const noexcept { return m_setup.createFlags; }
  bool rawMode() const noexcept { return (m_setup.createFlags[0] & 0x80u) != 0; }
  bool checksumMode() const noexcept { return (m_setup.createFlags[0] & 0x40u) != 0; }
  // Raw mode and bit 0 of the create flags (read big-endian).
  bool isMonitorRequest() const noexcept { return rawMode() && (m_setup.createFlags[3] & 0x01u) != 0; }
  // Protocol MONITOR, or raw CAN / KWP 2000 on K-Line asked for as a monitor.
  static bool isMonitorSetup(const LinkSetup& setup) noexcept {
    const bool flags = (setup.createFlags[0] & 0x80u) != 0 && (setup.createFlags[3] & 0x01u) != 0;
    return setup.protocolId == 200 || ((setup.protocolId == 17 || setup.protocolId == 0) && flags);
  }
  bool isMonitorLink() const noexcept { return isMonitorSetup(m_setup); }

  // ---- Link lock (recursive, BasicLockable) -----------------------------------------
  void lock() { m_linkLock.lock(); }
  void unlock() { m_linkLock.unlock(); }
  bool try_lock() { return m_linkLock.try_lock(); }
  CLinkLock& linkLock() noexcept { return m_linkLock; }
  bool beingDestroyed() const noexcept { return m_beingDestroyed.load(std::memory_order_acquire); }
  void setBeingDestroyed() noexcept { m_beingDestroyed.store(true, std::memory_order_release); }

  // ---- State ------------------------------------------------------------------------
  T_PDU_STATUS state() const noexcept { return m_state.load(std::memory_order_acquire); }
  // Sets the state; a change queues a PDU_IT_STATUS item with the new state.
  void setState(T_PDU_STATUS state);

  // ---- ComParams ----------------------------------------------------------------------
  // Gives the link its store: it becomes the active buffer and a copy of it
  // the working buffer.
  T_PDU_ERROR setComParams(std::shared_ptr<CComParams> store);
  std::shared_ptr<CComParams> workingBuffer() const;
  std::shared_ptr<CComParams> activeBuffer() const;
  T_PDU_ERROR getComParam(UNUM32 id, PDU_PARAM_ITEM** out);
  T_PDU_ERROR setComParam(const PDU_PARAM_ITEM* item);
  T_PDU_ERROR getUniqueRespIdTable(PDU_UNIQUE_RESP_ID_TABLE_ITEM** out);
  virtual T_PDU_ERROR setUniqueRespIdTable(const PDU_UNIQUE_RESP_ID_TABLE_ITEM* table);
  // The working buffer becomes the active buffer (PDU_COPT_UPDATEPARAM);
  // errors are queued for the primitive when one is given.
  T_PDU_ERROR activateWorkingBuffer(CCop* cop);
  // The working buffer becomes a copy of the active buffer (PDU_COPT_RESTORE_PARAM).
  T_PDU_ERROR restoreWorkingBuffer();

  // ---- Link operations (Part of the module operations) ------------------------------
  virtual T_PDU_ERROR connect();
  virtual T_PDU_ERROR disconnect();
  // Everything of destroy after the lookup: disconnect, back end, release
  // from the resource. The caller removes the link's callbacks.
  virtual T_PDU_ERROR destroy();
  virtual T_PDU_ERROR startComPrimitive(const std::shared_ptr<CCop>& cop);
  virtual T_PDU_ERROR cancelComPrimitive(UNUM32 hCoP);
  virtual T_PDU_ERROR registerEventCallback(CALLBACKFNC fn);
  // Monitor links writing traces drop their events.
  virtual bool eventsGoToTrace() const { return false; }

  virtual T_PDU_ERROR getCopStatus(UNUM32 hCoP, T_PDU_STATUS* status, UNUM32* timestamp, UNUM32* extra);
  T_PDU_ERROR getLastError(T_PDU_ERR_EVT* code, UNUM32* hCoP, UNUM32* timestamp, UNUM32* extra) const;
  // The oldest event item (a deep copy for the application); fetching the
  // final status item of a primitive frees the primitive.
  T_PDU_ERROR getEventItem(PDU_EVENT_ITEM** out);
  // The link IOCTLs: clear/suspend/resume TX queue, clear RX queue, event
  // queue properties; anything else PDU_ERR_ID_NOT_SUPPORTED.
  T_PDU_ERROR ioCtl(UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out);

  // ---- Resource locks (called by the resource table) ----------------------------------
  // Another link took or gave back the transmit-queue lock of the channel.
  // Independent of PDU_IOCTL_SUSPEND_TX_QUEUE: the queue runs when neither holds it.
  void suspendTransmitQueue();
  void resumeTransmitQueue();
  bool isTransmitQueueSuspended() const;
  // Queues a PDU_IT_INFO item (PDU_INFO_RSC_LOCK_CHG, PDU_INFO_PHYS_COMPARAM_CHG).
  bool queueInfo(T_PDU_INFO code, UNUM32 extraInfo);

  // ---- Events -----------------------------------------------------------------------
  // Queues an item on the link's event queue (callback: link, else module, else system).
  bool queueEvent(std::unique_ptr<CEvent> item);
  CALLBACKFNC eventCallback() const noexcept { return m_callback.load(std::memory_order_acquire); }
  std::size_t eventCount() const;
  // Whether an item waits for the application (without the queue's lock).
  bool hasEvents() const { return !eventQueue()->looksEmpty(); }

  // ---- Worker (back ends) -------------------------------------------------------------
  // When the execute queue has room and the ComPrimitive queue yields a
  // primitive: moves it to the execute queue and returns it; else nullptr.
  std::shared_ptr<CCop> executeNext();
  // EXECUTING or WAITING (or any status) with its status item; nothing when unchanged.
  void setCopStatus(CCop& cop, T_PDU_STATUS status);
  // The device has finished the primitive (acknowledge counter first).
  void complete(const std::shared_ptr<CCop>& cop);
  // One result item; false when none was queued.
  bool deliverResult(CCop& cop, const ResultValues& values, std::span<const UNUM8> data);
  // One error item for the primitive (or for the link when cop is null); the
  // link's last error is updated.
  bool queueError(T_PDU_ERR_EVT code, UNUM32 extraInfo, UNUM32 timestamp, CCop* cop);
  std::shared_ptr<CCop> findExecuting(UNUM32 hCoP) const;
  // Snapshot of the execute queue, oldest first.
  std::vector<std::shared_ptr<CCop>> executing() const;
  std::size_t pendingCount() const { return m_copQueue.count(); }
  std::size_t executingCount() const { return m_pExecuteQueue->count(); }
  std::size_t finishedCount() const { return m_pFinishQueue->count(); }
  // Queues an internal primitive (no items for the application); wakes the module.
  T_PDU_ERROR queueInternal(const std::shared_ptr<CCop>& cop);
  // Clears the ComPrimitive and the execute queue: every primitive ends as cancelled.
  void clearTransmitQueues();
  // Ends the primitive as cancelled (status item unless already ended), then
  // into the finish queue, or dropped when internal.
  void finishCancelled(const std::shared_ptr<CCop>& cop);

 protected:
  // Ends the primitive with the status; the final status item keeps it in the
  // finish queue until fetched or lost.
  void retire(const std::shared_ptr<CCop>& cop, T_PDU_STATUS endStatus, bool queueItem);
  // Status item of a primitive the application started.
  void queueCopStatus(const CCop& cop, T_PDU_STATUS status);
  std::shared_ptr<CEventQueue> eventQueue() const;
  void replaceEventQueue(QueueMode mode, std::size_t capacity);
  void applyConnectCorrections();
  T_PDU_ERROR checkStart(const std::shared_ptr<CCop>& cop);
  void updateQueueSuspension();
  // No result item for the key bytes of a 5-baud initialisation.
  bool suppressResult(const CCop& cop, std::size_t dataSize) const;
  // Resource side of disconnect and destroy.
  void releaseResourceLocks();
  T_PDU_ERROR releaseFromResource();
  // The physical ComParams of a new active buffer go to the channel; an error
  // when another link holds the channel's ComParam lock.
  T_PDU_ERROR writePhysicalComParams(CComParams& active);

  AModule& m_module;
  const LinkSetup m_setup;
  std::atomic<void*> m_cllTag;
  CLinkLock m_linkLock;
  std::atomic<bool> m_beingDestroyed{false};
  std::atomic<T_PDU_STATUS> m_state{PDU_CLLST_OFFLINE};
  std::atomic<CALLBACKFNC> m_callback{nullptr};

  mutable std::mutex m_eventQueueMutex;  // guards the pointer only
  std::shared_ptr<CEventQueue> m_pEventQueue;

  CCopQueue m_copQueue;
  std::unique_ptr<CCopQueue> m_pExecuteQueue;
  std::shared_ptr<CCopQueue> m_pFinishQueue;
  mutable std::mutex m_suspendMutex;
  bool m_appSuspended = false;
  int m_lockSuspended = 0;

  mutable std::mutex m_paramsMutex;  // guards the two pointers
  std::shared_ptr<CComParams> m_pWorking;
  std::shared_ptr<CComParams> m_pActive;

  mutable std::mutex m_lastErrorMutex;
  T_PDU_ERR_EVT m_lastErrorCode = PDU_ERR_EVT_NOERROR;
  UNUM32 m_lastErrorHCoP = PDU_HANDLE_UNDEF;
  UNUM32 m_lastErrorTimestamp = 0xFFFFFFFFu;
  UNUM32 m_lastErrorExtra = 0;
};

// The links of a module (a snapshot of its link table), for the back ends' workers.
std::vector<std::shared_ptr<CComLogicalLink>> linksOf(const AModule& module);

}  // namespace kr7
