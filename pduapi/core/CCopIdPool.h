// Pool of ComPrimitive handles (hCoP), unique across every link of the process.
//
// Numbers run from 0 up to 0xFFFFFFFD and then wrap; numbers still in use are
// skipped. 0 is a valid hCoP.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace kr7 {

class CCopIdPool {
 public:
  static constexpr std::uint32_t kLimit = 0xFFFFFFFEu;
  static constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

  // The process-wide pool, created on first use.
  static std::shared_ptr<CCopIdPool> instance();
  // Drops the process-wide pool; the next instance() starts empty at 0.
  // Primitives still alive keep the pool they came from.
  static void reset();

  CCopIdPool() = default;
  CCopIdPool(const CCopIdPool&) = delete;
  CCopIdPool& operator=(const CCopIdPool&) = delete;

  // A free number, or kNoId when all numbers below the limit are in use.
  std::uint32_t allocate();
  // Returns a number to the pool (unknown numbers are ignored).
  void release(std::uint32_t id);
  std::size_t inUse() const;

 private:
  mutable std::mutex m_mutex;
  std::set<std::uint32_t> m_used;
  std::uint32_t m_next = 0;
};

}  // namespace kr7
