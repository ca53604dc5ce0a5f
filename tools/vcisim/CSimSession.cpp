/*
 * Serves one connection of the simulated VCI on its own thread. run() polls the socket and feeds
 * received bytes to a frame reader. handle() decodes each frame and dispatches on its message
 * type; each handler first asks plan() which fault rules fire, then builds the normal answers.
 * answer() turns both into Out items in a queue kept in due-time order. sendDue() writes every
 * item that is due in one batch, and ends the session on a scenario close or reset. Per-link state
 * (open parameters, ComParam blocks, monitoring) lives in m_links, keyed by hCll.
 */
#include "tools/vcisim/CSimSession.h"
#include "common/ByteWriter.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "pduapi/doip/wire/DoIPWire.h"
#include "pduapi/vci/VciLinkSlots.h"
#include "tools/vcisim/CVciSimulator.h"
#include "tools/vcisim/SimMonitor.h"

namespace kr7::vcisim {

using namespace kr7::vci;
using std::chrono::milliseconds;

namespace {

constexpr int kPollSliceMs = 100;  // stop flag and echo checks at least this often
// Total time sendBytes waits for a full socket to take one whole buffer before giving up.
constexpr int kSendWaitMs = 5000;
constexpr std::uint16_t kCodeGeneralError = 1000;  // maps to PDU_ERR_EVT_PROT_ERR on the host
// Upper bound on the responses built for one request, however many receive cycles it asks for.
constexpr std::size_t kMaxResponses = 255;
constexpr milliseconds kMonitorCollect{1};  // how long monitored frames are collected before a block goes out

std::string hexDump(const Bytes& b, std::size_t max = 48) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < b.size() && i < max; ++i) {
    // buf holds " XX" plus its terminator; the first byte gets no leading space.
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    s += buf;
  }
  // At most max bytes are shown; longer payloads end in " ...".
  if (b.size() > max) s += " ...";
  return s;
}

template <typename T>
Bytes encoded(const T& rec) {
  Bytes out;
  encodeMessage(VciMessage{rec}, out);
  return out;
}

Bytes errMsg(std::uint16_t hCll, std::uint32_t hCoP, std::uint32_t time, std::uint16_t code) {
  return encoded(VciErr{hCll, hCoP, time, code});
}

// The expected response a response belongs to: the first whose mask and
// pattern match its first bytes, else the first one.
const VciExpectedResponse* matchExpected(const VciRequest& req, const Bytes& resp) {
  for (const auto& e : req.expected) {
    bool ok = e.mask.size() <= resp.size();
    for (std::size_t i = 0; ok && i < e.mask.size(); ++i) ok = (resp[i] & e.mask[i]) == (e.pattern[i] & e.mask[i]);
    if (ok) return &e;
  }
  return req.expected.empty() ? nullptr : &req.expected.front();
}

}  // namespace

// m_nextEcho and m_nextAnnounce start at the session start, so when enabled, the first echo and
// the first announcement go out in the first loop pass.
CSimSession::CSimSession(CVciSimulator& sim, int fd, unsigned id)
    : m_sim(sim), m_fd(fd), m_id(id), m_start(Clock::now()), m_nextEcho(Clock::now()), m_nextAnnounce(Clock::now()) {}

CSimSession::~CSimSession() {
  // Shutting the socket down wakes the thread's poll so that join returns. The fd is released only
  // after the thread has ended.
  requestStop();
  if (m_thread.joinable()) m_thread.join();
  m_fd.reset();
}

void CSimSession::start() {
  m_thread = std::thread([this] { run(); });
}

void CSimSession::requestStop() {
  std::lock_guard<std::mutex> lock(m_fdMutex);
  // exchange lets only the first call shut the socket down. The mutex keeps closeNow from
  // resetting the fd at the same time.
  if (!m_stop.exchange(true) && m_fd.valid()) ::shutdown(m_fd.get(), SHUT_RDWR);  // wakes the poll
}

void CSimSession::closeNow(bool reset) {
  std::lock_guard<std::mutex> lock(m_fdMutex);
  if (reset) {
    // With linger on and a zero timeout, closing drops unsent data and sends RST instead of FIN.
    const linger l{1, 0};  // close() then sends RST
    ::setsockopt(m_fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  m_fd.reset();
  // Makes run() leave its loop.
  m_ended = true;
}

std::uint32_t CSimSession::nowUs() const {
  // Wraps to 0 after 2^32 µs, which is about 71.6 minutes of session time.
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_start).count());
}

void CSimSession::run() {
  m_sim.log().writef("conn %u: connected", m_id);
  // A connect has no answer of its own, so only fault actions such as close, reset, oversize,
  // flood, ack or link-event produce output here.
  const Plan onConnect = plan(SimEvent{SimTrigger::Connect, nullptr, -1});
  answer(onConnect, kVciNoLink, kVciHcopSyncAnswer, {});
  while (!m_stop.load() && !m_ended) {
    if (!sendDue()) break;
    // The settings are copied on every pass, so scenario changes take effect on the next pass.
    const SimSettings s = m_sim.settings();
    if (s.echoIntervalMs > 0 && !m_muted && Clock::now() >= m_nextEcho) {
      m_nextEcho = Clock::now() + milliseconds(s.echoIntervalMs);
      const Bytes echo = encoded(VciShort{VCI_CMD_ECHO_REQ, kVciNoLink});
      logTx(echo);
      // The echo bypasses the queue: it is framed by hand and sent at once, ahead of any answers
      // still waiting.
      Bytes frame = {0, 0, 0, 3};
      frame.insert(frame.end(), echo.begin(), echo.end());
      if (!sendBytes(frame)) break;
    }
    if (s.announceIntervalMs > 0 && !m_muted && Clock::now() >= m_nextAnnounce) {
      m_nextAnnounce = Clock::now() + milliseconds(s.announceIntervalMs);
      // Each entity announces with token 0. The announcements go through answer(), so a mute stops
      // them too.
      for (const SimDoIpEntity& e : s.doipEntities)
        answer(Plan{}, kVciNoLink, kVciHcopSyncAnswer, {announcement(e, 0)});
    }
    int waitMs = kPollSliceMs;
    if (!m_out.empty()) {
      const auto left = std::chrono::duration_cast<milliseconds>(m_out.front().due - Clock::now()).count();
      // Example: an answer due in 30 ms makes the poll wait 30 ms; an answer already overdue makes
      // it wait 0.
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, kPollSliceMs));
    }
    pollfd p{m_fd.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, waitMs);
    // An EINTR only repeats the pass.
    if (rc < 0 && errno != EINTR) break;
    // rc 0 is a time-out; the next pass then runs sendDue again.
    if (rc == 1 && !readAvailable()) break;
  }
  m_sim.log().writef("conn %u: closed", m_id);
  // Marks the thread as done. The socket stays open until closeNow or the destructor releases it.
  m_finished = true;
}

bool CSimSession::readAvailable() {
  std::uint8_t buf[16384];
  // The receive is non-blocking because poll has already reported data; EAGAIN just returns to the
  // loop.
  const ssize_t n = ::recv(m_fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) {
    m_sim.log().writef("conn %u: peer closed the connection", m_id);
    return false;
  }
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return true;
    m_sim.log().writef("conn %u: receive failed: %s", m_id, std::strerror(errno));
    return false;
  }
  std::span<const std::uint8_t> in(buf, static_cast<std::size_t>(n));
  // One receive can hold several frames or only part of one. The reader keeps a partial frame for
  // the next call and reports how many bytes it used.
  while (!in.empty()) {
    std::size_t used = 0;
    const auto r = m_reader.consume(in, used);
    in = in.subspan(used);
    // A length above the reader's maximum ends the session without reading the frame body.
    if (r == CVciFrameReader::Result::TooLarge) {
      m_sim.log().writef("conn %u: frame length %u above the maximum, connection closed", m_id,
                         m_reader.announcedLength());
      return false;
    }
    if (r == CVciFrameReader::Result::Frame) {
      Bytes payload;
      m_reader.take(payload);
      handle(payload);
      // Once the connection has ended, no further frames from this buffer are handled.
      if (m_ended) return false;
    }
  }
  return true;
}

CSimSession::Plan CSimSession::plan(const SimEvent& event) {
  Plan p;
  // Several rules can fire for one event, and their actions combine. Error and respond keep the
  // last rule's values, acks and link events collect in rule order, and delays and flood counts
  // add up.
  for (const auto& r : m_sim.match(event)) {
    switch (r.action) {
      case SimAction::Error:
        p.hasError = true;
        p.errorCode = static_cast<std::uint16_t>(r.value);
        break;
      case SimAction::Ack:
        p.acks.push_back(static_cast<std::uint16_t>(r.value));
        break;
      case SimAction::LinkEvent:
        p.linkEvents.push_back(static_cast<std::uint16_t>(r.value));
        break;
      case SimAction::Respond:
        p.hasRespond = true;
        p.respond = r.data;
        break;
      case SimAction::Delay:
        p.delay += milliseconds(r.value);
        break;
      case SimAction::Silence:
        p.silence = true;
        break;
      case SimAction::Mute:
        // Mute takes effect at once and for the rest of the session, so even the answer to this
        // message is withheld.
        m_muted = true;
        m_sim.log().writef("conn %u: muted, nothing is answered from now on", m_id);
        break;
      case SimAction::Close:
        p.close = true;
        break;
      case SimAction::CloseAfter:
        p.closeAfter = true;
        break;
      case SimAction::Reset:
        p.reset = true;
        break;
      case SimAction::Malformed:
        p.malformed = true;
        break;
      case SimAction::Oversize:
        p.oversize = true;
        break;
      case SimAction::Flood:
        p.flood += r.value;
        break;
    }
  }
  return p;
}

void CSimSession::queueOut(Out o) {
  // Keep the queue in due order; equal times keep their order.
  auto it =
      std::upper_bound(m_out.begin(), m_out.end(), o.due, [](Clock::time_point t, const Out& x) { return t < x.due; });
  // upper_bound puts the item after every item with the same due time, so items queued together
  // leave in the order they were queued.
  m_out.insert(it, std::move(o));
}

void CSimSession::answer(const Plan& p, std::uint16_t hCll, std::uint32_t hCoP, std::vector<Bytes> answers,
                         milliseconds extraDelay) {
  // Silence and mute queue nothing at all, not even the delayed parts.
  if (m_muted || p.silence) return;
  const auto due = Clock::now() + p.delay;
  auto push = [&](OutKind kind, Bytes bytes, Clock::time_point when) {
    queueOut(Out{when, kind, std::move(bytes), hCoP});
  };
  if (p.close || p.reset) {
    // A close or reset replaces every other part of the answer.
    push(p.reset ? OutKind::Reset : OutKind::Close, {}, due);
    return;
  }
  if (p.oversize) {
    // A frame header announcing 0xFFFFFFF0 bytes, followed by only three bytes, is queued as raw
    // bytes without framing.
    push(OutKind::Raw, Bytes{0xFF, 0xFF, 0xFF, 0xF0, 0x04, 0x00, 0x00}, due);
    return;
  }
  if (p.flood > 0) {
    m_sim.log().writef("conn %u: flooding %u messages before the answer", m_id, p.flood);
    const Bytes info = encoded(VciInfo{0, 0, nowUs(), "vcisim: flood"});
    // Flood messages share the answer's due time and are queued first, so they leave ahead of it.
    for (std::uint32_t i = 0; i < p.flood; ++i) push(OutKind::Flood, info, due);
  }
  std::vector<Bytes> all;
  // Wire order is: extra acks, then the answers, then link events. Their time stamps are taken
  // now, not when they are sent.
  for (const std::uint16_t code : p.acks) all.push_back(errMsg(hCll, hCoP, nowUs(), code));
  for (auto& a : answers) all.push_back(std::move(a));
  for (const std::uint16_t code : p.linkEvents) all.push_back(errMsg(hCll, kVciHcopLinkEvent, nowUs(), code));
  // Cuts the last byte off the first message, which is an ack whenever acks were planned.
  if (p.malformed && !all.empty()) all.front().pop_back();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The last answer of a request (its final acknowledgement) may come later (DELAY).
    const bool last = i + 1 == all.size() - p.linkEvents.size();
    // Example: 1 ack, 2 answers and 1 link event give all.size() 4, so index 2 (the second answer)
    // is the last one and gets extraDelay.
    push(OutKind::Message, std::move(all[i]), last ? due + extraDelay : due);
  }
  // Leaves in the same write as the answers when they are due together.
  if (p.closeAfter) push(OutKind::Close, {}, due + extraDelay);
}

void CSimSession::handle(const Bytes& payload) {
  VciMessage msg;
  // A frame that does not decode is logged with its type name and dropped unanswered.
  const VciStatus st = decodeMessage(payload, msg);
  if (st != VciStatus::Ok) {
    std::uint8_t type = 0xFF;
    vciPeekType(payload, type);
    m_sim.log().writef("conn %u: RX malformed %s (%s, %zu bytes): %s", m_id, vciMsgTypeName(type), vciStatusName(st),
                       payload.size(), hexDump(payload).c_str());
    return;
  }
  if (m_sim.log().framesLogged()) m_sim.log().writef("conn %u: RX %s", m_id, describeMessage(msg).c_str());

  if (const auto* open = std::get_if<VciOpen>(&msg)) {
    const Plan p = plan(SimEvent{SimTrigger::Open, nullptr, -1});
    std::uint16_t code = 0;
    if (p.hasError)
      code = p.errorCode;
    else if (open->hCll >= kVciLinkSlotCount)
      code = kCodeGeneralError;
    // An accepted open replaces any earlier link with the same handle and starts it with empty
    // ComParam blocks. The reply is an ERR with code 0 when the open is accepted.
    if (code == 0) m_links[open->hCll] = SimLink{*open, {}, {}, {}};
    answer(p, open->hCll, kVciHcopSyncAnswer, {errMsg(open->hCll, kVciHcopSyncAnswer, nowUs(), code)});
  } else if (const auto* sh = std::get_if<VciShort>(&msg)) {
    if (sh->type == VCI_CMD_CLOSE) {
      const Plan p = plan(SimEvent{SimTrigger::Close, nullptr, -1});
      std::uint16_t code = p.hasError ? p.errorCode : 0;
      // The link is erased only when no error was planned. Closing a link that is not open answers
      // the general error.
      if (code == 0 && m_links.erase(sh->hCll) == 0) code = kCodeGeneralError;
      answer(p, sh->hCll, kVciHcopSyncAnswer, {errMsg(sh->hCll, kVciHcopSyncAnswer, nowUs(), code)});
    } else if (sh->type == VCI_CMD_ECHO_REQ) {
      // Fault rules are not consulted for echoes, but a muted session still stays silent.
      answer(Plan{}, sh->hCll, kVciHcopSyncAnswer, {encoded(VciShort{VCI_ECHO_RESP, sh->hCll})});
    }
    // VCI_ECHO_RESP and the remote-channel notices need no answer.
  } else if (const auto* req = std::get_if<VciRequest>(&msg)) {
    const Plan p = plan(SimEvent{SimTrigger::Req, &req->data, -1});
    milliseconds delay{0};
    // Runs before the answer, so a start or stop on a trace link changes monitoring before this
    // request's traffic is mirrored.
    noteMonitorRequest(*req);
    auto answers = answerRequest(*req, p, delay);
    std::vector<Bytes> monitored;
    // Mirrored traffic is built only when the request is actually answered.
    if (!p.hasError && !p.silence && !m_muted) monitored = monitoredTraffic(*req, answers);
    answer(p, req->hCll, req->hCoP, std::move(answers), delay);
    // A VCI collects monitored frames for a while and sends them in blocks:
    // they come after the answer.
    const auto due = Clock::now() + p.delay + kMonitorCollect;
    // Monitor frames wait for p.delay plus kMonitorCollect, but not for a delay primitive's extra
    // delay. They carry the sync-answer hCoP, so cancelling the request's hCoP does not drop them.
    for (Bytes& m : monitored) queueOut(Out{due, OutKind::Message, std::move(m), kVciHcopSyncAnswer});
  } else if (const auto* param = std::get_if<VciParam>(&msg)) {
    const Plan p = plan(SimEvent{SimTrigger::Param, nullptr, param->kind});
    // A planned error answers the ComParam message with the error code and leaves the link's
    // stored blocks unchanged.
    if (p.hasError)
      answer(p, param->hCll, param->hCoP, {errMsg(param->hCll, param->hCoP, nowUs(), p.errorCode)});
    else
      answer(p, param->hCll, param->hCoP, answerParam(*param));
  } else if (const auto* ioc = std::get_if<VciIoc>(&msg)) {
    const Plan p = plan(SimEvent{SimTrigger::Ioc, nullptr, ioc->code});
    // answerIoc handles a planned error itself.
    answer(p, ioc->hCll, kVciHcopSyncAnswer, answerIoc(*ioc, p));
  } else if (const auto* data = std::get_if<VciData>(&msg)) {
    const Plan p = plan(SimEvent{SimTrigger::Data, nullptr, data->subCommand});
    std::uint16_t code = p.hasError ? p.errorCode : 0;
    std::vector<VciFilter> filters;
    // Only a message-filter block on an open link that decodes cleanly is accepted. The filters
    // are counted for the log but not kept.
    if (code == 0 && (!m_links.count(data->hCll) || data->subCommand != kVciDataMsgFilters ||
                      decodeFilters(data->data, filters) != VciStatus::Ok))
      code = kCodeGeneralError;
    if (code == 0) m_sim.log().writef("conn %u: link %u takes %zu message filters", m_id, data->hCll, filters.size());
    answer(p, data->hCll, kVciHcopSyncAnswer, {errMsg(data->hCll, kVciHcopSyncAnswer, nowUs(), code)});
  } else if (const auto* veh = std::get_if<VciVehicleIdRequest>(&msg)) {
    const Plan p = plan(SimEvent{SimTrigger::VehicleId, nullptr, -1});
    // Vehicle identification belongs to no link.
    answer(p, kVciNoLink, kVciHcopSyncAnswer, answerVehicleId(*veh, p));
  }
  // A host sends no RESP, ERR, IOR, INFO or vehicle id response: logged only.
}

std::vector<Bytes> CSimSession::answerRequest(const VciRequest& req, const Plan& p, milliseconds& delay) {
  const auto link = m_links.find(req.hCll);
  // A planned error takes precedence over the check for an open link.
  if (p.hasError) return {errMsg(req.hCll, req.hCoP, nowUs(), p.errorCode)};
  if (link == m_links.end()) {
    m_sim.log().writef("conn %u: request on link %u that is not open", m_id, req.hCll);
    return {errMsg(req.hCll, req.hCoP, nowUs(), kCodeGeneralError)};
  }
  std::vector<Bytes> out;
  constexpr std::uint8_t kStartComm = 0x01, kStopComm = 0x02, kSendRecv = 0x04, kDelay = 0x05;
  // Protocol 17 gets no synthesised response, only the final acknowledgement.
  const bool rawCan = link->second.open.protocol == 17;
  if (req.copType == kDelay) {
    // Example: time 2500 delays the final acknowledgement by 250 ms.
    delay = milliseconds(req.time / 10);
  } else if ((req.copType == kSendRecv || req.copType == kStartComm || req.copType == kStopComm) && !req.data.empty() &&
             !rawCan) {
    // A respond action overrides both the scenario rules and the built-in answers.
    const Bytes resp = p.hasRespond ? p.respond : m_sim.responseFor(req.data);
    const bool positive = !resp.empty() && resp[0] != 0x7F;
    std::size_t count = 0;
    // A positive cycle count is capped at 255, a negative count gives one response, and zero gives
    // none.
    if (req.numReceiveCycles > 0)
      count = std::min<std::size_t>(static_cast<std::size_t>(req.numReceiveCycles), kMaxResponses);
    else if (req.numReceiveCycles < 0)
      count = 1;
    // An empty response, or a positive response the request asks to suppress, yields only the
    // acknowledgement.
    if (resp.empty() || (positive && (req.flags & kVciReqSuppressPosResp))) count = 0;
    for (std::size_t i = 0; i < count; ++i) {
      VciResponse r;
      r.hCll = req.hCll;
      r.hCoP = req.hCoP;
      if (const auto* e = matchExpected(req, resp)) {
        r.acceptanceId = e->acceptanceId;
        // Only the first unique response ID of the matching expected response is used.
        r.uniqueRespId = e->uniqueRespIds.empty() ? 0 : e->uniqueRespIds.front();
      }
      r.txDoneTime = nowUs();
      r.startMsgTime = r.txDoneTime;
      r.data = resp;
      out.push_back(encoded(r));
    }
    // A cyclic receive goes on until the primitive is cancelled.
    if (req.numReceiveCycles == -1) return out;
  }
  // Every other primitive and every finite receive ends with a positive acknowledgement; this
  // includes negative cycle counts other than -1.
  out.push_back(errMsg(req.hCll, req.hCoP, nowUs(), kVciAckPositive));
  return out;
}

void CSimSession::noteMonitorRequest(const VciRequest& req) {
  constexpr std::uint8_t kStartComm = 0x01, kStopComm = 0x02;
  // Only open links in the trace range start or stop monitoring.
  if (req.hCll < kVciFirstTraceLink || req.hCll > kVciLastTraceLink) return;
  const auto link = m_links.find(req.hCll);
  if (link == m_links.end()) return;
  if (req.copType == kStartComm) {
    link->second.monitoring = true;
    // Monitor responses carry this hCoP until a stop or a cancel.
    link->second.monitorCop = req.hCoP;
    m_sim.log().writef("conn %u: monitor link %u runs (hCoP 0x%08X)", m_id, req.hCll, req.hCoP);
  } else if (req.copType == kStopComm) {
    link->second.monitoring = false;
  }
}

std::vector<Bytes> CSimSession::monitoredTraffic(const VciRequest& req, const std::vector<Bytes>& answers) {
  constexpr std::size_t kMonitorChannelsOffset = 8;  // CP_DataPacketSize, CP_CollectTimeout, CP_MonitoredChannels
  constexpr std::size_t kDefaultPacketSize = 2300;
  std::vector<Bytes> out;
  const auto link = m_links.find(req.hCll);
  if (link == m_links.end() || req.data.empty()) return out;
  const std::uint32_t protocol = link->second.open.protocol;
  // Only these protocol numbers count as CAN or K-Line. Other protocols, and requests on trace
  // links themselves, are not mirrored.
  const bool can = protocol == 1 || protocol == 2 || protocol == 10;
  const bool kline = protocol == 0 || protocol == 102 || protocol == 105;
  if ((!can && !kline) || (req.hCll >= kVciFirstTraceLink && req.hCll <= kVciLastTraceLink)) return out;
  // Channel 1 is the second CAN channel; any other value counts as the first.
  const std::uint8_t channel = link->second.open.channel == 1 ? 1 : 0;
  const std::uint8_t bit = kline ? kSimMonitorKLine : (channel == 1 ? kSimMonitorCan2 : kSimMonitorCan1);
  Bytes response;
  // The first decodable response among the answers is mirrored with the request. Without one, the
  // records carry an empty response.
  for (const Bytes& a : answers) {
    VciMessage m;
    if (decodeMessage(a, m) != VciStatus::Ok) continue;
    if (const auto* r = std::get_if<VciResponse>(&m)) {
      response = r->data;
      break;
    }
  }
  Bytes records;
  for (const auto& [h, mon] : m_links) {
    if (!mon.monitoring) continue;
    const Bytes& block = mon.appTransport;
    // The mask byte sits at offset 8 of the link's application/transport block. A shorter block
    // means no channels are monitored.
    const std::uint8_t mask = block.size() > kMonitorChannelsOffset ? block[kMonitorChannelsOffset] : 0;
    if ((mask & bit) == 0) continue;
    // The bus records are built for the first monitor link that watches this bus and then reused
    // for the others.
    if (records.empty()) {
      // A bus carries one frame at a time: an exchange starts after the last one ended.
      std::uint32_t& busy = m_busFreeUs[kline ? 2 : channel];
      // Example: if the bus is free at 5000 µs and now is 4800 µs, the exchange starts at 5000.
      // Afterwards busy takes the value left in time.
      std::uint32_t time = std::max(nowUs(), busy);
      records = kline ? klineExchangeRecords(req.data, response, time)
                      : canExchangeRecords(channel, req.data, response, time);
      busy = time;
    }
    // Records longer than 2300 bytes go out as several responses.
    for (Bytes& part : splitMonitorBlocks(records, kDefaultPacketSize)) {
      VciResponse r;
      r.hCll = h;
      r.hCoP = mon.monitorCop;
      r.txDoneTime = nowUs();
      r.startMsgTime = r.txDoneTime;
      r.data = std::move(part);
      out.push_back(encoded(r));
    }
  }
  return out;
}

Bytes CSimSession::announcement(const SimDoIpEntity& e, std::uint64_t token) const {
  doip::VehicleAnnouncement a;
  a.vin = e.vin;
  a.logicalAddress = e.logicalAddress;
  a.eid = e.eid;
  a.gid = e.gid;
  VciVehicleIdResponse r;
  r.token = token;
  r.result = kVciVehIdMessage;
  // Announcements are encoded with the 2012 protocol version.
  r.doipMessage = doip::encodeVehicleAnnouncement(doip::kVersion2012, a);
  r.hasSender = true;
  // Family 4 marks an IPv4 sender address.
  r.sender.family = 4;
  std::copy(e.address.begin(), e.address.end(), r.sender.bytes.begin());
  return encoded(r);
}

std::vector<Bytes> CSimSession::answerVehicleId(const VciVehicleIdRequest& m, const Plan& p) {
  VciVehicleIdResponse done;
  done.token = m.token;
  if (p.hasError) {
    // A planned error gives only the closing message, with the error code as its result and no
    // announcements.
    done.result = static_cast<std::uint8_t>(p.errorCode);
    return {encoded(done)};
  }
  // The request the VCI would send on its vehicle network: which entities answer it.
  // The default protocol version 0xFF is allowed in identification requests.
  std::optional<doip::VehicleIdRequest> request;
  const Bytes& d = m.doipRequest;
  // Checks the 8-byte DoIP header: the version and its inverse (e.g. 02 FD or FF 00), then a
  // length at offset 4 that must equal the number of bytes after the header. The payload type at
  // offset 2 goes to the decoder.
  if (d.size() >= 8 && static_cast<std::uint8_t>(d[0] ^ d[1]) == 0xFF && vciGet32(&d[4]) == d.size() - 8)
    request = doip::decodeVehicleIdRequest(vciGet16(&d[2]), ByteView(d).subspan(8));
  if (!request) {
    m_sim.log().writef("conn %u: vehicle identification request not understood", m_id);
    done.result = kVciVehIdFailed;
    return {encoded(done)};
  }
  std::vector<Bytes> out;
  for (const SimDoIpEntity& e : m_sim.settings().doipEntities) {
    // A request by VIN or EID selects only entities with that value; other request kinds select
    // every entity.
    if (request->kind == doip::VehicleIdRequest::Kind::ByVin && request->vin != e.vin) continue;
    if (request->kind == doip::VehicleIdRequest::Kind::ByEid && request->eid != e.eid) continue;
    // A non-empty target list keeps only entities whose IPv4 address is listed.
    if (!m.targets.empty() && std::none_of(m.targets.begin(), m.targets.end(), [&](const VciIpAddress& t) {
          return t.family == 4 && std::equal(e.address.begin(), e.address.end(), t.bytes.begin());
        }))
      continue;
    out.push_back(announcement(e, m.token));
  }
  m_sim.log().writef("conn %u: %zu DoIP entities answer the vehicle identification", m_id, out.size());
  done.result = kVciVehIdFinished;
  // The finished message comes last, even when no entity answered.
  out.push_back(encoded(done));
  return out;
}

std::vector<Bytes> CSimSession::answerParam(const VciParam& m) {
  const auto link = m_links.find(m.hCll);
  if (link == m_links.end()) return {errMsg(m.hCll, m.hCoP, nowUs(), kCodeGeneralError)};
  SimLink& l = link->second;
  switch (m.kind) {
    // Setting a block replaces the link's stored block of that kind as a whole.
    case kVciParamAppTransport:
      l.appTransport = m.data;
      break;
    case kVciParamPhysical:
      l.physical = m.data;
      break;
    case kVciParamUridTable:
      l.uridTable = m.data;
      break;
    case kVciParamRestoreAppTp: {
      // The values in force: application and transport blocks, then the URID table.
      VciParam r{m.hCll, m.hCoP, kVciParamRestoreAppTp, l.appTransport};
      r.data.insert(r.data.end(), l.uridTable.begin(), l.uridTable.end());
      return {encoded(r)};
    }
    case kVciParamRestorePhys:
      return {encoded(VciParam{m.hCll, m.hCoP, kVciParamRestorePhys, l.physical})};
    // Unknown kinds answer the general error and store nothing.
    default:
      return {errMsg(m.hCll, m.hCoP, nowUs(), kCodeGeneralError)};
  }
  m_sim.log().writef("conn %u: link %u keeps ComParam block kind %u (%zu bytes)", m_id, m.hCll, m.kind, m.data.size());
  return {errMsg(m.hCll, m.hCoP, nowUs(), kVciAckPositive)};
}

std::vector<Bytes> CSimSession::answerIoc(const VciIoc& m, const Plan& p) {
  // The settings are copied once per IoCtl.
  const SimSettings s = m_sim.settings();
  VciIor r{m.hCll, m.code, 0, 0};
  if (p.hasError) {
    // A planned error answers an IOR whose value1 is kVciIorFailed.
    r.value1 = kVciIorFailed;
    return {encoded(r)};
  }
  std::vector<Bytes> extra;
  switch (m.code) {
    case 5:
      r.value1 = s.vbattMv;
      break;  // PDU_IOCTL_READ_VBATT
    case 6:
      // Kept per session and read back by code 7.
      m_progVoltage = m.input1;
      break;  // PDU_IOCTL_SET_PROG_VOLTAGE
    case 7:
      r.value1 = m_progVoltage;
      break;  // PDU_IOCTL_READ_PROG_VOLTAGE
    case 11:
    case 12:
    case 15:
    case 25:
      break;  // filters, break, SOD configuration
    case 14:
      r.value1 = s.cableId;
      break;  // PDU_IOCTL_GET_CABLE_ID
    case 16:
      r.value1 = 1;
      break;  // ignition on
    case kVciIocReadVersion:
      r.value1 = s.firmwareVersion;
      r.value2 = s.firmwareDate;
      break;
    case kVciIocCancelCop: {
      // Cancelling stops every monitor link started with that hCoP and drops its queued messages.
      // Queued close, reset, raw and flood items stay.
      for (auto& [h, l] : m_links)
        if (l.monitoring && l.monitorCop == m.input1) l.monitoring = false;
      const auto before = m_out.size();
      std::erase_if(m_out, [&](const Out& o) { return o.kind == OutKind::Message && o.hCoP == m.input1; });
      m_sim.log().writef("conn %u: cancel hCoP 0x%08X (%zu answers dropped)", m_id, m.input1, before - m_out.size());
      break;
    }
    case 130:
      // Kept for kVciIocGetEthSwitch to read back.
      m_ethSwitch = m.input1;
      break;
    case kVciIocSetClock:
      // Answers the session time in µs; the inputs are ignored.
      r.value1 = nowUs();
      break;
    case kVciIocReadSerial:
      r.value1 = s.serialNumber;
      break;
    case kVciIocModuleSettings:
      r.value1 = s.settingsResult;
      // When bit 0 of input1 is set, an INFO message follows the IOR.
      if (m.input1 & 1) {
        VciInfo info{0, 0, nowUs(), "vcisim: remote logging on"};
        extra.push_back(encoded(info));
      }
      break;
    case kVciIocGetEthSwitch:
      r.value1 = m_ethSwitch;
      break;
    default:
      // Unknown codes fail with kVciIorFailed.
      r.value1 = kVciIorFailed;
      break;
  }
  std::vector<Bytes> out{encoded(r)};
  for (auto& e : extra) out.push_back(std::move(e));
  return out;
}

bool CSimSession::sendDue() {
  // Frames due now leave in one write, as a VCI's answer and acknowledgement usually do.
  Bytes batch;
  auto flush = [&] {
    const bool ok = batch.empty() || sendBytes(batch);
    batch.clear();
    return ok;
  };
  // The queue is in due order, so the loop stops at the first item not yet due.
  while (!m_out.empty() && m_out.front().due <= Clock::now()) {
    Out o = std::move(m_out.front());
    m_out.pop_front();
    switch (o.kind) {
      case OutKind::Close:
        // Frames already batched go out before the close. Returning false ends run().
        if (!flush()) return false;
        m_sim.log().writef("conn %u: closing the connection (scenario)", m_id);
        closeNow(false);
        return false;
      case OutKind::Reset:
        if (!flush()) return false;
        m_sim.log().writef("conn %u: resetting the connection (scenario)", m_id);
        closeNow(true);
        return false;
      case OutKind::Raw:
        m_sim.log().writef("conn %u: TX raw %s", m_id, hexDump(o.bytes).c_str());
        // Raw bytes go out without a frame header.
        batch.insert(batch.end(), o.bytes.begin(), o.bytes.end());
        break;
      case OutKind::Message:
      case OutKind::Flood: {
        // Flood messages are framed but not logged one by one.
        if (o.kind == OutKind::Message) logTx(o.bytes);
        ByteWriter w(batch);
        // Reserves the length header, writes the payload, then fills in the length.
        const auto length = w.reserveLength(kVciFrameHeaderSize);
        w.bytes(o.bytes);
        w.fill(length);
        break;
      }
    }
  }
  return flush();
}

bool CSimSession::sendBytes(const Bytes& bytes) {
  std::size_t done = 0;
  const auto deadline = Clock::now() + milliseconds(kSendWaitMs);
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(m_fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      pollfd p{m_fd.get(), POLLOUT, 0};
      // Waits for room only until the deadline, which all partial writes of this buffer share.
      if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1) continue;
    }
    // Any other error, a zero return, or a passed deadline ends the send.
    m_sim.log().writef("conn %u: send failed: %s", m_id, n < 0 ? std::strerror(errno) : "time-out");
    return false;
  }
  return true;
}

void CSimSession::logTx(const Bytes& payload) {
  if (!m_sim.log().framesLogged()) return;
  // The payload is decoded again only to describe it in the log.
  VciMessage m;
  if (decodeMessage(payload, m) == VciStatus::Ok)
    m_sim.log().writef("conn %u: TX %s", m_id, describeMessage(m).c_str());
  else
    m_sim.log().writef("conn %u: TX malformed (%zu bytes): %s", m_id, payload.size(), hexDump(payload).c_str());
}

}  // namespace kr7::vcisim
