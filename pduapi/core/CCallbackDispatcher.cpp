#include "pduapi/core/CCallbackDispatcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "pduapi/core/CLog.h"
#include "pduapi/core/PduNames.h"
#include "platform/ThreadId.h"

namespace kr7 {

namespace {
constexpr auto kIdleWait = std::chrono::milliseconds(100);
constexpr auto kFirstJoinWait = std::chrono::milliseconds(1000);

const char* nameOr(const char* name, const char* fallback) { return name != nullptr ? name : fallback; }
}  // namespace

std::shared_ptr<CCallbackDispatcher> CCallbackDispatcher::create() {
  return std::shared_ptr<CCallbackDispatcher>(new CCallbackDispatcher());
}

CCallbackDispatcher::~CCallbackDispatcher() {
  // Only reached when no thread holds the dispatcher any more: a thread that
  // was started has ended (it holds a reference while it runs), or this is
  // that thread dropping the last reference, which m_thread handles.
}

bool CCallbackDispatcher::start() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_started) return true;
  // The thread keeps the dispatcher alive until it has left run().
  std::shared_ptr<CCallbackDispatcher> self = shared_from_this();
  if (!m_thread.start([self] { self->run(); })) {
    KLOG_SYSERR(LogLevel::Error, EAGAIN, "CreateThread(Callback thread) failed");
    return false;
  }
  m_threadId = m_thread.id();
  m_started = true;
  return true;
}

void CCallbackDispatcher::requestStop() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stop = true;
  }
  m_wakeCv.notify_all();
  m_idleCv.notify_all();
}

bool CCallbackDispatcher::waitStopped() {
  std::thread::id id;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_started || !m_thread.hasThread()) return true;
    id = m_threadId;
  }
  const unsigned long tid = static_cast<unsigned long>(std::hash<std::thread::id>{}(id));
  // A callback of the application may block: after the first wait the wait
  // has no limit. PDUDestruct from inside a callback does not wait: the thread
  // ends as soon as the callback returns; it holds its own reference to this object.
  try {
    const bool joined = m_thread.join(
        kFirstJoinWait, [tid] { KLOG_DEBUG("still waiting for Callback thread 0x%lx to terminate", tid); });
    if (!joined) return true;
  } catch (const std::system_error& e) {
    KLOG_SYSERR(LogLevel::Error, e.code().value(), "WaitForSingleObject(Callback thread) failed");
    return false;
  }
  KLOG_DEBUG("Callback thread 0x%lx ended normal", tid);
  return true;
}

void CCallbackDispatcher::push(std::unique_ptr<CCallback> entry) {
  if (!entry) return;
  const UNUM32 hCll = entry->m_hCll;
  std::size_t n = 0;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    entry->m_seq = m_nextSeq++;
    if (m_nextSeq == IQueueAble::kNoId) m_nextSeq = 1;
    KLOG_DEBUG("trying to push callback: callbackQueue for CLL=0x%x contains %d callback(s)", hCll,
               static_cast<int>(m_queue.count()));
    std::unique_ptr<CCallback> local(std::move(entry));
    (void)m_queue.push(local);
    n = m_queue.count();
  }
  KLOG_DEBUG("Callback pushed: callbackQueue for CLL=0x%x contains %d callback(s)", hCll, static_cast<int>(n));
  m_wakeCv.notify_all();
}

bool CCallbackDispatcher::matches(UNUM32 fMod, UNUM32 fCll, UNUM32 hMod, UNUM32 hCll) noexcept {
  if (fMod != hMod) return false;
  return fCll == PDU_HANDLE_UNDEF || fCll == hCll;
}

std::size_t CCallbackDispatcher::removeLink(UNUM32 hMod, UNUM32 hCll) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (hCll == PDU_HANDLE_UNDEF)
    return m_queue.removeIf([hMod](const CCallback& c) { return c.m_hMod == hMod && c.m_hCll != PDU_HANDLE_UNDEF; });
  return m_queue.removeIf([hMod, hCll](const CCallback& c) { return c.m_hMod == hMod && c.m_hCll == hCll; });
}

bool CCallbackDispatcher::fencedLocked(UNUM32 hMod, UNUM32 hCll) const {
  return std::any_of(m_fences.begin(), m_fences.end(),
                     [&](const FenceEntry& f) { return matches(f.hMod, f.hCll, hMod, hCll); });
}

void CCallbackDispatcher::fence(UNUM32 hMod, UNUM32 hCll) {
  std::unique_lock<std::mutex> guard(m_mutex);
  m_fences.push_back({hMod, hCll});
  if (std::this_thread::get_id() == m_threadId) return;
  // Wait for a running callback of the link or module. The callback may call
  // the API; the caller holds no API lock here, so that cannot deadlock.
  while (m_running && !m_stop && matches(hMod, hCll, m_runningMod, m_runningCll)) m_idleCv.wait_for(guard, kIdleWait);
}

void CCallbackDispatcher::unfence(UNUM32 hMod, UNUM32 hCll) {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = std::find_if(m_fences.begin(), m_fences.end(),
                           [&](const FenceEntry& f) { return f.hMod == hMod && f.hCll == hCll; });
    if (it != m_fences.end()) m_fences.erase(it);
  }
  m_wakeCv.notify_all();
}

bool CCallbackDispatcher::isCallbackThread() const noexcept {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_started && std::this_thread::get_id() == m_threadId;
}

std::uint64_t CCallbackDispatcher::executedCount() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_executed;
}

void CCallbackDispatcher::run() {
  CLog::get().setThreadRole(CLog::ThreadRole::Callback);
  const unsigned long tid = static_cast<unsigned long>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  KLOG_DEBUG("Callback thread 0x%lx started", tid);
  std::unique_lock<std::mutex> guard(m_mutex);
  while (!m_stop) {
    // The first entry whose link is not fenced, in queue order.
    std::uint32_t seq = IQueueAble::kNoId;
    m_queue.forEach([&](CCallback& c) {
      if (fencedLocked(c.m_hMod, c.m_hCll)) return true;
      seq = c.m_seq;
      return false;
    });
    std::unique_ptr<CCallback> entry;
    if (seq != IQueueAble::kNoId) (void)m_queue.removeById(seq, &entry);
    if (!entry) {
      m_wakeCv.wait_for(guard, kIdleWait);
      continue;
    }
    m_running = true;
    m_runningMod = entry->m_hMod;
    m_runningCll = entry->m_hCll;
    ++m_executed;
    guard.unlock();

    KLOG_DEBUG("Executing callback (Level=%s, hMod=0x%02X, hCll=0x%02X, pCllTag=0x%02lX, pAPITag=0x%02lX)",
               nameOr(callbackLevelName(entry->m_level), "?"), entry->m_hMod, entry->m_hCll,
               static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(entry->m_pCllTag)),
               static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(entry->m_pApiTag)));
    if (entry->m_fn != nullptr)
      entry->m_fn(entry->m_eventType, entry->m_hMod, entry->m_hCll, entry->m_pCllTag, entry->m_pApiTag);
    const UNUM32 hCll = entry->m_hCll;
    entry.reset();

    guard.lock();
    m_running = false;
    KLOG_DEBUG("Callback finished: callbackQueue for CLL=0x%x now contains %d callback(s)", hCll,
               static_cast<int>(m_queue.count()));
    m_idleCv.notify_all();
  }
  m_ended = true;
  guard.unlock();
  CLog::get().clearThreadRole(CLog::ThreadRole::Callback);
}

}  // namespace kr7
