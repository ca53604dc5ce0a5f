// The reachability test of the module manager: is a configured or listed VCI
// address answering? The library uses an ICMP echo with a 1000 ms time-out;
// tests put their own probe into the services of the cycle.
#pragma once

#include <memory>
#include <string>

namespace kr7 {

class IReachabilityProbe {
 public:
  virtual ~IReachabilityProbe() = default;
  virtual bool isReachable(const std::string& host) = 0;
};

// One ICMP echo, 1000 ms time-out.
class CIcmpReachabilityProbe : public IReachabilityProbe {
 public:
  bool isReachable(const std::string& host) override;
};

}  // namespace kr7
