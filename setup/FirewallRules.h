#pragma once
// The firewall rules the system's traffic needs, and the three ways they are
// put in place: a firewalld service (with the zone the network category
// daemon puts VCI interfaces in) while firewalld runs, else a ufw
// application profile when ufw is installed, else the nftables table
// "inet kr7dvci" whose rules match only the VCI interfaces.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr7::setup {

enum class IpProtocol { Udp, Tcp };
enum class Direction { Inbound, Outbound };

struct FirewallRule {
  std::string_view name;
  std::string_view description;
  uint16_t port;
  IpProtocol protocol;
  Direction direction;
};

inline constexpr std::string_view kRuleGroup = "KR7D-VCI";

// In the order they are added and removed.
const std::vector<FirewallRule>& firewallRules();

struct RulesResult {
  bool ok = false;
  std::string message;  // what was done, or why it failed
};

RulesResult addFirewallRules();
RulesResult removeFirewallRules();

// Texts of what is installed (also for tests).
std::string firewalldServiceXml();
std::string firewalldZoneXml();
std::string ufwProfile();
std::string nftRulesCommand();

}  // namespace kr7::setup
