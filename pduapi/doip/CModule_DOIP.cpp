/*
 * Implements the DoIP module: it answers D-PDU API queries (version data, resource ids, IOCTLs),
 * keeps one CUDSLink per logical link keyed by its handle, and drives those links. wake() makes
 * the worker thread run a pass that steps every online link under the step mutex, then runs the
 * tester-present groups, the acknowledge timers and the delayed socket closes, and sleeps until
 * the earliest deadline. comPrimitiveQueued and stepAfterReceive instead step one link on the
 * caller's or receive thread when the locks are free, and fall back to wake() otherwise.
 * RxStatusCB turns the links' status codes into primitive states, results and error events.
 */
#include "pduapi/doip/CModule_DOIP.h"
#include "pduapi/doip/CDoIP2Logfile.h"
#include "pduapi/doip/DoIPComParamExchanges.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/CComParams.h"
#include "pduapi/core/CCop.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CModuleKindRegistry.h"
#include "pduapi/core/PduItems.h"
#include "pduapi/doip/ATCPClientSocket.h"
#include "pduapi/doip/CDoIPEntityManager.h"
#include "pduapi/doip/CPolledTimer.h"
#include "pduapi/doip/CUDSLink.h"
#include "pduapi/doip/wire/DoIPErrors.h"

namespace kr7 {

namespace {

// Indexed by the module kind, which the constructor keeps within 0..3.
const char* const kHwNames[] = {"ISO_13400_DoIP_Entity", "ISO_13400_DoIP_Vehicle", "ISO_13400_DoIP_Group",
                                "ISO_13400_DoIP_Collection"};

// Zero-fills the field and copies at most size - 1 characters, so the text is always terminated
// and longer text is cut; size must be at least 1.
void copyText(CHAR8* dst, std::size_t size, const char* text) {
  std::memset(dst, 0, size);
  std::strncpy(dst, text, size - 1);
}

UNUM32 bytesLE(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // The date fields are stored as these bytes in memory.
  const std::uint8_t raw[4] = {a, b, c, d};
  UNUM32 v = 0;
  std::memcpy(&v, raw, 4);
  return v;
}

// Status codes 510, 520, 521 and 530 to 537 inclusive; RxStatusCB reports them with and without a
// primitive.
bool isChannelError(int s) { return s == 510 || s == 520 || s == 521 || (s >= 530 && s <= 537); }

}  // namespace

std::span<const UNUM32> CModule_DOIP::supportedIoCtlIds() noexcept {
  static constexpr UNUM32 kIds[] = {PDU_IOCTL_RESET,
                                    PDU_IOCTL_CLEAR_TX_QUEUE,
                                    PDU_IOCTL_SUSPEND_TX_QUEUE,
                                    PDU_IOCTL_RESUME_TX_QUEUE,
                                    PDU_IOCTL_CLEAR_RX_QUEUE,
                                    PDU_IOCTL_START_MSG_FILTER,
                                    PDU_IOCTL_STOP_MSG_FILTER,
                                    PDU_IOCTL_CLEAR_MSG_FILTER,
                                    PDU_IOCTL_SET_EVENT_QUEUE_PROPERTIES,
                                    PDU_IOCTL_GET_CABLE_ID,
                                    PDU_IOCTL_VEHICLE_ID_REQUEST,
                                    PDU_IOCTL_ENABLE_MIRRORMODE,
                                    PDU_IOCTL_DISABLE_MIRRORMODE,
                                    PDU_IOCTL_GET_DIAGNOSTIC_POWER_MODE,
                                    PDU_IOCTL_GET_ENTITY_STATUS,
                                    PDU_IOCTL_GET_PROXY_COM_PARAMS};
  // A static array, so the span stays valid; the constructor copies it into m_supportedIoCtls.
  return kIds;
}

CModule_DOIP::CModule_DOIP(std::shared_ptr<CDoipServices> doip, int kind, const EntityRecord& first)
    : CDoIPModuleBase(kind >= 0 && kind <= 3 ? kind : 0, first), m_doip(std::move(doip)) {
  const auto ids = supportedIoCtlIds();
  m_supportedIoCtls.assign(ids.begin(), ids.end());
  setVendorModuleName("VendorName='K+LU NORDA GmbH' MVCIFriendlyName='DOIP'");
  setInterface("Ethernet");
  PDU_VERSION_DATA v{};
  v.MVCI_Part1StandardVersion = 0x02020000;
  v.MVCI_Part2StandardVersion = 0x02020000;
  v.HwSerialNumber = 0;
  copyText(v.HwName, sizeof v.HwName, kHwNames[getKind()]);
  v.HwVersion = 0x01000000;
  v.HwDate = bytesLE(0x00, 0x01, 0x01, 0x26);
  v.HwInterface = 1;
  copyText(v.FwName, sizeof v.FwName, "DoIP PFW");
  v.FwVersion = 0xFFFFFFFEu;
  v.FwDate = 0;
  copyText(v.VendorName, sizeof v.VendorName, "K+LU NORDA GmbH");
  copyText(v.PDUApiSwName, sizeof v.PDUApiSwName, "KELVANTRA D-PDU-API");
  v.PDUApiSwVersion = 0x03050800;
  v.PDUApiSwDate = bytesLE(0x00, 0x10, 0x01, 0x36);
  setVersionData(v);
  // A module made without an entity, as the kind registry's factory makes it, starts as not
  // available.
  if (!first) setStatus(PDU_MODST_NOT_AVAIL);
}

// The worker is stopped first so no pass touches a link while the links are released; they are
// moved out under the mutex and destroyed outside it, then every queued close runs at once.
CModule_DOIP::~CModule_DOIP() {
  (void)stopThreads();
  std::map<UNUM32, std::shared_ptr<CUDSLink>> links;
  {
    std::lock_guard lock(m_udsMutex);
    links.swap(m_udsLinks);
  }
  links.clear();
  pollCloseDelays(true);
}

void CModule_DOIP::entityAnnounced(const CAnnounceRxMsg&) {
  // The links are copied under the mutex and told outside it, so channel work never runs with
  // m_udsMutex held.
  std::vector<std::shared_ptr<CUDSLink>> links;
  {
    std::lock_guard lock(m_udsMutex);
    for (auto& [h, l] : m_udsLinks) links.push_back(l);
  }
  for (const auto& l : links) l->channel().announcementSeen();
}

std::shared_ptr<CUDSLink> CModule_DOIP::udsLink(UNUM32 hCll) {
  std::lock_guard lock(m_udsMutex);
  auto it = m_udsLinks.find(hCll);
  return it == m_udsLinks.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Resource and link slots

T_PDU_ERROR CModule_DOIP::getResourceIds(PDU_RSC_DATA* rscData, PDU_RSC_ID_ITEM_DATA* out) {
  // The module handle is always filled in; a bus type or protocol that does not match is a success
  // with no ids.
  out->hMod = hMod();
  out->NumIds = 0;
  out->pResourceIdArray = nullptr;
  if (rscData != nullptr && (rscData->BusTypeId != kBusType || rscData->ProtocolId != kProtocolId))
    return PDU_STATUS_NOERROR;
  const UNUM32 ids[] = {kResourceId};
  out->pResourceIdArray = PduItems::newUnum32Array(ids);
  // On a failed allocation NumIds stays 0.
  if (out->pResourceIdArray == nullptr) return PDU_ERR_FCT_FAILED;
  out->NumIds = 1;
  return PDU_STATUS_NOERROR;
}

bool CModule_DOIP::findLinkSlot(UNUM32 resourceId, const PDU_FLAG_DATA* flags, std::size_t& slot) {
  (void)resourceId;
  return AModule::findLinkSlot(resourceId, flags, slot);
}

// Steady-clock milliseconds times 1000 give microseconds, cut to 32 bits: 5,000,000 ms becomes
// 5,000,000,000 µs, stored as 705,032,704.
UNUM32 CModule_DOIP::currentTime() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  return static_cast<UNUM32>(static_cast<std::uint64_t>(ms) * 1000u);
}

// ---------------------------------------------------------------------------
// open, close, threads

T_PDU_ERROR CModule_DOIP::open() {
  CDoIP2Logfile::startOnDoIPActivity();
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CModule_DOIP::close() {
  // Sockets waiting for their close delay are closed now.
  pollCloseDelays(true);
  return PDU_STATUS_NOERROR;
}

// Calling it again while the worker runs changes nothing; m_stop is cleared so the worker can be
// started again after stopThreads.
bool CModule_DOIP::startThreads() {
  std::lock_guard lock(m_wakeMutex);
  if (m_worker.hasThread()) return true;
  m_stop = false;
  return m_worker.start([this] { workerMain(); });
}

bool CModule_DOIP::stopThreads() {
  {
    std::lock_guard lock(m_wakeMutex);
    // Set under the wake mutex so a worker just about to wait cannot miss the stop; the join
    // happens after the lock is released.
    m_stop = true;
    m_wakeCv.notify_all();
  }
  return m_worker.join();
}

void CModule_DOIP::wake() {
  std::lock_guard lock(m_wakeMutex);
  // The flag, unlike the notify alone, is still seen by a worker that has not started waiting yet.
  m_wakeFlag = true;
  m_wakeCv.notify_one();
}

bool CModule_DOIP::stepLink(CComLogicalLink& link, CUDSLink& uds) {
  // At most kMaxCopsPerStep primitives are taken per pass, so one busy link cannot hold up the
  // others; a true result makes the worker pass again without sleeping.
  for (int i = 0; i < kMaxCopsPerStep; ++i) {
    std::shared_ptr<CCop> cop = link.executeNext();
    if (!cop) break;
    uds.enqueue(cop);
  }
  uds.periodic();
  // Messages left behind a result are handled in the next pass, at once.
  return uds.readyToStart() || uds.channel().hasReceived();
}

bool CModule_DOIP::tryStepNow(CComLogicalLink& link) {
  // Never waits behind a worker pass: a busy step mutex leaves the link to the worker.
  std::unique_lock step(m_stepMutex, std::try_to_lock);
  if (!step.owns_lock()) return false;
  const T_PDU_STATUS st = link.state();
  if (st != PDU_CLLST_ONLINE && st != PDU_CLLST_COMM_STARTED) return false;
  if (link.beingDestroyed()) return false;
  const std::shared_ptr<CUDSLink> uds = udsLink(link.hCll());
  if (!uds) return false;
  // True only when the step ran and left nothing more to do; false makes the caller wake the
  // worker.
  return !stepLink(link, *uds);
}

void CModule_DOIP::comPrimitiveQueued(CComLogicalLink& link, const CCop& cop) {
  // Handing a request to the worker costs a thread switch: when no step runs
  // and the link is idle, the application's thread sends a plain request
  // itself. Anything that may reconfigure the channel (ComParam updates)
  // stays with the worker, so the call never waits for a connection.
  const T_PDU_COPT type = cop.type();
  const bool plain =
      !cop.tempParamUpdate() && (type == PDU_COPT_SENDRECV || type == PDU_COPT_STARTCOMM || type == PDU_COPT_STOPCOMM);
  const std::shared_ptr<CUDSLink> uds = plain ? udsLink(link.hCll()) : nullptr;
  // A count of one means only the primitive just queued is waiting, i.e. the link was idle.
  if (uds && link.pendingCount() == 1) {
    // Gathers the due times of timers the step starts, so the worker is woken when one is due
    // before its planned wake.
    CTimerDeadlines deadlines;
    if (tryStepNow(link)) {
      wakeForDeadline(deadlines.earliestUs());
      return;
    }
  }
  wake();
}

namespace {
// The link an application polls while it reads its connection itself.
thread_local UNUM32 t_polledLink = PDU_HANDLE_UNDEF;
}  // namespace

bool CModule_DOIP::receiveNow(UNUM32 hCll) {
  const std::shared_ptr<CUDSLink> uds = udsLink(hCll);
  if (!uds) return false;
  // The end of a primitive whose answer this application's last read handed on.
  if (uds->finishLeft()) {
    stepAfterReceive(hCll);
    return true;
  }
  const std::shared_ptr<CDoIPSocket> socket = uds->channel().socket();
  if (!socket) return false;
  // Thread-local and set only for the length of this read, so a stepAfterReceive running inside it
  // on this thread knows the application is polling this link.
  t_polledLink = hCll;
  const bool handled = socket->receiveNow();
  t_polledLink = PDU_HANDLE_UNDEF;
  return handled;
}

void CModule_DOIP::wakeForDeadline(std::uint64_t dueUs) {
  // The worker sleeps until its own earliest timer; a timer started here that
  // is due before then (or while the worker is in a pass that may have passed
  // this link already) needs a pass of its own.
  if (dueUs == CTimerDeadlines::kNone) return;
  const std::uint64_t planned = m_plannedWakeUs.load(std::memory_order_acquire);
  // Zero means the worker is in a pass and not sleeping. For example with a planned wake at
  // 1,000,000 µs, a timer due at 900,000 wakes the worker and one due at 1,200,000 does not.
  if (planned == 0 || dueUs < planned) wake();
}

void CModule_DOIP::channelNews(UNUM32 hCll) {
  std::weak_ptr<AModule> weak = weak_from_this();
  // Runs stepAfterReceive once the receive callback is done; the weak reference makes it do
  // nothing if the module is already gone.
  const bool queued = ATCPClientSocket::runAfterReceive([weak, hCll] {
    if (const std::shared_ptr<AModule> m = weak.lock()) static_cast<CModule_DOIP&>(*m).stepAfterReceive(hCll);
  });
  // When the step cannot be queued that way, the worker takes it.
  if (!queued) wake();
}

void CModule_DOIP::stepAfterReceive(UNUM32 hCll) {
  // The answer is handed to the link on the thread that received it, unless
  // the link or a step is busy elsewhere or the step could do more than hand
  // the answer on; then the worker takes it.
  const std::shared_ptr<CComLogicalLink> link = linkAt(hCll);
  const std::shared_ptr<CUDSLink> uds = link ? udsLink(hCll) : nullptr;
  if (uds) {
    CTimerDeadlines deadlines;
    // Both locks are only tried, never waited for; either one busy sends the work to the worker.
    std::unique_lock<CComLogicalLink> lock(*link, std::try_to_lock);
    std::unique_lock step(m_stepMutex, std::defer_lock);
    if (lock.owns_lock() && step.try_lock() && !link->beingDestroyed() && uds->stepSafeOnReceiveThread()) {
      const T_PDU_STATUS st = link->state();
      if (st == PDU_CLLST_ONLINE || st == PDU_CLLST_COMM_STARTED) {
        // The application polling this link has its answer before the
        // primitive's end is done (by its next poll, or the worker's pass).
        // No new primitive is taken from the link's queue here.
        uds->periodic(hCll == t_polledLink);
        // Returns without waking only when nothing is ready, queued or received; any leftover is
        // left to a worker pass.
        if (!uds->readyToStart() && link->pendingCount() == 0 && !uds->channel().hasReceived()) {
          // Released before wakeForDeadline, so waking never happens with the link or step lock
          // held.
          lock.unlock();
          step.unlock();
          wakeForDeadline(deadlines.earliestUs());
          return;
        }
      }
    }
  }
  wake();
}

void CModule_DOIP::workerMain() {
  for (;;) {
    {
      std::lock_guard lock(m_wakeMutex);
      if (m_stop) break;
    }
    // Every running timer the pass polls tells when it is due.
    CTimerDeadlines deadlines;
    // Set when a link still has work or its lock was busy, so the next pass starts at once instead
    // of sleeping.
    bool again = false;
    std::unique_lock step(m_stepMutex);
    for (const std::shared_ptr<CComLogicalLink>& link : linksOf(*this)) {
      const T_PDU_STATUS st = link->state();
      if (st != PDU_CLLST_ONLINE && st != PDU_CLLST_COMM_STARTED) continue;
      const std::shared_ptr<CUDSLink> uds = udsLink(link->hCll());
      if (!uds) continue;
      // An application call holds the link's lock briefly (a primitive being
      // queued); a long one (disconnect) makes the link wait for the next pass.
      std::unique_lock<CComLogicalLink> lock(*link, std::defer_lock);
      // Tries the link's lock up to 64 times, yielding in between.
      for (int spin = 0; spin < 64 && !lock.try_lock(); ++spin) std::this_thread::yield();
      if (!lock.owns_lock()) {
        again = true;
        continue;
      }
      // Checked only once the lock is held, so a link destroyed meanwhile is skipped.
      if (link->beingDestroyed()) continue;
      again = stepLink(*link, *uds) || again;
    }
    // Released before the shared services run, since they take socket and channel locks of their
    // own.
    step.unlock();
    // The entity is gone (discovery removed it): the module has lost its vehicle.
    if (isOperational() && !connectionLost() && entities().empty()) {
      KLOG_WARNING("CModule_DOIP: no entity left for module 0x%08X", hMod());
      connectionLostEvent();
    }
    m_doip->testerPresentGroups.processGroups();
    m_doip->sockets.pollAckTimers();
    pollCloseDelays(false);
    std::unique_lock lock(m_wakeMutex);
    if (!m_wakeFlag && !m_stop && !again) {
      // Until the earliest timer, a frame or a primitive; at most kIdlePassUs,
      // for conditions no timer stands for (an entity removed by discovery).
      const std::uint64_t now = doIPNowMicros();
      const std::uint64_t due = std::min(deadlines.earliestUs(), now + kIdlePassUs);
      // A deadline already passed skips the sleep, and the next pass starts at once.
      if (due > now) {
        // Published so that wakeForDeadline on other threads can compare a new timer against it.
        m_plannedWakeUs.store(due, std::memory_order_release);
        m_wakeCv.wait_for(lock, std::chrono::microseconds(due - now), [this] { return m_wakeFlag || m_stop; });
      }
    }
    // Zero again for the pass that follows, so any new deadline wakes the worker while that pass
    // runs.
    m_plannedWakeUs.store(0, std::memory_order_release);
    m_wakeFlag = false;
  }
}

void CModule_DOIP::addCloseDelay(const DoIPSocketKey& key, const std::shared_ptr<CDoIPSocket>& socket,
                                 std::uint64_t delayUs) {
  // The close is queued to run at now + delayUs; m_closeCv tells those waiting for the queue to
  // change.
  const std::uint64_t due = doIPNowMicros() + delayUs;
  {
    std::lock_guard lock(m_closeMutex);
    m_closeDelays.push_back(CloseDelay{key, socket, due});
    m_closeCv.notify_all();
  }
  wakeForDeadline(due);
}

// With all set, every queued close runs whether due or not; otherwise only due ones run, and each
// one still waiting is noted as a deadline for the worker's sleep.
void CModule_DOIP::pollCloseDelays(bool all) {
  std::vector<CloseDelay> due;
  {
    std::lock_guard lock(m_closeMutex);
    const std::uint64_t now = doIPNowMicros();
    for (auto it = m_closeDelays.begin(); it != m_closeDelays.end();) {
      if (all || it->dueUs <= now) {
        due.push_back(std::move(*it));
        it = m_closeDelays.erase(it);
      } else {
        CTimerDeadlines::note(it->dueUs);
        ++it;
      }
    }
  }
  // Closed outside m_closeMutex, since the last user's close disconnects the socket.
  for (CloseDelay& c : due) m_doip->sockets.close(c.key, c.socket);
  if (!due.empty()) {
    std::lock_guard lock(m_closeMutex);
    // Waiters are told only after the closes have run.
    m_closeCv.notify_all();
  }
}

std::size_t CModule_DOIP::pendingCloses() {
  std::lock_guard lock(m_closeMutex);
  return m_closeDelays.size();
}

// ---------------------------------------------------------------------------
// Links

T_PDU_ERROR CModule_DOIP::onCreateCll(CComLogicalLink& link) {
  if (!link.activeBuffer()) {
    // Without a resource table the link gets its ComParam store here.
    auto store =
        CComParams::make(comParamSetMaker(), moduleTypeId(), link.protocolId(), hMod(), nullptr, link.createFlags());
    if (store) (void)link.setComParams(store);
  }
  // Each link shares the tester-present groups and the socket table of the cycle's services.
  auto uds = std::make_shared<CUDSLink>(link, m_doip->testerPresentGroups, m_doip->sockets);
  std::weak_ptr<AModule> weakSelf = weak_from_this();
  // The callbacks hold the module by raw pointer; the destructor stops the worker and releases
  // every link.
  uds->m_TimeCB = [this] { return currentTime(); };
  uds->m_StatusCB = [this](CUDSLink& l, const std::shared_ptr<CCop>& cop, int status, UNUM32 ts) {
    RxStatusCB(l, cop, status, ts);
  };
  uds->m_ResultCB = [this](CUDSLink& l, const std::shared_ptr<CCop>& cop, const CDiagnosticRxMsg& msg, UNUM32 urid,
                           UNUM32 acceptanceId) {
    // A result for a primitive that is no longer executing is dropped.
    if (!cop || !l.link().findExecuting(cop->hCoP())) return;
    ResultValues v;
    v.rxFlag = {0, 0, 0, 0};
    v.uniqueRespIdentifier = urid;
    v.acceptanceId = acceptanceId;
    v.startMsgTimestamp = static_cast<UNUM32>(msg.getTimestamp());
    (void)l.link().deliverResult(*cop, v, msg.getUserData());
    (void)this;
  };
  CDoIPChannel& ch = uds->channel();
  ch.m_GetDoIPAddressCB = [this](std::uint16_t address, EntityRecord& out) {
    return findByLogicalAddress(address, &out);
  };
  ch.m_CloseDelayCB = [this](const DoIPSocketKey& key, const std::shared_ptr<CDoIPSocket>& s, std::uint64_t us) {
    addCloseDelay(key, s, us);
  };
  const UNUM32 hCll = link.hCll();
  ch.m_WakeCB = [this, hCll] { channelNews(hCll); };
  // A primitive whose answer the application read ends in the worker's next
  // pass when the application does not come back for it.
  ch.m_ReadsEndedCB = [this, u = uds.get()] {
    if (u->finishLeft()) wake();
  };
  CComLogicalLink* linkPtr = &link;
  ch.m_LinkErrorCB = [this, linkPtr](T_PDU_ERR_EVT code, UNUM32 extra) {
    (void)linkPtr->queueError(code, extra, currentTime(), nullptr);
  };
  // The link is entered only after every callback is set, so no thread finds it half set up.
  std::lock_guard lock(m_udsMutex);
  m_udsLinks[link.hCll()] = std::move(uds);
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CModule_DOIP::onDestroyCll(CComLogicalLink& link) {
  std::shared_ptr<CUDSLink> uds;
  {
    std::lock_guard lock(m_udsMutex);
    // An unknown link is not an error.
    auto it = m_udsLinks.find(link.hCll());
    if (it == m_udsLinks.end()) return PDU_STATUS_NOERROR;
    uds = std::move(it->second);
    m_udsLinks.erase(it);
  }
  // Taken out of the map before it disconnects, so no pass or callback reaches it while it goes.
  uds->linkDisconnect();
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CModule_DOIP::onConnectCll(CComLogicalLink& link) {
  const std::shared_ptr<CUDSLink> uds = udsLink(link.hCll());
  if (!uds) return PDU_ERR_FCT_FAILED;
  const std::uint32_t r = uds->linkConnect();
  // An error from linkConnect is passed on as the D-PDU API error.
  if (r != doip::kOk) return static_cast<T_PDU_ERROR>(r);
  // Woken so the worker starts stepping the newly connected link.
  wake();
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CModule_DOIP::onDisconnectCll(CComLogicalLink& link) {
  const std::shared_ptr<CUDSLink> uds = udsLink(link.hCll());
  if (uds) uds->linkDisconnect();
  return PDU_STATUS_NOERROR;
}

T_PDU_ERROR CModule_DOIP::cancelComPrimitive(CComLogicalLink& link, CCop& cop) {
  const std::shared_ptr<CUDSLink> uds = udsLink(link.hCll());
  // The cancel's result is ignored; the call always reports success.
  if (uds) (void)uds->cancel(cop.hCoP());
  return PDU_STATUS_NOERROR;
}

// ---------------------------------------------------------------------------
// Status codes to events

void CModule_DOIP::RxStatusCB(CUDSLink& uds, const std::shared_ptr<CCop>& cop, int status, UNUM32 timestamp) {
  CComLogicalLink& link = uds.link();
  // A status without a primitive concerns the whole link: 309 is ignored, 371 to 373 and the
  // channel errors raise a tester-present error event, and 500 marks the module's connection as
  // lost.
  if (!cop) {
    if (status == 309) return;
    if (status == 371 || status == 372 || status == 373 || isChannelError(status)) {
      (void)link.queueError(PDU_ERR_EVT_TESTER_PRESENT_ERROR, static_cast<UNUM32>(status), timestamp, nullptr);
    } else if (status == 500) {
      connectionLostEvent();
    } else {
      KLOG_DEBUG("RxStatusCB: Unknown link specific error or status received (%d)", status);
    }
    return;
  }
  const std::shared_ptr<CCop> running = link.findExecuting(cop->hCoP());
  // A status for a primitive that no longer executes is dropped.
  if (!running) return;
  switch (status) {
    case 12:
      link.setCopStatus(*running, PDU_COPST_EXECUTING);
      return;
    case 13:
    // Both codes finish the primitive with its acknowledge count set to 0.
    case 309:
      running->setAcknowledgeCount(0);
      link.complete(running);
      return;
    case 14:
      link.setCopStatus(*running, PDU_COPST_WAITING);
      return;
    case 15: {
      KLOG_TRACE("ECU_TIMING_CHANGE Acknowledge received (hCop=0x%02X)", running->hCoP());
      ResultValues v;
      // A result with no data that carries only this flag value.
      v.rxFlag = {0x00, 0x02, 0x00, 0x00};
      (void)link.deliverResult(*running, v, {});
      return;
    }
    case 307:
    case 308:
      (void)link.queueError(PDU_ERR_EVT_RX_TIMEOUT, static_cast<UNUM32>(status), timestamp, running.get());
      return;
    case 312:
      (void)link.queueError(PDU_ERR_EVT_PROT_ERR, static_cast<UNUM32>(status), timestamp, running.get());
      return;
    case 500:
      // The connection went while the primitive waited: it ends with this error.
      (void)link.queueError(PDU_ERR_EVT_LOST_COMM_TO_VCI, static_cast<UNUM32>(status), timestamp, running.get());
      return;
    default:
      // 311 and the channel errors become a transmit error of the primitive; any other code is
      // only logged.
      if (status == 311 || isChannelError(status)) {
        (void)link.queueError(PDU_ERR_EVT_TX_ERROR, static_cast<UNUM32>(status), timestamp, running.get());
      } else {
        KLOG_DEBUG("RxStatusCB: Unknown error or status %d for hCop=0x%02X received", status, running->hCoP());
      }
      return;
  }
}

// ---------------------------------------------------------------------------
// IOCTLs

T_PDU_ERROR CModule_DOIP::ioCtl(UNUM32 hCll, UNUM32 id, PDU_DATA_ITEM* in, PDU_DATA_ITEM** out) {
  // These three are answered over UDP and work while the module is not ready; any other id needs
  // PDU_MODST_READY. A lost connection or NOT_READY gives PDU_ERR_COMM_PC_TO_VCI_FAILED, and any
  // other state gives PDU_ERR_MODULE_NOT_CONNECTED.
  const bool udpServed = id == PDU_IOCTL_GET_DIAGNOSTIC_POWER_MODE || id == PDU_IOCTL_GET_ENTITY_STATUS ||
                         id == PDU_IOCTL_GET_PROXY_COM_PARAMS;
  if (status() != PDU_MODST_READY && !udpServed)
    return (connectionState() == kConnLost || status() == PDU_MODST_NOT_READY) ? PDU_ERR_COMM_PC_TO_VCI_FAILED
                                                                               : PDU_ERR_MODULE_NOT_CONNECTED;
  // Only 0x10 and 0x14 to 0x18 pass; because this follows the status check, an unknown id on a
  // module that is not ready gets the status error instead.
  if (id < 0x10 || id > 0x18 || id == 0x11 || id == 0x12 || id == 0x13) return PDU_ERR_ID_NOT_SUPPORTED;
  if (id == PDU_IOCTL_GET_DIAGNOSTIC_POWER_MODE || id == PDU_IOCTL_GET_ENTITY_STATUS) {
    if (in == nullptr || in->ItemType != PDU_IT_IO_ENTITY_ADDRESS || in->pData == nullptr)
      return PDU_ERR_INVALID_PARAMETERS;
    const auto* a = static_cast<const PDU_IO_ENTITY_ADDRESS_DATA*>(in->pData);
    EntityRecord entity;
    const std::uint32_t r = findByLogicalAddress(static_cast<std::uint16_t>(a->LogicalAddress), &entity);
    // The lookup's error code is passed on as it is.
    if (r != doip::kOk) return static_cast<T_PDU_ERROR>(r);
    // UDP is started when first needed; if it still is not running the query fails with
    // PDU_ERR_COMM_PC_TO_VCI_FAILED.
    m_doip->entities.startUdp();
    CUDPSocketHandler* udp = m_doip->entities.udp();
    if (udp == nullptr || !udp->isStarted()) return PDU_ERR_COMM_PC_TO_VCI_FAILED;
    if (id == PDU_IOCTL_GET_DIAGNOSTIC_POWER_MODE) {
      std::uint32_t mode = 2;
      const std::uint32_t res = udp->getDiagnosticPowerMode(*entity, a->DoIPCtrlTimeout, &mode);
      if (res != doip::kOk) return static_cast<T_PDU_ERROR>(res);
      // out is optional: without it the query still runs and its value is dropped.
      if (out != nullptr) {
        const UNUM32 value = mode;
        *out = PduItems::newUnum32Item(value);
        if (*out == nullptr) return PDU_ERR_FCT_FAILED;
      }
      return PDU_STATUS_NOERROR;
    }
    std::uint32_t values[4] = {0, 0, 0, 0};
    const std::uint32_t res = udp->getEntityStatus(*entity, a->DoIPCtrlTimeout, values);
    if (res != doip::kOk) return static_cast<T_PDU_ERROR>(res);
    if (out != nullptr) {
      // The four values fill the status item in the order the query returned them.
      const PDU_IO_ENTITY_STATUS_DATA data{values[0], values[1], values[2], values[3]};
      *out = PduItems::newDataItem(PDU_IT_IO_ENTITY_STATUS, &data, sizeof data);
      if (*out == nullptr) return PDU_ERR_FCT_FAILED;
    }
    return PDU_STATUS_NOERROR;
  }
  // 0x10, 0x14, 0x15, 0x18 act on a link.
  if (hCll == PDU_HANDLE_UNDEF) return PDU_ERR_INVALID_HANDLE;
  const std::shared_ptr<CUDSLink> link = udsLink(hCll);
  // A handle with no link here gives PDU_ERR_FCT_FAILED.
  if (!link) return PDU_ERR_FCT_FAILED;
  if (id == PDU_IOCTL_ENABLE_MIRRORMODE || id == PDU_IOCTL_DISABLE_MIRRORMODE || id == PDU_IOCTL_GET_PROXY_COM_PARAMS) {
    MirrorIoCtlContext context{&link->channel(), nullptr, nullptr};
    // Proxy ComParams get neither UDP nor the trace; enabling or disabling mirror mode gets both
    // only when UDP starts, which also makes the trace on first use.
    if (id != PDU_IOCTL_GET_PROXY_COM_PARAMS && m_doip->entities.startUdp()) {
      context.udp = m_doip->entities.udp();
      context.trace = &m_doip->mirrorTrace();
    }
    return mirrorModeIoCtl(context, id, in, out);
  }
  // Any other link id reaching here is reported as not supported.
  return PDU_ERR_ID_NOT_SUPPORTED;
}

// ---------------------------------------------------------------------------
// Registration

std::shared_ptr<CModule_DOIP> createDoIPModule(const std::shared_ptr<CDoipServices>& doip, int kind,
                                               const EntityRecord& entity) {
  try {
    // Only an allocation failure is turned into null; any other exception passes to the caller.
    return std::make_shared<CModule_DOIP>(doip, kind, entity);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void registerDoipModuleKinds(CModuleKindRegistry& kinds, const std::shared_ptr<CDoipServices>& doip) {
  for (int kind = 0; kind <= 3; ++kind) {
    ModuleKind k;
    k.name = CDoIPModuleBase::kindName(kind);
    // The lambda holds the services by shared pointer for as long as the registry keeps the kind;
    // modules made here have no entity and start not available.
    k.create = [kind, doip]() -> std::shared_ptr<AModule> { return createDoIPModule(doip, kind, nullptr); };
    k.resourceNames = [](std::vector<ResourceName>& out) {
      out.push_back(ResourceName{CModule_DOIP::kResourceId, CModule_DOIP::kResourceName});
    };
    kinds.registerKind(std::move(k));
  }
  // The entity manager lives in the DoIP services: its factory refers back without owning them.
  doip->entities.setModuleFactory(
      [self = doip.get()](int kind, const EntityRecord& first) -> std::shared_ptr<CDoIPModuleBase> {
        // A strong reference is taken each time a module is made, so every module holds the
        // services.
        return createDoIPModule(self->shared_from_this(), kind, first);
      });
}

}  // namespace kr7
