// CCop: one ComPrimitive (a job on a logical link): start or stop
// communication, update or restore ComParams, send and receive, or wait.
//
// A primitive is shared: the link's queues hold it through CCopQueueEntry and
// a back end may keep a reference while it sends or receives, so a cancel on
// another thread never leaves the back end with a dangling primitive. Its hCoP
// goes back to the pool when the last reference is dropped.
//
// Status, flags and the acknowledge counter are atomics (read by the API
// threads, written by the worker); everything else is fixed at creation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/CQueue.h"
#include "pduapi/core/IQueueAble.h"

namespace kr7 {

class CComParams;
class CCopIdPool;

class CCop {
 public:
  // A primitive of the application: copies the data and a deep copy of the
  // control data (an empty record when none), takes an hCoP. nullptr with
  // err = PDU_ERR_FCT_FAILED when out of memory or out of hCoP numbers.
  static std::shared_ptr<CCop> create(T_PDU_COPT type, UNUM32 dataSize, const UNUM8* data,
                                      const PDU_COP_CTRL_DATA* ctrl, void* copTag, T_PDU_ERROR& err);
  // A primitive made by the library itself: no status or error handle for the
  // application, deleted when it ends instead of waiting in the finish queue.
  // The mode word tells an internal PDU_COPT_UPDATEPARAM what to update.
  static std::shared_ptr<CCop> createInternal(T_PDU_COPT type, UNUM32 modeWord = 0);

  ~CCop();
  CCop(const CCop&) = delete;
  CCop& operator=(const CCop&) = delete;

  // The pool number (also for internal primitives, so queues can find them).
  UNUM32 hCoP() const noexcept { return m_hCoP; }
  // The handle items carry: hCoP, or PDU_HANDLE_UNDEF for internal primitives.
  UNUM32 itemHandle() const noexcept { return m_internal ? PDU_HANDLE_UNDEF : m_hCoP; }
  void* itemTag() const noexcept { return m_internal ? nullptr : m_pCoPTag; }
  T_PDU_COPT type() const noexcept { return m_type; }
  std::span<const UNUM8> data() const noexcept { return m_data; }
  const PDU_COP_CTRL_DATA& ctrlData() const noexcept;
  void* copTag() const noexcept { return m_pCoPTag; }
  UNUM32 modeWord() const noexcept { return m_modeWord; }
  bool isInternal() const noexcept { return m_internal; }
  // The first four TxFlag bytes, big-endian (0 without TxFlag).
  UNUM32 txFlag() const noexcept;
  bool tempParamUpdate() const noexcept { return ctrlData().TempParamUpdate != 0; }
  // A monitor link runs its receiving primitive as a STARTCOMM without
  // receive cycles; only before the primitive is queued.
  void becomeMonitorStart() noexcept;

  T_PDU_STATUS status() const noexcept { return m_status.load(std::memory_order_acquire); }
  // Status changes go through the link, which queues their status items.
  void setStatusRaw(T_PDU_STATUS s) noexcept { m_status.store(s, std::memory_order_release); }

  // Acknowledgements the back end still waits for before completion counts.
  void setAcknowledgeCount(int n) noexcept { m_ackCounter.store(n, std::memory_order_release); }
  int acknowledgeCount() const noexcept { return m_ackCounter.load(std::memory_order_acquire); }
  // Decrements when above 0; returns the new value.
  int decrementAcknowledge() noexcept;

  bool errorFlag() const noexcept { return m_error.load(std::memory_order_acquire); }
  void setErrorFlag() noexcept { m_error.store(true, std::memory_order_release); }
  // Silent primitives deliver no result items (back ends set it for
  // primitives they generate or rewrite).
  bool isSilent() const noexcept { return m_silent.load(std::memory_order_acquire); }
  void setSilent(bool on) noexcept { m_silent.store(on, std::memory_order_release); }
  bool isQueued() const noexcept { return m_queued.load(std::memory_order_acquire); }
  void setQueued() noexcept { m_queued.store(true, std::memory_order_release); }

  // The ComParams the primitive runs with: the link's active buffer at start,
  // or a private copy of the working buffer for TempParamUpdate.
  std::shared_ptr<CComParams> comParams() const noexcept { return m_pComParams; }
  void setComParams(std::shared_ptr<CComParams> p) noexcept { m_pComParams = std::move(p); }

  // Free slot for the back end's own per-primitive state.
  std::shared_ptr<void> backendData() const noexcept { return m_pBackendData; }
  void setBackendData(std::shared_ptr<void> p) noexcept { m_pBackendData = std::move(p); }

 private:
  CCop() = default;

  std::shared_ptr<CCopIdPool> m_pPool;
  UNUM32 m_hCoP = PDU_HANDLE_UNDEF;
  T_PDU_COPT m_type = 0;
  std::vector<UNUM8> m_data;
  PDU_COP_CTRL_DATA* m_pCtrl = nullptr;  // deep copy (malloc'ed), or none
  void* m_pCoPTag = nullptr;
  UNUM32 m_modeWord = 0;
  bool m_internal = false;
  std::atomic<T_PDU_STATUS> m_status{PDU_COPST_IDLE};
  std::atomic<int> m_ackCounter{0};
  std::atomic<bool> m_error{false};
  std::atomic<bool> m_silent{false};
  std::atomic<bool> m_queued{false};
  std::shared_ptr<CComParams> m_pComParams;
  std::shared_ptr<void> m_pBackendData;
};

// The element of a link's ComPrimitive, execute and finish queues.
class CCopQueueEntry : public IQueueAble {
 public:
  explicit CCopQueueEntry(std::shared_ptr<CCop> cop) noexcept : m_pCop(std::move(cop)) {}
  std::uint32_t queueId() const noexcept override { return m_pCop ? m_pCop->hCoP() : kNoId; }
  const std::shared_ptr<CCop>& cop() const noexcept { return m_pCop; }

 private:
  std::shared_ptr<CCop> m_pCop;
};

using CCopQueue = CQueue<CCopQueueEntry>;

}  // namespace kr7
