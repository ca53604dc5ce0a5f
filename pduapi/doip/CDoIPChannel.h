// CDoIPChannel: the DoIP side of one logical link. It reads the link's DoIP
// ComParams, finds the link's entity through its owner, takes a shared
// connection from the socket manager, registers the link's ECU addresses on
// it, sends the link's requests as acknowledged diagnostic messages (with
// retries on a negative acknowledgement "out of memory"), queues what arrives
// for the link and hands responses and errors to its owner (the UDS link) in
// the periodic step, which runs on the DoIP module's worker thread.
//
// Locks: socket mutex (open, close, reopen) -> receive-queue mutex; the
// socket calls DiagMsgDoneCB with its pending mutex held, which then takes
// the transmit mutex. A send is made without the transmit mutex held, so the
// transmit and pending mutexes are only ever taken in that one order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pdu_api.h"
#include "pduapi/doip/CDoIPSocket.h"
#include "pduapi/doip/CDoIPSocketManager.h"
#include "pduapi/doip/CPolledTimer.h"
#include "pduapi/doip/CUDPSocketHandler.h"

namespace kr7 {

class CComParams;

enum DoIPTxState : int {
  DOIP_TX_IDLE = 0,
  DOIP_TX_WAIT_SEND = 1,
  DOIP_TX_WAIT_ACK = 2,
  DOIP_TX_WAIT_RETRY = 3,
};
const char* doipTxStateName(int state) noexcept;

// Status codes handed to the owner with a result.
namespace ChannelStatus {
inline constexpr int kResponse = 0;
inline constexpr int kConnectionLost = 500;
inline constexpr int kSendFailed = 510;
inline constexpr int kAckTimeout = 520;
inline constexpr int kAckCodeNonZero = 521;
inline constexpr int kNackFirst = 530;  // NACK code 2 .. 8 -> 530 .. 536
inline constexpr int kNackOther = 537;
}  // namespace ChannelStatus

// Result states.
enum ChannelResultState : int { RESULT_NONE = 0, RESULT_RESPONSE = 1, RESULT_PENDING = 3, RESULT_ERROR = 4 };

struct DoIPUridEntry {
  UNUM32 urid = 0;
  std::uint16_t ecuAddress = 0;
  std::uint16_t secondaryAddress = 0;  // 0: none
  bool operator==(const DoIPUridEntry& o) const noexcept {
    return urid == o.urid && ecuAddress == o.ecuAddress && secondaryAddress == o.secondaryAddress;
  }
};

struct DoIPChannelConfig {
  std::uint16_t gatewayAddress = 1;
  std::uint16_t testerAddress = 0x0E00;
  std::uint16_t functionalAddress = 0xE400;
  std::uint32_t numberOfRetries = 0;
  std::uint32_t ctrlTimeout = 2000000;
  std::uint32_t aliveCheckTime = 20000;
  std::uint32_t diagnosticAckTimeout = 2000000;
  std::uint32_t repeatReqCountTrans = 0;
  std::uint32_t retryPeriod = 1000000;
  std::uint32_t processingTime = 2000000;
  std::uint16_t activationType = 0;
  std::uint32_t requestAddrMode = 1;  // 2: functional
  std::uint32_t testerPresentAddrMode = 1;
  std::int64_t stMinOverride = -1;
  std::uint32_t connectionCloseDelay = 0;  // microseconds
  std::vector<DoIPUridEntry> urids;

  // Reads the values from a link's ComParams (missing ones keep their defaults).
  static DoIPChannelConfig read(const CComParams& params);
};

class CDoIPChannel {
 public:
  // A positive acknowledgement (code 0) of the channel's message.
  using TxConfirmationCB = std::function<void(const RxMessagePtr& ack)>;
  // A diagnostic message for the link and its URID (-2 when unknown); the
  // owner answers whether it is final (a result) or is dropped.
  using RxIndicationCB = std::function<bool(const RxMessagePtr& msg, std::int64_t urid)>;
  // Fills the entity record of a gateway address: 0, 0x11 or 0xB3.
  using GetDoIPAddressCB = std::function<std::uint32_t(std::uint16_t gatewayAddress, EntityRecord& out)>;
  // Takes a socket to close after delayUs (the module's deferred close).
  using CloseDelayCB =
      std::function<void(const DoIPSocketKey& key, const std::shared_ptr<CDoIPSocket>& socket, std::uint64_t delayUs)>;
  using WakeCB = std::function<void()>;
  // A link error event (routing activation failure: PDU_ERR_EVT_INIT_ERROR).
  using LinkErrorCB = std::function<void(T_PDU_ERR_EVT code, UNUM32 extra)>;

  explicit CDoIPChannel(CDoIPSocketManager& sockets) : m_sockets(sockets) {}
  ~CDoIPChannel();
  CDoIPChannel(const CDoIPChannel&) = delete;
  CDoIPChannel& operator=(const CDoIPChannel&) = delete;

  TxConfirmationCB m_TxConfirmationCB;
  RxIndicationCB m_RxIndicationCB;
  GetDoIPAddressCB m_GetDoIPAddressCB;
  CloseDelayCB m_CloseDelayCB;
  WakeCB m_WakeCB;
  // The application that read the connection itself stopped (see CDoIPSocket).
  std::function<void()> m_ReadsEndedCB;
  LinkErrorCB m_LinkErrorCB;

  // 0 or a D-PDU API error code.
  std::uint32_t connect();
  void disconnect();
  // Takes the link's values; reopens or re-registers when connected and needed.
  std::uint32_t updateComParams(const CComParams& params);
  // Takes the values without touching a connection (before connect).
  void setConfig(const DoIPChannelConfig& config);
  bool sendDiagMsg(const std::uint8_t* data, std::size_t count);
  // When a response or an error waits: its status, extra and spare value and
  // the message (responses), and the result state goes back to 0.
  bool pickUpResult(int& status, std::int64_t& extra, std::int64_t& spare, RxMessagePtr* message = nullptr);
  int resultState();
  // Marks the channel's request as answered-pending again (more responses expected).
  void setResultPending();
  void periodic();
  // Received messages wait for the next periodic step.
  bool hasReceived();
  void announcementSeen();
  bool GetUridFromEcuAddr(std::uint16_t ecuAddress, std::int64_t& urid);

  bool isConnected();
  std::shared_ptr<CDoIPSocket> socket();
  DoIPSocketKey key();
  DoIPChannelConfig config();
  std::uint16_t physicalTarget();
  int txState();

 private:
  // The connection will say when it is free for the message waiting to go out.
  std::atomic<bool> m_freeNoticeDue{false};
  std::uint32_t open(bool reconnect);
  std::uint32_t registerDoIPChannel();
  void unregisterDoIPChannel();
  void releaseSocket();
  void resetLocked();
  RxMessagePtr takeReceived();
  // Hands one received message to the owner; true when it became the result.
  bool handleReceived(const RxMessagePtr& msg);
  void DiagMsgDoneCB(const RxMessagePtr& ack);
  // Sends the pending message (transmit mutex not held). False on a send error.
  bool transmitPending();
  void setErrorLocked(int status, std::int64_t extra);
  void wake() {
    if (m_WakeCB) m_WakeCB();
  }

  std::mutex m_socketMutex;
  CDoIPSocketManager& m_sockets;
  std::shared_ptr<CDoIPSocket> m_socket;
  DoIPSocketKey m_key;
  bool m_connected = false;
  bool m_lostReported = false;

  std::mutex m_configMutex;
  DoIPChannelConfig m_config;

  std::mutex m_rxMutex;
  std::deque<RxMessagePtr> m_rxQueue;

  std::mutex m_txMutex;
  int m_eTxState = DOIP_TX_IDLE;
  std::shared_ptr<CDiagnosticTxMsg> m_pendingMsg;
  std::uint32_t m_retriesLeft = 0;
  std::uint64_t m_sendGeneration = 0;
  CPolledTimer m_timerDiagMsgRetryPeriod;
  RxMessagePtr m_confirmation;  // positive acknowledgement to hand to the owner
  int m_resultState = RESULT_NONE;
  int m_status = 0;
  std::int64_t m_extra = 0;
  std::int64_t m_spare = -1;
  RxMessagePtr m_resultMsg;
};

}  // namespace kr7
