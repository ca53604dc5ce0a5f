// CMonitorLogicalLink: a link that listens to a bus without sending. The VCI
// reports what it sees on the monitored channel in blocks of records; the
// link turns them into items by its protocol (MONITOR: the block as one
// result; raw CAN: one result per frame; KWP 2000 on K-Line: results and
// error items per K-Line event).
//
// The trace writer's own links carry the trace-link flag: their items are
// dropped at once. When the application asks for a monitor link on a channel
// a trace link already monitors, the trace link is shared: the application
// sees its own state (OFFLINE, ONLINE, disconnecting) and its own receiving
// primitive (the owner), while the device side keeps running for the trace.
//
// Everything runs under the link lock, as every link operation does.
#pragma once

#include <atomic>
#include <memory>
#include <span>

#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/MonitorTraceFormat.h"

namespace kr7 {

class CMonitorLogicalLink : public CComLogicalLink {
 public:
  CMonitorLogicalLink(AModule& module, const LinkSetup& setup);

  void setTraceLink(bool on) noexcept { m_traceLink.store(on, std::memory_order_release); }
  bool isTraceLink() const noexcept { return m_traceLink.load(std::memory_order_acquire); }
  bool isShared() const noexcept { return m_shared.load(std::memory_order_acquire); }
  // PDU_ERR_RESOURCE_BUSY when already shared.
  T_PDU_ERROR makeShared(void* cllTag);
  // PDU_ERR_RESOURCE_BUSY when not shared; clears the callback and the CllTag.
  T_PDU_ERROR unshare();

  // A block of monitor records from the back end, received for cop (the
  // primitive the device runs). values: what the back end knows of the response.
  void deliverMonitorBlock(const std::shared_ptr<CCop>& cop, const ResultValues& values, std::span<const UNUM8> block);

  T_PDU_ERROR connect() override;
  T_PDU_ERROR disconnect() override;
  T_PDU_ERROR startComPrimitive(const std::shared_ptr<CCop>& cop) override;
  T_PDU_ERROR cancelComPrimitive(UNUM32 hCoP) override;
  T_PDU_ERROR registerEventCallback(CALLBACKFNC fn) override;
  T_PDU_ERROR getCopStatus(UNUM32 hCoP, T_PDU_STATUS* status, UNUM32* timestamp, UNUM32* extra) override;
  bool eventsGoToTrace() const override { return isTraceLink() && !isShared(); }

 private:
  class BlockSink;
  void setSharedState(T_PDU_STATUS state);
  T_PDU_ERROR cancelShared(UNUM32 hCoP);

  std::atomic<bool> m_traceLink{false};
  std::atomic<bool> m_shared{false};
  std::atomic<T_PDU_STATUS> m_sharedState{PDU_CLLST_OFFLINE};
  std::shared_ptr<CCop> m_owner;
  KLineDecoderState m_kline;
  UNUM32 m_timeMark = 0;
};

}  // namespace kr7
