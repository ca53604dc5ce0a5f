// The tester-present groups of a cycle: links on one connection
// with the same functional tester present share one message per period.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pduapi/core/CLog.h"
#include "pduapi/doip/CUDSLink.h"

namespace kr7 {

// Holds the shared state of one group key: the message, its addresses, the connection and the
// timer. mutex guards members and the flags. members maps each joined link to its own period, and
// the shortest period is used to restart the timer. The socket is held weakly, so a group never
// keeps a connection alive; once the connection is gone, sends count as failed.
struct TesterPresentGroup {
  std::mutex mutex;
  std::string name;
  std::map<const TesterPresentGroupLink*, std::uint32_t> members;  // member -> CP_TesterPresentTime
  std::weak_ptr<CDoIPSocket> socket;
  std::uint16_t source = 0;
  std::uint16_t target = 0;
  Bytes message;
  CPolledTimer timer;
  bool dueLogged = false;
  bool failed = false;
};

namespace {

// Acknowledge timeout of a group's tester present.
constexpr std::uint64_t kGroupAckTimeoutUs = 2000000;

// Only problems are logged: a null ack means the acknowledge timed out, and a positive ack with
// code 0 stays silent.
void groupAckDone(const std::string& name, const RxMessagePtr& ack) {
  if (!ack) {
    KLOG_ERROR("%s(): Socket->MsgDoneCB(Timeout)", name.c_str());
    return;
  }
  const auto& a = static_cast<const CDiagnosticACKRxMsg&>(*ack);
  if (ack->GetPayloadType() == doip::PayloadType::DiagnosticAck) {
    if (a.getCode() != 0) KLOG_ERROR("%s(): Socket->MsgDoneCB(DiagAck), Code=0x%02x", name.c_str(), a.getCode());
  } else if (ack->GetPayloadType() == doip::PayloadType::DiagnosticNack) {
    KLOG_ERROR("%s(): Socket->MsgDoneCB(DiagNAck), Code=0x%02x", name.c_str(), a.getCode());
  } else {
    KLOG_ERROR("%s(): Socket->MsgDoneCB(unsupported Payload type 0x%04x)", name.c_str(), ack->GetPayloadType());
  }
}

}  // namespace

// Leaving removes this link's pointer from the group's members before the link is destroyed.
TesterPresentGroupLink::~TesterPresentGroupLink() { leaveGroup(); }

// Takes the registry lock before the group lock, the same order joinGroup and processGroups use.
// An emptied group stays in the registry until processGroups removes it.
void TesterPresentGroupLink::leaveGroup() {
  if (m_groupKey.empty()) return;
  std::lock_guard lock(m_groups.m_mutex);
  auto it = m_groups.m_groups.find(m_groupKey);
  if (it != m_groups.m_groups.end()) {
    std::lock_guard gl(it->second->mutex);
    it->second->members.erase(this);
  }
  m_groupKey.clear();
}

void TesterPresentGroupLink::joinGroup(const std::string& key, const std::shared_ptr<CDoIPSocket>& socket,
                                       std::uint16_t source, std::uint16_t target, const Bytes& message,
                                       std::uint32_t periodUs) {
  // Changing keys leaves the old group first; an empty key only leaves.
  if (key != m_groupKey) leaveGroup();
  if (key.empty()) return;
  std::lock_guard lock(m_groups.m_mutex);
  auto& slot = m_groups.m_groups[key];
  // Only the first link to join creates the group. Later joiners with the same key keep its
  // socket, addresses, message and timer, and add only their period.
  if (!slot) {
    slot = std::make_shared<TesterPresentGroup>();
    slot->name = key;
    slot->socket = socket;
    slot->source = source;
    slot->target = target;
    slot->message = message;
    slot->timer.start(periodUs);
  }
  std::lock_guard gl(slot->mutex);
  // Joining again with the same key just updates this link's period.
  slot->members[this] = periodUs;
  m_groupKey = key;
}

std::size_t CTesterPresentGroups::groupCount() {
  std::lock_guard lock(m_mutex);
  return m_groups.size();
}

// Empty groups are pruned and the others collected under the registry lock, so sending happens
// without holding it. A group whose lock is busy (try_to_lock) is skipped and retried on the next
// call.
void CTesterPresentGroups::processGroups() {
  std::vector<std::shared_ptr<TesterPresentGroup>> due;
  {
    std::lock_guard lock(m_mutex);
    for (auto it = m_groups.begin(); it != m_groups.end();) {
      bool empty;
      {
        std::lock_guard gl(it->second->mutex);
        empty = it->second->members.empty();
      }
      if (empty) {
        it = m_groups.erase(it);
      } else {
        due.push_back(it->second);
        ++it;
      }
    }
  }
  for (const auto& g : due) {
    std::unique_lock gl(g->mutex, std::try_to_lock);
    if (!gl.owns_lock() || g->members.empty() || !g->timer.isExpired()) continue;
    // The shortest member period wins: members at 2000000 and 5000000 restart the timer with
    // 2000000.
    std::uint32_t period = 0xFFFFFFFFu;
    for (const auto& [member, time] : g->members) period = std::min(period, time);
    if (!g->dueLogged) {
      KLOG_INFO("%s: TesterPresent is due to send, TesterPresentTime=%lu", g->name.c_str(),
                static_cast<unsigned long>(period));
      g->dueLogged = true;
    }
    const std::shared_ptr<CDoIPSocket> sock = g->socket.lock();
    const auto msg = std::make_shared<CDiagnosticTxMsg>(g->source, g->target, g->message);
    const std::string name = g->name;
    const int r = sock ? sock->sendDiagnosticMessage(
                             msg, kGroupAckTimeoutUs,
                             [name](void*, const RxMessagePtr& ack) { groupAckDone(name, ack); }, nullptr)
                       : -1;
    // The timer is not restarted, so it stays expired and the send is tried again on the next
    // call.
    if (r == 1) continue;  // the connection is busy: next cycle
    // failed makes each log line mark only a change between sending and failing, not every
    // attempt.
    if (r == 0) {
      if (g->failed) KLOG_INFO("%s: TesterPresent sent", g->name.c_str());
      g->failed = false;
    } else if (!g->failed) {
      KLOG_INFO("%s: TesterPresent failed to send", g->name.c_str());
      g->failed = true;
    }
    g->dueLogged = false;
    g->timer.start(period);
  }
}

}  // namespace kr7
