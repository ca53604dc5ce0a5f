// CUDSLink: the back end of one logical link on a DoIP module. It runs the
// link's ComPrimitives as UDS requests over its CDoIPChannel: P6 timeouts,
// response pending (0x78), busy-repeat (0x21) and 0x23 handling, expected
// response matching, cyclic primitives, timing changes from session control
// answers and tester present (its own, or shared with other links through a
// TesterPresentGroupLink group). Every step is reported to the module as a
// status code, which the module turns into event items.
//
// Everything here runs on the module's worker thread with the logical link's
// lock held; application calls (connect, disconnect, cancel) hold the same
// lock, so the link's state needs no lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pdu_api.h"
#include "pduapi/doip/CDoIPChannel.h"
#include "pduapi/doip/CPolledTimer.h"

namespace kr7 {

class CCop;
class CComLogicalLink;
class CComParams;

// Status codes of the UDS link (with the channel's 500..537).
namespace UdsStatus {
inline constexpr int kStarted = 12;
inline constexpr int kFinished = 13;
inline constexpr int kWaiting = 14;
inline constexpr int kTimingChanged = 15;
inline constexpr int kNoResponse = 307;
inline constexpr int kNegRespCompletion = 308;
inline constexpr int kCyclicRespTimeout = 309;
inline constexpr int kRepeatedTooOften = 311;
inline constexpr int kSecondResponse = 312;
inline constexpr int kTpNoResponse = 371;
inline constexpr int kTpUnexpected = 372;
inline constexpr int kTpNegative = 373;
}  // namespace UdsStatus

struct UdsParams {
  std::uint32_t cyclicRespTimeout = 0;
  std::uint32_t p6Max = 1000000;
  std::uint32_t p6Star = 10000000;
  std::uint32_t p3Func = 50000;
  std::uint32_t p3Phys = 50000;
  std::uint32_t rc21CompletionTimeout = 1300000;
  std::uint32_t rc21Handling = 0;
  std::uint32_t rc21RequestTime = 200000;
  std::uint32_t rc23CompletionTimeout = 0;
  std::uint32_t rc23Handling = 0;
  std::uint32_t rc23RequestTime = 200000;
  std::uint32_t rc78CompletionTimeout = 25000000;
  std::uint32_t rc78Handling = 2;
  std::uint32_t testerPresentAddrMode = 1;
  std::uint32_t testerPresentHandling = 1;
  std::uint32_t testerPresentReqRsp = 0;
  std::uint32_t testerPresentSendType = 0;
  std::uint32_t testerPresentTime = 2000000;
  std::uint32_t requestAddrMode = 1;
  std::uint32_t modifyTiming = 0;
  std::uint32_t networkTransmissionTime = 100000;
  std::uint32_t testerPresentGrouping = 0;
  Bytes testerPresentMessage{0x3E, 0x80};
  Bytes testerPresentExpPosResp;
  Bytes testerPresentExpNegResp;

  static UdsParams read(const CComParams& params);
};

class CUDSLink;
class TesterPresentGroupLink;
struct TesterPresentGroup;

// The tester-present groups of a cycle: links that share a connection and a
// functional address send one tester present per group.
class CTesterPresentGroups {
 public:
  // Visits every group: drops empty ones and sends the due tester presents.
  void processGroups();
  std::size_t groupCount();

 private:
  friend class TesterPresentGroupLink;
  std::mutex m_mutex;
  std::map<std::string, std::shared_ptr<TesterPresentGroup>> m_groups;
};

// Membership of a tester-present group of the cycle's table.
class TesterPresentGroupLink {
 public:
  explicit TesterPresentGroupLink(CTesterPresentGroups& groups) : m_groups(groups) {}
  virtual ~TesterPresentGroupLink();
  const std::string& groupKey() const noexcept { return m_groupKey; }

 protected:
  // Leaves the current group and joins (or creates) the group of key; an
  // empty key leaves only.
  void joinGroup(const std::string& key, const std::shared_ptr<CDoIPSocket>& socket, std::uint16_t source,
                 std::uint16_t target, const Bytes& message, std::uint32_t periodUs);
  void leaveGroup();

 private:
  CTesterPresentGroups& m_groups;
  std::string m_groupKey;
};

class CUDSLink : public TesterPresentGroupLink {
 public:
  using ResultCB = std::function<void(CUDSLink&, const std::shared_ptr<CCop>&, const CDiagnosticRxMsg&, UNUM32 urid,
                                      UNUM32 acceptanceId)>;
  // cop is null for link statuses (handle -1).
  using StatusCB = std::function<void(CUDSLink&, const std::shared_ptr<CCop>&, int status, UNUM32 timestamp)>;
  using ComParamDoneCB = std::function<void(CUDSLink&)>;
  using TimeCB = std::function<UNUM32()>;

  // groups and sockets: the DoIP services of the cycle.
  CUDSLink(CComLogicalLink& link, CTesterPresentGroups& groups, CDoIPSocketManager& sockets);
  ~CUDSLink() override;
  CUDSLink(const CUDSLink&) = delete;
  CUDSLink& operator=(const CUDSLink&) = delete;

  ResultCB m_ResultCB;
  StatusCB m_StatusCB;
  ComParamDoneCB m_ComParamDoneCB;
  TimeCB m_TimeCB;

  CComLogicalLink& link() const noexcept { return m_link; }
  CDoIPChannel& channel() noexcept { return m_channel; }

  void enqueue(const std::shared_ptr<CCop>& cop);
  // One step. With answerFirst (an application reads its answer itself), a
  // step that hands the final answer of a primitive on leaves the primitive's
  // end (its FINISHED status, freeing it) to the next step: the application
  // gets the answer without waiting for that.
  void periodic(bool answerFirst = false);
  bool cancel(UNUM32 hCoP);
  std::uint32_t applyComParams(const CComParams& params);
  std::uint32_t linkConnect();
  void linkDisconnect();

  int commState() const noexcept { return m_commState; }
  int execState() const noexcept { return m_exec; }
  const UdsParams& params() const noexcept { return m_params; }
  bool idle() const noexcept { return m_exec == 0 && m_fifo.empty(); }
  // A primitive could start now: the worker should not pause before the next step.
  // Not while the channel still waits for an acknowledgement (of the link's own
  // tester present): that wait ends with news from the channel, which wakes the worker.
  bool readyToStart() {
    return m_exec == 0 && !m_fifo.empty() && m_timerDelay.getState() == CPolledTimer::Stopped &&
           m_channel.txState() == DOIP_TX_IDLE;
  }
  // Whether a step may run on a socket's receive thread: only one that hands
  // an answer on and starts nothing new. Opening, closing or reconfiguring a
  // socket there would wait for the very thread that reads its answers.
  bool stepSafeOnReceiveThread() const;

  // A primitive's end waits for the next step (read without the link's lock).
  bool finishLeft() const noexcept { return m_finishLeft.load(std::memory_order_acquire); }

 private:
  struct Entry {
    std::shared_ptr<CCop> cop;
    int sendCounter = 0;
    int cyclesLeft = 1;  // -1 endless
    CPolledTimer cycleTimer;
  };
  struct Match {
    bool matched = false;
    UNUM32 acceptanceId = 0;
    UNUM32 responseType = 0;
    UNUM32 urid = PDU_ID_UNDEF;
  };

  void report(const std::shared_ptr<CCop>& cop, int status);
  UNUM32 now() const { return m_TimeCB ? m_TimeCB() : 0; }
  bool functional() const noexcept { return m_params.requestAddrMode == 2; }
  std::uint64_t p3Due(bool functionalRequest, bool expectsResponse) const;
  void startHead();
  void sendRequest(Entry& e);
  void finishRunning();
  void endRunningWithStatus(int status);
  void onTxConfirmation(const RxMessagePtr& ack);
  bool onRxIndication(const RxMessagePtr& msg, std::int64_t urid);
  void handleChannelResult(int status, std::int64_t extra, const RxMessagePtr& msg);
  void handleResponse(const CDiagnosticRxMsg& msg, std::int64_t urid);
  void handleTpResponse(const CDiagnosticRxMsg& msg);
  void checkTimers();
  bool testerPresentStep();
  bool sendTesterPresent();
  void modifyTiming(const Bytes& data);
  void updateGroup();
  void setCommState(int state);
  Match matchExpected(const CCop& cop, const Bytes& data, std::int64_t urid) const;

  CComLogicalLink& m_link;
  CDoIPChannel m_channel;
  UdsParams m_params;
  std::shared_ptr<CComParams> m_tempParams;  // a primitive's own ComParams while it runs

  std::deque<Entry> m_fifo;
  std::deque<Entry> m_cyclic;

  CPolledTimer m_timerApplication;
  CPolledTimer m_timerTesterPresent;
  CPolledTimer m_timerCyclicResponse;
  CPolledTimer m_timerNegRespCompletion;
  CPolledTimer m_timerDelay;

  int m_exec = 0;
  bool m_answeredInStep = false;
  std::atomic<bool> m_finishLeft{false};
  int m_commState = 0;
  UNUM32 m_running = PDU_HANDLE_UNDEF;
  bool m_acked = false;
  bool m_repeatRequest = false;
  bool m_p3Waited = false;
  bool m_statusReported = false;
  bool m_collecting = false;
  bool m_anyResponse = false;
  bool m_requestFunctional = false;
  bool m_tpExpectResponse = false;
  bool m_functionalTpInFlight = false;
  bool m_ignoreTpAck = false;
  int m_expected = 1;
  Match m_lastMatch;
  std::set<std::uint16_t> m_pendingResponders;
  std::set<std::uint16_t> m_collectedSources;
  // P3 bookkeeping: the kind of the previous acknowledged request and when.
  bool m_prevValid = false;
  bool m_prevFunctional = false;
  bool m_prevExpectsResponse = true;
  std::uint64_t m_prevAckUs = 0;
};

}  // namespace kr7
