/*
 * Keeps a list of pending vehicle identification requests keyed by non-zero tokens, so the read
 * thread can route each VCI answer to the request that waits for it. A collector joins its list in
 * the constructor and leaves it in the destructor, both under the list mutex. The read thread
 * looks tokens up and appends under that same mutex, so a destructor waits for any append in
 * progress. Completion travels separately, through the collector's own mutex and condition
 * variable, to the waiting thread.
 */
#include "pduapi/vci/CDoIpRespCollector.h"

#include <algorithm>

#include "pduapi/core/CLog.h"

namespace kr7 {

// Linear search over the registered collectors; the caller must already hold the list mutex, as
// this method takes none.
CDoIpRespCollector* CDoIpCollectorList::findLocked(std::uint64_t token) const {
  for (CDoIpRespCollector* c : m_list)
    if (c->token() == token) return c;
  return nullptr;
}

std::uint64_t CDoIpCollectorList::nextToken() {
  std::lock_guard<std::mutex> g(m_mutex);
  // Never 0: that token marks an announcement answering no request.
  if (++m_lastToken == 0) ++m_lastToken;
  return m_lastToken;
}

CDoIpRespCollector::CDoIpRespCollector(CDoIpCollectorList& list, std::vector<RelayedDoIpMessage>& responses)
    : m_list(list), m_responses(responses), m_token(list.nextToken()) {
  KLOG_INFO("CDoIpRespCollector::CDoIpRespCollector(): this=%p", static_cast<void*>(this));
  std::lock_guard<std::mutex> g(m_list.m_mutex);
  m_list.m_list.push_back(this);
}

CDoIpRespCollector::~CDoIpRespCollector() {
  {
    std::lock_guard<std::mutex> g(m_list.m_mutex);
    std::erase(m_list.m_list, this);
  }
  KLOG_INFO("CDoIpRespCollector::~CDoIpRespCollector(): this=%p", static_cast<void*>(this));
}

void CDoIpRespCollector::append(RelayedDoIpMessage message) { m_responses.push_back(std::move(message)); }

void CDoIpRespCollector::complete(std::uint32_t result) {
  {
    std::lock_guard<std::mutex> g(m_eventMutex);
    m_result = result;
    m_completed = true;
  }
  m_event.notify_all();
}

CDoIpRespCollector::Wait CDoIpRespCollector::waitForCompletion(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(m_eventMutex);
  // The predicate also covers a complete() that ran before this wait began; otherwise the limit
  // ends the wait as TimedOut.
  return m_event.wait_for(lk, limit, [this] { return m_completed; }) ? Wait::Completed : Wait::TimedOut;
}

std::uint32_t CDoIpRespCollector::result() const {
  std::lock_guard<std::mutex> g(m_eventMutex);
  return m_result;
}

}  // namespace kr7
