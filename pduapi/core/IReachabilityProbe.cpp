/*
 * Sends one ICMP echo with a timeout of kPingTimeoutMs and treats only a reply as reachable. A
 * failed send is logged at info level, a missing socket is logged as a system error, and any other
 * outcome gives false without a log line.
 */
#include "pduapi/core/IReachabilityProbe.h"

#include "pduapi/core/CLog.h"
#include "platform/IcmpEcho.h"

namespace kr7 {

namespace {
constexpr int kPingTimeoutMs = 1000;
}  // namespace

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
