#include "pduapi/core/IReachabilityProbe.h"

#include <mutex>

#include "pduapi/core/CLog.h"
#include "platform/IcmpEcho.h"

namespace kr7 {

namespace {
std::mutex g_probeMutex;
std::shared_ptr<IReachabilityProbe> g_probe;
constexpr int kPingTimeoutMs = 1000;
}  // namespace

std::shared_ptr<IReachabilityProbe> reachabilityProbe() {
  std::lock_guard<std::mutex> guard(g_probeMutex);
  if (!g_probe) g_probe = std::make_shared<CIcmpReachabilityProbe>();
  return g_probe;
}

void setReachabilityProbe(std::shared_ptr<IReachabilityProbe> probe) {
  std::lock_guard<std::mutex> guard(g_probeMutex);
  g_probe = std::move(probe);
}

bool CIcmpReachabilityProbe::isReachable(const std::string& host) {
  const platform::IcmpEchoStatus s = platform::icmpEcho(host, kPingTimeoutMs);
  switch (s.result) {
    case platform::IcmpEchoResult::Reply:
      return true;
    case platform::IcmpEchoResult::SendFailed:
      KLOG_INFO("Ping GetLastError %d", s.error);
      return false;
    case platform::IcmpEchoResult::NoSocket:
      KLOG_SYSERR(LogLevel::Error, s.error, "Ping: no ICMP socket");
      return false;
    default:
      return false;
  }
}

}  // namespace kr7
