/*
 * Hands out hCoP numbers from one process-wide pool that instance() creates on first use and
 * reset() drops. Each pool keeps the numbers in use in a set guarded by its own mutex, and
 * allocate() walks forward from where it last stopped.
 */
#include "pduapi/core/CCopIdPool.h"

namespace kr7 {

namespace {
std::mutex g_poolMutex;
std::shared_ptr<CCopIdPool> g_pool;
}  // namespace

std::shared_ptr<CCopIdPool> CCopIdPool::instance() {
  std::lock_guard<std::mutex> guard(g_poolMutex);
  if (!g_pool) g_pool = std::make_shared<CCopIdPool>();
  return g_pool;
}

void CCopIdPool::reset() {
  std::shared_ptr<CCopIdPool> old;
  {
    std::lock_guard<std::mutex> guard(g_poolMutex);
    // The old pool is destroyed only after the global lock is released, and only if no primitive
    // still holds it.
    old.swap(g_pool);
  }
}

std::uint32_t CCopIdPool::allocate() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_used.size() >= kLimit) return kNoId;
  // Skip forward over numbers still in use; wrap at the limit.
  for (;;) {
    const std::uint32_t candidate = m_next;
    // After handing out 0xFFFFFFFD, m_next wraps to 0.
    m_next = m_next + 1 >= kLimit ? 0 : m_next + 1;
    if (m_used.insert(candidate).second) return candidate;
  }
}

void CCopIdPool::release(std::uint32_t id) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_used.erase(id);
}

std::size_t CCopIdPool::inUse() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_used.size();
}

}  // namespace kr7
