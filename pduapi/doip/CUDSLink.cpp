/*
 * Runs the UDS ComPrimitives of one logical link over a DoIP channel, driven by calls to periodic.
 * Primitives wait in m_fifo (single sends) or m_cyclic (repeating sends), and only the FIFO head
 * runs, identified by m_running, with its progress kept in the state number m_exec. The channel
 * reports through onTxConfirmation, through onRxIndication (which decides whether a diagnostic
 * message counts as an answer), and through a polled result that handleChannelResult processes.
 * checkTimers turns expired P6, completion and cyclic timers into statuses. Tester present is
 * either left to a shared group or sent by the link itself, and it borrows the same state number
 * while it runs.
 */
#include "pduapi/doip/CUDSLink.h"

#include <algorithm>
#include <cstdio>

#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/CComParams.h"
#include "pduapi/core/CCop.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/ComParamCatalogue.h"
#include "pduapi/core/PduItems.h"
#include "pduapi/doip/wire/DoIPErrors.h"

namespace kr7 {

namespace PT = doip::PayloadType;

namespace {

// Caps the bytes readBytes copies for each tester present byte field.
constexpr std::size_t kMaxTesterPresentBytes = 12;
// Repetitions of one request (busy-repeat answers) before it is given up.
constexpr int kMaxSendCount = 10000;

// When the ComParam cannot be read, out keeps its previous value, which is the UdsParams default
// in read. A value that is too wide for T is truncated by the cast.
template <typename T>
void readNum(const CComParams& p, UNUM32 id, T& out) {
  UNUM32 v = 0;
  if (p.getNumeric(id, v) == PDU_STATUS_NOERROR) out = static_cast<T>(v);
}

// Copies min(ParamActLen, ParamMaxLen, 12) bytes: for example, ActLen 20 and MaxLen 16 give 12. A
// null data array gives an empty vector. An item of another data type leaves out unchanged, but it
// is still deleted.
void readBytes(const CComParams& p, UNUM32 id, Bytes& out) {
  PDU_PARAM_ITEM* item = nullptr;
  if (p.getComParam(id, &item) != PDU_STATUS_NOERROR || item == nullptr) return;
  if (item->ComParamDataType == PDU_PT_BYTEFIELD && item->pComParamData != nullptr) {
    const auto* f = static_cast<const PDU_PARAM_BYTEFIELD_DATA*>(item->pComParamData);
    const std::size_t n = std::min<std::size_t>({f->ParamActLen, f->ParamMaxLen, kMaxTesterPresentBytes});
    out.assign(f->pDataArray, f->pDataArray + (f->pDataArray ? n : 0));
  }
  PduItems::deepDelete(PDU_IT_PARAM, item);
}

}  // namespace

// Every field starts from its UdsParams default, and a ComParam that cannot be read keeps that
// default.
UdsParams UdsParams::read(const CComParams& p) {
  UdsParams u;
  readNum(p, CP_CyclicRespTimeout, u.cyclicRespTimeout);
  readNum(p, CP_P6Max, u.p6Max);
  readNum(p, CP_P6Star, u.p6Star);
  readNum(p, CP_P3Func, u.p3Func);
  readNum(p, CP_P3Phys, u.p3Phys);
  readNum(p, CP_RC21CompletionTimeout, u.rc21CompletionTimeout);
  readNum(p, CP_RC21Handling, u.rc21Handling);
  readNum(p, CP_RC21RequestTime, u.rc21RequestTime);
  readNum(p, CP_RC23CompletionTimeout, u.rc23CompletionTimeout);
  readNum(p, CP_RC23Handling, u.rc23Handling);
  readNum(p, CP_RC23RequestTime, u.rc23RequestTime);
  readNum(p, CP_RC78CompletionTimeout, u.rc78CompletionTimeout);
  readNum(p, CP_RC78Handling, u.rc78Handling);
  readNum(p, CP_TesterPresentAddrMode, u.testerPresentAddrMode);
  readNum(p, CP_TesterPresentHandling, u.testerPresentHandling);
  readNum(p, CP_TesterPresentReqRsp, u.testerPresentReqRsp);
  readNum(p, CP_TesterPresentSendType, u.testerPresentSendType);
  readNum(p, CP_TesterPresentTime, u.testerPresentTime);
  readNum(p, CP_RequestAddrMode, u.requestAddrMode);
  readNum(p, CP_ModifyTiming, u.modifyTiming);
  readNum(p, CP_NetworkTransmissionTime, u.networkTransmissionTime);
  readNum(p, CPM_QB_TesterPresentGrouping, u.testerPresentGrouping);
  readBytes(p, CP_TesterPresentMessage, u.testerPresentMessage);
  readBytes(p, CP_TesterPresentExpPosResp, u.testerPresentExpPosResp);
  readBytes(p, CP_TesterPresentExpNegResp, u.testerPresentExpNegResp);
  return u;
}

// ---------------------------------------------------------------------------
// Construction, ComParams, connect

CUDSLink::CUDSLink(CComLogicalLink& link, CTesterPresentGroups& groups, CDoIPSocketManager& sockets)
    : TesterPresentGroupLink(groups), m_link(link), m_channel(sockets) {
  // The callbacks capture this; the destructor disconnects the channel so they stop firing.
  m_channel.m_TxConfirmationCB = [this](const RxMessagePtr& ack) { onTxConfirmation(ack); };
  m_channel.m_RxIndicationCB = [this](const RxMessagePtr& msg, std::int64_t urid) { return onRxIndication(msg, urid); };
}

CUDSLink::~CUDSLink() {
  leaveGroup();
  m_channel.disconnect();
}

// Re-reads the UDS timings, passes the parameters to the channel, recomputes tester present group
// membership, and then notifies. The channel's result is returned.
std::uint32_t CUDSLink::applyComParams(const CComParams& params) {
  m_params = UdsParams::read(params);
  const std::uint32_t r = m_channel.updateComParams(params);
  updateGroup();
  if (m_ComParamDoneCB) m_ComParamDoneCB(*this);
  return r;
}

// When neither buffer exists, the previous parameters and channel config stay in force. After a
// successful connect, the comm state becomes 1 and the link's own tester present timer starts.
std::uint32_t CUDSLink::linkConnect() {
  // The working buffer holds what the application set; it becomes the active one at connect.
  std::shared_ptr<CComParams> params = m_link.workingBuffer();
  if (!params) params = m_link.activeBuffer();
  if (params) {
    m_params = UdsParams::read(*params);
    m_channel.setConfig(DoIPChannelConfig::read(*params));
  }
  const std::uint32_t r = m_channel.connect();
  if (r != doip::kOk) return r;
  setCommState(1);
  m_timerTesterPresent.start(m_params.testerPresentTime);
  return doip::kOk;
}

// Queued and running primitives are dropped without any status report.
void CUDSLink::linkDisconnect() {
  setCommState(0);
  m_fifo.clear();
  m_cyclic.clear();
  m_exec = 0;
  m_running = PDU_HANDLE_UNDEF;
  m_timerApplication.stop();
  m_timerDelay.stop();
  m_timerNegRespCompletion.stop();
  m_timerCyclicResponse.stop();
  m_channel.disconnect();
}

// Group membership depends on the comm state, so only a real change recomputes it.
void CUDSLink::setCommState(int state) {
  if (m_commState == state) return;
  m_commState = state;
  updateGroup();
}

// ---------------------------------------------------------------------------
// Queues

void CUDSLink::enqueue(const std::shared_ptr<CCop>& cop) {
  Entry e;
  e.cop = cop;
  // A cycle count of 0 counts as one send. Counts above 1, and -1, go to the cyclic list with a
  // timer of 0, so the first cycle is due at the next step. A cyclesLeft of -1 is never
  // decremented by finishRunning, so such a primitive repeats until it is cancelled.
  const SNUM32 cycles = cop->ctrlData().NumSendCycles;
  e.cyclesLeft = cycles == 0 ? 1 : cycles;
  if (cycles > 1 || cycles == -1) {
    e.cycleTimer.start(0);
    m_cyclic.push_back(std::move(e));
  } else {
    m_fifo.push_back(std::move(e));
  }
}

// The running head is cancelled together with all its timers and its state. Otherwise the first
// queued or cyclic entry with the handle is erased. Returns false when no entry has the handle.
bool CUDSLink::cancel(UNUM32 hCoP) {
  const std::shared_ptr<CDoIPSocket> sock = m_channel.socket();
  if (hCoP == m_running && !m_fifo.empty() && m_fifo.front().cop->hCoP() == hCoP) {
    m_fifo.pop_front();
    if (sock) sock->removeActiveCop(hCoP);
    m_running = PDU_HANDLE_UNDEF;
    m_exec = 0;
    m_timerApplication.stop();
    m_timerNegRespCompletion.stop();
    m_timerCyclicResponse.stop();
    m_timerDelay.stop();
    return true;
  }
  for (auto* list : {&m_fifo, &m_cyclic}) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (it->cop->hCoP() != hCoP) continue;
      list->erase(it);
      if (sock) sock->removeActiveCop(hCoP);
      return true;
    }
  }
  return false;
}

void CUDSLink::report(const std::shared_ptr<CCop>& cop, int status) {
  if (m_StatusCB) m_StatusCB(*this, cop, status, now());
}

// ---------------------------------------------------------------------------
// Periodic step

void CUDSLink::periodic(bool answerFirst) {
  // 0. A primitive whose final answer the last step handed on ends first, so
  // that the next one may start in this step.
  m_answeredInStep = false;
  // m_finishLeft is set by step 10 of an earlier call. The primitive ends here only if it is still
  // finished and is not waiting for a repeat.
  if (m_finishLeft.exchange(false, std::memory_order_acq_rel) && m_exec == 1 && !m_repeatRequest) finishRunning();
  // 1. A cyclic primitive whose cycle is due goes to the FIFO.
  for (auto it = m_cyclic.begin(); it != m_cyclic.end(); ++it) {
    if (!it->cycleTimer.isExpired()) continue;
    // Only one cyclic entry moves per step, and the break right after erase keeps the invalidated
    // iterator from being used. Resetting sendCounter makes the busy-repeat limit count per cycle.
    Entry e = std::move(*it);
    m_cyclic.erase(it);
    e.cycleTimer.stop();
    e.sendCounter = 0;
    m_fifo.push_back(std::move(e));
    break;
  }
  // 2. Tester present; no request starts in a cycle that sent one.
  const bool tpSent = testerPresentStep();
  // 3. Delay timer.
  bool delayRunning = m_timerDelay.getState() != CPolledTimer::Stopped;
  // When the delay of a DELAY primitive ends, state 1 lets step 10 finish it. For a P3 pause or a
  // busy-repeat delay, clearing delayRunning lets step 4 start the head in this same step.
  if (delayRunning && m_timerDelay.isExpired()) {
    m_timerDelay.stop();
    delayRunning = false;
    if (m_exec == 4 && !m_fifo.empty() && m_fifo.front().cop->type() == PDU_COPT_DELAY) m_exec = 1;
  }
  // 4. start the head entry; not while the channel still waits for the
  // acknowledgement of this link's own functional tester present.
  if (!tpSent && m_exec == 0 && !delayRunning && m_channel.txState() == DOIP_TX_IDLE) startHead();
  // 5. Channel and its result.
  m_channel.periodic();
  int status = 0;
  std::int64_t extra = 0;
  std::int64_t spare = -1;
  RxMessagePtr msg;
  // At most one channel result is handled per step; spare is not used.
  if (m_channel.pickUpResult(status, extra, spare, &msg)) handleChannelResult(status, extra, msg);
  // 9. Timers.
  checkTimers();
  // 10. A finished primitive leaves, unless it is to be repeated.
  if (m_exec == 1) {
    // A busy-repeat answer returns the primitive to state 0 at the head, where startHead sends it
    // again with the same expectations. With answerFirst, a primitive answered in this step keeps
    // state 1 until step 0 of the next call, so the caller can hand on the answer before the
    // finished status.
    if (m_repeatRequest) {
      m_exec = 0;  // sent again when the delay ends
    } else if (answerFirst && m_answeredInStep) {
      m_finishLeft.store(true, std::memory_order_release);
    } else {
      finishRunning();
    }
  }
  // State 5 ends a tester present exchange; going idle lets the next step start the head.
  if (m_exec == 5) m_exec = 0;
}

bool CUDSLink::stepSafeOnReceiveThread() const {
  const bool answered = m_exec == 1 && finishLeft();
  // True only when nothing else can change during the step: no temporary ComParams, no cyclic
  // entries, exactly one FIFO entry, and that entry either running or already answered and waiting
  // to finish.
  if (m_tempParams || !m_cyclic.empty() || m_fifo.size() != 1 || (m_exec != 4 && !answered)) return false;
  const CCop& cop = *m_fifo.front().cop;
  if (cop.tempParamUpdate()) return false;
  const T_PDU_COPT type = cop.type();
  return type == PDU_COPT_SENDRECV || type == PDU_COPT_STARTCOMM || type == PDU_COPT_STOPCOMM;
}

// Returns the pause, in microseconds, still owed after the previous acknowledged request. The
// cases: physical after physical without a response expected uses P3Phys, functional expecting
// answers after a request without them uses P3Func, and functional without answers after
// functional uses P3Func. Example: p3Phys 50000 and the last acknowledgement 20000 µs ago give
// 30000. Before any acknowledgement the pause is 0.
std::uint64_t CUDSLink::p3Due(bool functionalRequest, bool expectsResponse) const {
  if (!m_prevValid) return 0;
  std::uint64_t pause = 0;
  if (!functionalRequest && !m_prevFunctional && !m_prevExpectsResponse) pause = m_params.p3Phys;
  if (functionalRequest && expectsResponse && !m_prevExpectsResponse) pause = m_params.p3Func;
  if (functionalRequest && !expectsResponse && m_prevFunctional) pause = m_params.p3Func;
  const std::uint64_t since = doIPNowMicros() - m_prevAckUs;
  return since >= pause ? 0 : pause - since;
}

void CUDSLink::startHead() {
  if (m_fifo.empty()) return;
  Entry& e = m_fifo.front();
  const std::shared_ptr<CCop> cop = e.cop;
  switch (cop->type()) {
    // A permanent update activates the working buffer and applies it. A temporary update has
    // nothing to do here. Either way the primitive finishes in the same call.
    case PDU_COPT_UPDATEPARAM:
      if (!cop->tempParamUpdate()) {
        (void)m_link.activateWorkingBuffer(cop.get());
        if (auto p = m_link.activeBuffer()) (void)applyComParams(*p);
      }
      m_running = cop->hCoP();
      m_exec = 1;
      finishRunning();
      return;
    case PDU_COPT_DELAY:
      m_running = cop->hCoP();
      m_exec = 4;
      report(cop, UdsStatus::kStarted);
      // Time is scaled by 1000 for the timer: Time 250 gives 250000.
      m_timerDelay.start(static_cast<std::uint64_t>(cop->ctrlData().Time) * 1000u);
      return;
    case PDU_COPT_STARTCOMM:
    case PDU_COPT_STOPCOMM:
    case PDU_COPT_SENDRECV:
      break;
    default:
      // Restoring ComParams is the link's own work; nothing goes on the wire.
      m_running = cop->hCoP();
      m_exec = 1;
      finishRunning();
      return;
  }
  // A busy-repeat resend keeps the expected count, the collected sources and the reported flag of
  // the first send. Collecting applies only to a 4-byte TxFlag with bit 0x40000000 set.
  const bool repeat = m_repeatRequest;
  m_repeatRequest = false;
  m_running = cop->hCoP();
  if (!repeat) {
    m_expected = cop->ctrlData().NumReceiveCycles;
    m_collectedSources.clear();
    m_pendingResponders.clear();
    m_statusReported = false;
    m_anyResponse = false;
    m_timerNegRespCompletion.stop();
    const UNUM32 tx = cop->txFlag();
    m_collecting = cop->ctrlData().TxFlag.NumFlagBytes == 4 && (tx & 0x40000000u) != 0;
  }
  // Every send counts, repeats included. Past kMaxSendCount the primitive is reported and
  // finished, with state 1 set first as finishRunning requires.
  if (++e.sendCounter > kMaxSendCount) {
    report(cop, UdsStatus::kRepeatedTooOften);
    m_exec = 1;
    finishRunning();
    return;
  }
  const bool hasData = !cop->data().empty();
  const bool expectsResponse = m_expected != 0;
  // The P3 check runs once per send. When a pause is owed, startHead returns with m_exec still 0,
  // so step 4 calls it again after the delay, and m_p3Waited then skips the check.
  if (hasData && !m_p3Waited) {
    const std::uint64_t pause = p3Due(functional(), expectsResponse);
    if (pause > 0) {
      m_p3Waited = true;
      m_timerDelay.start(pause);
      return;
    }
  }
  m_p3Waited = false;
  m_exec = 4;
  // Temporary ComParams are applied before the send; finishRunning restores the active buffer
  // after the last cycle.
  if (cop->tempParamUpdate() && cop->comParams()) {
    m_tempParams = cop->comParams();
    (void)applyComParams(*m_tempParams);
  }
  sendRequest(e);
  // Reported once the request is on its way; a result or an error of the
  // send is only handled later in this step, so the order stays the same.
  if (!repeat) report(cop, UdsStatus::kStarted);
}

// A request without data sends nothing. With no answers expected it finishes at once, and a
// physical one expecting answers is treated as acknowledged and waits P6Max for them.
void CUDSLink::sendRequest(Entry& e) {
  const std::shared_ptr<CCop> cop = e.cop;
  m_acked = false;
  m_requestFunctional = functional();
  if (cop->data().empty()) {
    if (m_expected == 0) {
      m_exec = 1;  // nothing to send, nothing to wait for
    } else if (!m_requestFunctional) {
      m_acked = true;
      m_timerApplication.start(m_params.p6Max);
      m_channel.setResultPending();
    }
    return;
  }
  if (m_channel.sendDiagMsg(cop->data().data(), cop->data().size())) {
    // With CP_TesterPresentSendType 1, every accepted request restarts the tester present period.
    if (m_params.testerPresentSendType == 1) m_timerTesterPresent.start(m_params.testerPresentTime);
  }
  // A send the channel refuses for an error leaves an error result in it, handled in this step.
}

// When the head is not the running primitive, only the run state is cleared. The send counter is
// decremented only while it is positive. At 0 the primitive finishes, with comm state changes
// applied on success only. Otherwise it goes back to m_cyclic and is due again after Time times
// 1000.
void CUDSLink::finishRunning() {
  if (m_fifo.empty() || m_fifo.front().cop->hCoP() != m_running) {
    m_exec = 0;
    m_running = PDU_HANDLE_UNDEF;
    return;
  }
  Entry e = std::move(m_fifo.front());
  m_fifo.pop_front();
  m_exec = 0;
  m_running = PDU_HANDLE_UNDEF;
  m_repeatRequest = false;
  m_timerApplication.stop();
  m_timerNegRespCompletion.stop();
  m_timerCyclicResponse.stop();
  if (const auto sock = m_channel.socket()) sock->removeActiveCop(e.cop->hCoP());
  if (e.cyclesLeft > 0) --e.cyclesLeft;
  const T_PDU_COPT type = e.cop->type();
  if (e.cyclesLeft == 0) {
    if (m_tempParams) {
      m_tempParams.reset();
      if (auto p = m_link.activeBuffer()) (void)applyComParams(*p);
    }
    if (!e.cop->errorFlag()) {
      if (type == PDU_COPT_STARTCOMM && m_commState == 1) setCommState(2);
      if (type == PDU_COPT_STOPCOMM && m_commState == 2) setCommState(1);
    }
    report(e.cop, UdsStatus::kFinished);
  } else {
    report(e.cop, UdsStatus::kWaiting);
    e.cycleTimer.start(static_cast<std::uint64_t>(e.cop->ctrlData().Time) * 1000u);
    m_cyclic.push_back(std::move(e));
  }
}

// A running primitive reports the status and moves to state 1 so that step 10 removes it. A tester
// present exchange (states 3 and 6) reports without a primitive and goes idle.
void CUDSLink::endRunningWithStatus(int status) {
  if (m_exec == 4 && !m_fifo.empty() && m_fifo.front().cop->hCoP() == m_running) {
    report(m_fifo.front().cop, status);
    m_exec = 1;
    m_repeatRequest = false;
  } else if (m_exec == 3 || m_exec == 6) {
    report(nullptr, status);
    m_exec = 0;
  }
}

// ---------------------------------------------------------------------------
// Channel callbacks

void CUDSLink::onTxConfirmation(const RxMessagePtr&) {
  // The acknowledgement of a functional tester present sent beside a request is consumed here and
  // does not update the P3 bookkeeping.
  if (m_ignoreTpAck) {
    m_ignoreTpAck = false;
    m_functionalTpInFlight = false;
    return;
  }
  // Every other acknowledgement records its time and addressing for p3Due.
  m_prevValid = true;
  m_prevAckUs = doIPNowMicros();
  if (m_exec == 3) {
    m_prevFunctional = m_params.testerPresentAddrMode == 1;
    m_prevExpectsResponse = m_tpExpectResponse;
    if (!m_tpExpectResponse) {
      m_exec = 5;
    } else {
      m_timerApplication.start(m_params.p6Max);
      m_channel.setResultPending();
    }
    return;
  }
  if (m_exec != 4 || m_fifo.empty()) return;
  const std::shared_ptr<CCop>& cop = m_fifo.front().cop;
  m_acked = true;
  m_prevFunctional = m_requestFunctional;
  m_prevExpectsResponse = m_expected != 0;
  // The socket learns of the primitive only once the ECU side has acknowledged it. With no answer
  // expected, the primitive is finished.
  if (const auto sock = m_channel.socket()) sock->addActiveCop(cop->hCoP());
  if (m_expected == 0) {
    m_exec = 1;
    return;
  }
  m_timerApplication.start(m_params.p6Max);
  m_channel.setResultPending();
}

// Without expected-response entries, any answer matches. Otherwise the first entry wins whose
// pattern fits and whose URID list, if it has one, contains urid. The byte test is (data[k] &
// mask) == pattern, so mask 0xFF with pattern 0x62 needs a first byte of 0x62. A missing mask
// array means mask 0, so the pattern must be 0.
CUDSLink::Match CUDSLink::matchExpected(const CCop& cop, const Bytes& data, std::int64_t urid) const {
  Match m;
  const PDU_COP_CTRL_DATA& c = cop.ctrlData();
  m.urid = urid >= 0 ? static_cast<UNUM32>(urid) : PDU_ID_UNDEF;
  if (c.NumPossibleExpectedResponses == 0 || c.pExpectedResponseArray == nullptr) {
    // Without expected responses every answer of the link's ECUs is taken.
    m.matched = true;
    return m;
  }
  for (UNUM32 i = 0; i < c.NumPossibleExpectedResponses; ++i) {
    const PDU_EXP_RESP_DATA& r = c.pExpectedResponseArray[i];
    if (data.size() < r.NumMaskPatternBytes) continue;
    if (r.NumUniqueRespIds > 0 && r.pUniqueRespIds != nullptr) {
      bool found = false;
      for (UNUM32 k = 0; k < r.NumUniqueRespIds; ++k) found = found || (urid >= 0 && r.pUniqueRespIds[k] == urid);
      if (!found) continue;
    }
    bool ok = true;
    for (UNUM32 k = 0; k < r.NumMaskPatternBytes && ok; ++k) {
      const UNUM8 mask = r.pMaskData ? r.pMaskData[k] : 0;
      const UNUM8 pattern = r.pPatternData ? r.pPatternData[k] : 0;
      ok = (data[k] & mask) == pattern;
    }
    if (!ok) continue;
    m.matched = true;
    m.acceptanceId = r.AcceptanceId;
    m.responseType = r.ResponseType;
    return m;
  }
  return m;
}

bool CUDSLink::onRxIndication(const RxMessagePtr& msg, std::int64_t urid) {
  const auto& d = static_cast<const CDiagnosticRxMsg&>(*msg);
  const Bytes& data = d.getUserData();
  // Only 3-byte negative responses (0x7F, service, code) get special handling.
  if ((m_exec == 4 || m_exec == 3) && data.size() == 3 && data[0] == 0x7F) {
    const std::uint8_t nrc = data[2];
    // A response-pending code extends the wait to P6Star. With handling 1 it also starts the
    // completion timeout once, and it notes the sender as still pending. The message is not taken
    // as an answer.
    if (nrc == 0x78 && m_params.rc78Handling != 0) {
      if (m_params.rc78Handling == 1 && m_timerNegRespCompletion.getState() == CPolledTimer::Stopped)
        m_timerNegRespCompletion.start(m_params.rc78CompletionTimeout);
      m_timerApplication.start(m_params.p6Star);
      if (m_params.testerPresentSendType == 1) m_timerTesterPresent.start(m_params.testerPresentTime);
      m_pendingResponders.insert(d.getSourceAddress());
      return false;
    }
    const bool busy21 = nrc == 0x21 && m_params.rc21Handling != 0;
    const bool busy23 = nrc == 0x23 && m_params.rc23Handling != 0;
    // A busy code ends this send and schedules a resend after max(request time, P3): a request
    // time of 20000 with p3Phys 50000 waits 50000. An already running delay is kept. m_p3Waited
    // stops startHead from adding P3 a second time.
    if (m_exec == 4 && (busy21 || busy23)) {
      const std::uint32_t handling = busy21 ? m_params.rc21Handling : m_params.rc23Handling;
      if (handling == 1 && m_timerNegRespCompletion.getState() == CPolledTimer::Stopped)
        m_timerNegRespCompletion.start(busy21 ? m_params.rc21CompletionTimeout : m_params.rc23CompletionTimeout);
      m_timerApplication.stop();
      const std::uint64_t p3 = m_requestFunctional ? m_params.p3Func : m_params.p3Phys;
      if (m_timerDelay.getState() == CPolledTimer::Stopped)
        m_timerDelay.start(std::max<std::uint64_t>(busy21 ? m_params.rc21RequestTime : m_params.rc23RequestTime, p3));
      m_repeatRequest = true;
      m_p3Waited = true;  // the delay covers the pause
      m_exec = 1;
      return false;
    }
  }
  // Tester present answers are always taken; a running primitive's answers must match its expected
  // responses, and the match is kept for handleResponse.
  if (m_exec == 3) return true;
  if (m_exec != 4 || m_fifo.empty()) return false;
  m_lastMatch = matchExpected(*m_fifo.front().cop, data, urid);
  return m_lastMatch.matched;
}

void CUDSLink::handleChannelResult(int status, std::int64_t extra, const RxMessagePtr& msg) {
  (void)extra;
  if (status != ChannelStatus::kResponse) {
    const bool ackError = status == ChannelStatus::kAckTimeout || status == ChannelStatus::kAckCodeNonZero ||
                          (status >= ChannelStatus::kNackFirst && status <= ChannelStatus::kNackOther);
    // An acknowledgement error for the functional tester present sent beside a request is reported
    // on its own and leaves the running primitive alone.
    if (m_functionalTpInFlight && ackError) {
      m_functionalTpInFlight = false;
      m_ignoreTpAck = false;
      report(nullptr, status);
      return;
    }
    if (status == ChannelStatus::kConnectionLost) {
      KLOG_DEBUG("DoIP connection was closed");
      // The running primitive cannot be answered any more: it ends with an error.
      if (m_exec == 4 && !m_fifo.empty() && m_fifo.front().cop->hCoP() == m_running) {
        report(m_fifo.front().cop, ChannelStatus::kConnectionLost);
        m_exec = 1;
        m_repeatRequest = false;
        finishRunning();
      }
      m_exec = 0;
      m_running = PDU_HANDLE_UNDEF;
      report(nullptr, ChannelStatus::kConnectionLost);
      return;
    }
    // Before the acknowledgement, or for a physical request, an error ends the primitive. For an
    // acknowledged functional request, the first error is reported once and the wait for other
    // ECUs goes on.
    if (m_exec == 4) {
      if (!m_acked || !m_requestFunctional) {
        endRunningWithStatus(status);
      } else if (!m_statusReported) {
        m_statusReported = true;
        report(m_fifo.front().cop, status);
        m_channel.setResultPending();
      }
    } else if (m_exec == 3 || m_exec == 6) {
      report(nullptr, status);
      m_exec = 0;
    }
    return;
  }
  if (!msg) return;
  const auto& d = static_cast<const CDiagnosticRxMsg&>(*msg);
  if (m_exec == 4) {
    handleResponse(d, extra);
  } else if (m_exec == 3) {
    handleTpResponse(d);
  }
}

void CUDSLink::modifyTiming(const Bytes& data) {
  if (m_params.modifyTiming != 1 || data.size() <= 5 || data[0] != 0x50) return;
  // Bytes 2-3 are scaled by 1000 and bytes 4-5 by 10000, then the transmission time is added. For
  // example, 50 01 00 32 01 F4 gives 50000 and 5000000 before that addition. The values are
  // written to both buffers so that a later apply keeps them.
  long p2 = static_cast<long>((data[2] * 256 + data[3]) * 1000);
  long p2Star = static_cast<long>((data[4] * 256 + data[5]) * 10000L);
  KLOG_INFO("ModifyTiming: P2MaxECU=%ld P2StarECU=%ld", p2, p2Star);
  KLOG_INFO("ModifyTiming: CP_NetworkTransmissionTime=%ld", static_cast<long>(m_params.networkTransmissionTime));
  p2 += static_cast<long>(m_params.networkTransmissionTime);
  p2Star += static_cast<long>(m_params.networkTransmissionTime);
  bool changed = false;
  auto store = [this](UNUM32 id, UNUM32 value) {
    for (const auto& buffer : {m_link.activeBuffer(), m_link.workingBuffer()})
      if (buffer) (void)buffer->setNumeric(id, value);
  };
  if (static_cast<std::uint32_t>(p2) != m_params.p6Max) {
    m_params.p6Max = static_cast<std::uint32_t>(p2);
    KLOG_INFO("ModifyTiming: CP_P6Max=%ld", p2);
    store(CP_P6Max, m_params.p6Max);
    changed = true;
  }
  if (static_cast<std::uint32_t>(p2Star) != m_params.p6Star) {
    m_params.p6Star = static_cast<std::uint32_t>(p2Star);
    KLOG_INFO("ModifyTiming: CP_P6Star=%ld", p2Star);
    store(CP_P6Star, m_params.p6Star);
    changed = true;
  }
  if (changed && !m_fifo.empty()) report(m_fifo.front().cop, UdsStatus::kTimingChanged);
}

void CUDSLink::handleResponse(const CDiagnosticRxMsg& msg, std::int64_t urid) {
  if (m_fifo.empty()) return;
  const std::shared_ptr<CCop> cop = m_fifo.front().cop;
  if (m_params.testerPresentSendType == 1) m_timerTesterPresent.start(m_params.testerPresentTime);
  m_anyResponse = true;
  m_pendingResponders.erase(msg.getSourceAddress());
  bool deliver = true;
  // In collecting mode, answers of response type 0 are counted per source and not delivered. A
  // repeated source is reported, and for a physical request it ends the primitive.
  if (m_collecting && m_lastMatch.responseType == 0) {
    deliver = false;
    if (!m_collectedSources.insert(msg.getSourceAddress()).second) {
      report(cop, UdsStatus::kSecondResponse);
      if (!m_requestFunctional) {
        m_exec = 1;
        return;
      }
    }
  }
  if (deliver && m_ResultCB) {
    m_ResultCB(*this, cop, msg, urid >= 0 ? static_cast<UNUM32>(urid) : m_lastMatch.urid, m_lastMatch.acceptanceId);
    m_answeredInStep = true;
  }
  // A session control answer with new timings follows its result.
  modifyTiming(msg.getUserData());
  // A functional request keeps collecting until P6Max passes without answers. A physical request
  // counts down its expected answers and ends at the last one. A count of -1 or less keeps
  // waiting, and -1 also starts the cyclic response timeout once.
  if (m_requestFunctional) {
    m_timerApplication.start(m_params.p6Max);
  } else if (m_expected > 0) {
    if (--m_expected > 0) {
      m_timerApplication.start(m_params.p6Max);
    } else {
      m_timerApplication.stop();
      m_exec = 1;
      return;
    }
  } else {
    m_timerApplication.start(m_params.p6Max);
  }
  if (m_expected == -1 && m_params.cyclicRespTimeout > 0 && m_timerCyclicResponse.getState() == CPolledTimer::Stopped)
    m_timerCyclicResponse.start(m_params.cyclicRespTimeout);
  m_channel.setResultPending();
}

void CUDSLink::handleTpResponse(const CDiagnosticRxMsg& msg) {
  const Bytes& data = msg.getUserData();
  int result = 0;
  // An answer is compared whole against the configured patterns. A status is reported only for a
  // negative or unexpected answer, and the exchange always ends in state 5.
  if (!m_params.testerPresentExpPosResp.empty() && data == m_params.testerPresentExpPosResp) {
    result = 0;
  } else if (m_params.testerPresentExpPosResp.empty() && !data.empty() && data[0] != 0x7F) {
    result = 0;  // no pattern configured: any positive answer will do
  } else if (!m_params.testerPresentExpNegResp.empty() && data == m_params.testerPresentExpNegResp) {
    result = UdsStatus::kTpNegative;
  } else {
    result = UdsStatus::kTpUnexpected;
  }
  m_timerApplication.stop();
  m_exec = 5;
  if (result != 0) report(nullptr, result);
}

void CUDSLink::checkTimers() {
  // Finished and idle states have no timers to check, and a DELAY primitive is ended by the delay
  // timer in periodic. When several timers have expired, the completion timeout wins over P6, and
  // P6 over the cyclic timeout.
  if (m_exec == 0 || m_exec == 1 || m_exec == 5) return;
  if (m_exec == 4 && !m_fifo.empty() && m_fifo.front().cop->type() == PDU_COPT_DELAY) return;
  int status = 0;
  if (m_timerNegRespCompletion.isExpired()) {
    status = UdsStatus::kNegRespCompletion;
  } else if (m_timerApplication.isExpired()) {
    status = UdsStatus::kNoResponse;
  } else if (m_timerCyclicResponse.isExpired()) {
    status = UdsStatus::kCyclicRespTimeout;
  }
  if (status == 0) return;
  m_timerNegRespCompletion.stop();
  m_timerApplication.stop();
  m_timerCyclicResponse.stop();
  if (m_exec == 4) {
    // Collecting answers until the time is up ends without an error.
    const bool collected = status == UdsStatus::kNoResponse &&
                           (m_requestFunctional || m_expected < 0 || m_collecting) &&
                           (m_anyResponse || m_expected == -2 || m_collecting);
    // A P6 expiry ends a collecting, functional or open-ended request without error if it got
    // answers (or is a -2 count, or is collecting). A functional request with one answer and then
    // silence finishes normally.
    if (collected) {
      m_exec = 1;
    } else {
      endRunningWithStatus(status);
    }
  } else {
    // For tester present, no response maps to kTpNoResponse.
    m_functionalTpInFlight = false;
    report(nullptr, status == UdsStatus::kNoResponse ? UdsStatus::kTpNoResponse : status);
    m_exec = 0;
  }
}

// ---------------------------------------------------------------------------
// Tester present

void CUDSLink::updateGroup() {
  // The link shares a group only for a functional tester present that needs no response, in comm
  // state 2 with grouping on and send type other than 1. On leaving, the link's own timer restarts
  // so that it takes over sending.
  const bool member = m_commState == 2 && m_params.testerPresentGrouping != 0 && m_params.testerPresentHandling == 1 &&
                      m_params.testerPresentAddrMode == 1 && m_params.testerPresentSendType != 1 &&
                      m_params.testerPresentReqRsp == 0;
  if (!member) {
    if (!groupKey().empty()) {
      leaveGroup();
      m_timerTesterPresent.start(m_params.testerPresentTime);
    }
    return;
  }
  const std::shared_ptr<CDoIPSocket> sock = m_channel.socket();
  if (!sock || !m_channel.isConnected() || sock->getHandle() < 0) {
    KLOG_ERROR("GetTesterPresentGroupingKey() failed");
    leaveGroup();
    return;
  }
  const DoIPChannelConfig cfg = m_channel.config();
  char head[64];
  std::snprintf(head, sizeof head, "Socket=0x%x 0x%04x->0x%04x", static_cast<unsigned>(sock->getHandle()),
                cfg.testerAddress, cfg.functionalAddress);
  // Links agree on a key only when they share the socket, both addresses and the message bytes,
  // for example "Socket=0x5 0x0e00->0xe400 01 02".
  std::string key = head;
  for (const std::uint8_t b : m_params.testerPresentMessage) {
    char byte[8];
    std::snprintf(byte, sizeof byte, " %02x", b);
    key += byte;
  }
  const bool changed = key != groupKey();
  joinGroup(key, sock, cfg.testerAddress, cfg.functionalAddress, m_params.testerPresentMessage,
            m_params.testerPresentTime);
  // The link's own timer restarts only when the key changes.
  if (changed) m_timerTesterPresent.start(m_params.testerPresentTime);
}

bool CUDSLink::sendTesterPresent() {
  const Bytes& tp = m_params.testerPresentMessage;
  if (tp.empty()) return false;
  const bool functionalTp = m_params.testerPresentAddrMode == 1;
  // The channel addresses by CP_RequestAddrMode: send through a temporary mode.
  DoIPChannelConfig cfg = m_channel.config();
  const std::uint32_t savedMode = cfg.requestAddrMode;
  // Request address mode 2 addresses functionally and 1 physically; the link's own mode is
  // restored right after the send. The period restarts even when the send fails, so the next
  // attempt waits a full period.
  cfg.requestAddrMode = functionalTp ? 2 : 1;
  m_channel.setConfig(cfg);
  const bool ok = m_channel.sendDiagMsg(tp.data(), tp.size());
  cfg.requestAddrMode = savedMode;
  m_channel.setConfig(cfg);
  m_timerTesterPresent.start(m_params.testerPresentTime);
  return ok;
}

bool CUDSLink::testerPresentStep() {
  if (!groupKey().empty() || m_commState != 2 || m_params.testerPresentHandling != 1) return false;
  if (!m_channel.isConnected() || !m_timerTesterPresent.isExpired()) return false;
  const bool functionalTp = m_params.testerPresentAddrMode == 1;
  // A functional tester present without response goes out even while a request runs, but only when
  // the channel is idle. Its acknowledgement is ignored, and a result still pending for that
  // request stays pending. Returning true keeps a new request from starting in this step.
  if (functionalTp && m_params.testerPresentReqRsp == 0) {
    if (m_channel.txState() != DOIP_TX_IDLE || m_exec == 3) return false;  // tried again next step
    const int resultBefore = m_channel.resultState();
    if (sendTesterPresent()) {
      m_functionalTpInFlight = true;
      m_ignoreTpAck = true;
      // A request waiting for its answers keeps waiting.
      if (resultBefore == RESULT_PENDING) m_channel.setResultPending();
    }
    return true;
  }
  // A tester present that waits for an answer uses the request path: it starts only when idle (0),
  // or resumes its own P3 pause (6).
  if (m_exec != 0 && m_exec != 6) return false;
  if (m_exec == 0) {
    const std::uint64_t pause = p3Due(functionalTp, m_params.testerPresentReqRsp != 0);
    if (pause > 0) {
      m_exec = 6;
      m_timerDelay.start(pause);
      return true;
    }
  } else if (m_timerDelay.getState() != CPolledTimer::Stopped && !m_timerDelay.isExpired()) {
    return true;
  }
  m_timerDelay.stop();
  m_tpExpectResponse = m_params.testerPresentReqRsp != 0;
  if (m_tpExpectResponse && functionalTp) {
    KLOG_WARNING(
        "WARNING: Tester-Present ResponseRequired not supported for functional addressing! Please check "
        "COM-PARAM settings.");
    m_tpExpectResponse = false;
  }
  m_exec = 3;
  // When the send fails, the link goes idle and the next try waits for the timer, which
  // sendTesterPresent has restarted.
  if (!sendTesterPresent()) m_exec = 0;
  return true;
}

}  // namespace kr7
