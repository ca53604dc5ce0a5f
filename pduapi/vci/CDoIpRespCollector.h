// CDoIpRespCollector: one vehicle identification request of a KDT7302-family
// module waiting for its VCI's answers. It enters the module's collector
// list when made and leaves it when destroyed; its token (the request token
// of VCI_CMD_VEHICLE_ID_REQUEST) finds it again when an answer arrives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pduapi/vci/IVehicleIdRelay.h"

namespace kr7 {

class CDoIpRespCollector;

// The collectors of one module, guarded by their own mutex: the read thread
// holds it while it looks a token up and works on that collector, so a
// collector cannot go away under it.
class CDoIpCollectorList {
 public:
  std::mutex& mutex() noexcept { return m_mutex; }
  // Under mutex(): the collector with this token, or nullptr.
  CDoIpRespCollector* findLocked(std::uint64_t token) const;
  std::uint64_t nextToken();

 private:
  friend class CDoIpRespCollector;
  mutable std::mutex m_mutex;
  std::vector<CDoIpRespCollector*> m_list;
  std::uint64_t m_lastToken = 0;
};

class CDoIpRespCollector {
 public:
  CDoIpRespCollector(CDoIpCollectorList& list, std::vector<RelayedDoIpMessage>& responses);
  ~CDoIpRespCollector();
  CDoIpRespCollector(const CDoIpRespCollector&) = delete;
  CDoIpRespCollector& operator=(const CDoIpRespCollector&) = delete;

  std::uint64_t token() const noexcept { return m_token; }

  // Read thread, under the list mutex.
  void append(RelayedDoIpMessage message);
  void complete(std::uint32_t result);

  enum class Wait { Completed, TimedOut };
  // Waits for complete(); result() holds its result afterwards.
  Wait waitForCompletion(std::chrono::milliseconds limit);
  std::uint32_t result() const;

 private:
  CDoIpCollectorList& m_list;
  std::vector<RelayedDoIpMessage>& m_responses;  // written under the list mutex
  const std::uint64_t m_token;
  mutable std::mutex m_eventMutex;
  std::condition_variable m_event;
  bool m_completed = false;
  std::uint32_t m_result = IVehicleIdRelay::kFailed;
};

}  // namespace kr7
