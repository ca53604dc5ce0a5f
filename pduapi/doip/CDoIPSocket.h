// One TCP connection from the tester to a DoIP entity, shared by the logical
// links that talk through that entity: routing activation, alive check
// answers, one acknowledged diagnostic message at a time, dispatch of
// received diagnostic messages by address pair, and a request/response
// waiter for the exchanges of mirror mode, transmit ComParams and proxy.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pduapi/doip/ATCPClientSocket.h"
#include "pduapi/doip/CPolledTimer.h"
#include "pduapi/doip/DoIPMessages.h"

namespace kr7 {

enum ReconnectState : int {
  RECONNECT_IDLE = 0,
  RECONNECT_WAIT_ANNOUNCEMENT = 1,
  RECONNECT_RUNNING = 2,
};

class CDoIPSocket : public ATCPClientSocket {
 public:
  // Completion of a diagnostic message: the acknowledgement (0x8002/0x8003),
  // or none when the acknowledge timer expired.
  using MsgDoneCB = std::function<void(void* context, const RxMessagePtr& ack)>;
  // Receive indication of a channel: a diagnostic message for its address pair.
  using RxIndicationCB = std::function<void(const RxMessagePtr& msg)>;
  // (tester address, ECU address)
  using AddressPair = std::pair<std::uint16_t, std::uint16_t>;

  CDoIPSocket(std::uint16_t testerAddress, std::uint16_t activationType, const doip::IpAddress& entity,
              std::uint8_t protocolVersion, std::uint16_t port = doip::kTcpPort);
  ~CDoIPSocket() override;

  bool Connect(unsigned timeoutMs = kDefaultConnectTimeoutMs) override;
  // The connect time limit of the configuration (SETTING DoIPConnectTimeout,
  // milliseconds, default 5000; values outside 1..600000 read as the default).
  static unsigned configuredConnectTimeoutMs();

  // Stamps the connection's version and sends; false when nothing went out.
  bool sendTxMessage(ATxMessage& message);

  // One routing activation exchange: 1 when a response arrived (its code in
  // *responseCode, 255 otherwise), else 0.
  int PerformRoutingActivation(std::uint64_t timeoutUs, std::uint8_t* responseCode);
  // Routing activation with retries for "confirmation required": 0, a
  // D-PDU API error code, or doip::kRoutingNoResourcesMarker.
  std::uint32_t routingActivation(std::uint64_t timeoutUs, std::uint32_t retryMax);
  bool isRoutingActive() const noexcept { return m_routingActive.load(); }

  // 0 when sent and waiting for the acknowledgement, 1 when the socket is
  // busy (try later), or the negated errno when sending failed. With 1,
  // `whenFree` (if given) is called once the pending message completes, as
  // its completion is (the pending mutex held): the caller may try again at
  // once rather than at its next periodic step. One per context; *noticed
  // tells whether it will be called (not when only a reconnect is pending).
  int sendDiagnosticMessage(const std::shared_ptr<CDiagnosticTxMsg>& msg, std::uint64_t ackTimeoutUs, MsgDoneCB done,
                            void* context, std::function<void()> whenFree = nullptr, bool* noticed = nullptr);
  void cancelCallback(void* context);
  // Called periodically: completes a pending message whose acknowledge timer expired.
  void pollAckTimer();
  bool isBusy();

  // Adds an entry for the pair; an identical owner on the same pair is not added twice.
  bool registerDoIPChannelRxIndicationCB(AddressPair pair, const void* owner, RxIndicationCB cb);
  bool unregisterDoIPChannelRxIndicationCB(AddressPair pair, const void* owner);
  // Called when an application that read this connection itself stops doing
  // so: what it left for its next read must not wait for one. One per owner.
  void setReadsEndedCB(const void* owner, std::function<void()> cb);

  // Sends a request and waits for the one response slot (generic NACK, or a
  // response of the awaited types). Only one exchange at a time per socket.
  // Returns the response or none (not sent, timeout, or the connection
  // ended while waiting, which ends the wait at once); *sent tells whether
  // the request went out.
  RxMessagePtr requestResponse(ATxMessage& request, unsigned timeoutMs, bool* sent = nullptr);

  // Reconnect bookkeeping (used by the channel layer).
  void SetReconnectIdle();
  void setReconnectWaitAnnouncement();
  void setReconnectRunning();
  bool isWaitingForAnnouncement();
  int getReconnectState();
  void addActiveCop(std::uint32_t token);
  void removeActiveCop(std::uint32_t token);
  bool hasActiveCops();

  std::uint16_t getTesterAddress() const noexcept { return m_testerAddress; }
  std::uint16_t getActivationType() const noexcept { return m_activationType; }
  std::uint8_t getProtocolVersion() const noexcept { return m_protocolVersion; }

  // Counters for tests and logs.
  std::uint64_t aliveChecksAnswered() const noexcept { return m_aliveChecksAnswered.load(); }
  bool streamFailed() const noexcept { return m_streamFailed.load(); }

  // Transmit ComParams bookkeeping (mirror/ComParam exchanges).
  bool m_transmitComParamsEnabled = true;
  std::int64_t m_lastStMinSent = -1;
  std::set<std::uint16_t> m_comParamsNotSupported;

 protected:
  void OnData(const std::uint8_t* bytes, std::size_t count) override;
  void OnClosed(bool peerClosed) override;
  void OnApplicationReadsEnded() override;

 private:
  void dispatch(const RxMessagePtr& msg);
  void completeAck(const RxMessagePtr& msg);
  bool offerResponse(const RxMessagePtr& msg);
  void endWaits();
  // The pending message completed (pending mutex held): its callback, then
  // whoever waits for the socket to be free.
  void completePending(const RxMessagePtr& ack);

  const std::uint16_t m_testerAddress;
  const std::uint16_t m_activationType;
  const std::uint8_t m_protocolVersion;
  DoIPRxBuffer m_rxBuffer;  // receive thread only
  std::atomic<bool> m_routingActive{false};
  std::atomic<bool> m_streamFailed{false};
  std::atomic<std::uint64_t> m_aliveChecksAnswered{0};

  std::mutex m_registryMutex;
  std::multimap<AddressPair, std::pair<const void*, RxIndicationCB>> m_registry;
  std::map<const void*, std::function<void()>> m_readsEnded;

  std::mutex m_pendingMutex;
  bool m_busy = false;
  std::uint16_t m_pendingSource = 0;
  std::uint16_t m_pendingTarget = 0;
  MsgDoneCB m_msgDone;
  void* m_msgContext = nullptr;
  std::vector<std::pair<void*, std::function<void()>>> m_freeWaiters;
  CPolledTimer m_DiagMsgAckTimer;
  bool m_tryLaterLogged = false;

  std::mutex m_requestMutex;  // one request/response exchange at a time
  std::mutex m_waitMutex;
  std::condition_variable m_waitCv;
  bool m_waiting = false;
  bool m_connectionEnded = false;  // no response can come any more: a waiter returns at once
  bool connectionEnded() const;    // under m_waitMutex
  RxMessagePtr m_response;

  std::mutex m_reconnectMutex;
  int m_reconnectState = RECONNECT_IDLE;
  std::multiset<std::uint32_t> m_activeCops;
};

}  // namespace kr7
