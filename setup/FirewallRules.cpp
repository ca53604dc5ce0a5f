/*
 * Defines the fixed list of port rules and turns it into the text each firewall tool needs: a
 * firewalld service and zone, a ufw application profile, or one nft command. addFirewallRules uses
 * exactly one tool: firewalld when it runs, else ufw when found, else nft. removeFirewallRules
 * undoes whichever of the three it finds, so rules once added through another tool are removed as
 * well. firewalld and ufw receive only inbound rules, while the nft command carries every rule,
 * each limited to interfaces in the VCI set.
 */
#include "setup/FirewallRules.h"

#include <system_error>

#include "netcategory/SystemTool.h"
#include "netcategory/VciFirewall.h"
#include "setup/SetupFiles.h"

namespace kr7::setup {

namespace fs = std::filesystem;
using namespace kr7::netcategory;

namespace {

constexpr const char* kFirewalldServicePath = "etc/firewalld/services/kr7dvci.xml";
constexpr const char* kFirewalldZonePath = "etc/firewalld/zones/kr7dvci.xml";
constexpr const char* kUfwProfilePath = "etc/ufw/applications.d/kr7dvci";
constexpr const char* kUfwApp = "KR7D-VCI";
constexpr const char* kFirewalldService = "kr7dvci";

// Anything other than Udp is written as tcp.
const char* protocolName(IpProtocol protocol) { return protocol == IpProtocol::Udp ? "udp" : "tcp"; }

// Family and table name joined by a space, the form nft expects before a chain name.
std::string table() { return std::string(kNftFamily) + " " + kNftTable; }

// The error_code overload makes an error such as a denied permission read as "not there" instead
// of throwing.
bool fileExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// For example: "nft failed (1): <trimmed tool output>".
std::string failure(const char* what, const ToolResult& result) {
  return std::string(what) + " failed (" + std::to_string(result.exitCode) + "): " + result.trimmedOutput();
}

// Inbound rules only: firewalld and ufw leave outbound traffic open.
std::vector<const FirewallRule*> inboundRules() {
  // The pointers refer into the static vector returned by firewallRules, so they stay valid for
  // the life of the program.
  std::vector<const FirewallRule*> rules;
  for (const auto& rule : firewallRules()) {
    if (rule.direction == Direction::Inbound) rules.push_back(&rule);
  }
  return rules;
}

RulesResult addFirewalld() {
  // The service is written before the zone that names it. A failed write returns before any
  // reload, so a file written earlier in the loop may remain.
  for (const auto& [path, text] :
       {std::pair{kFirewalldServicePath, firewalldServiceXml()}, std::pair{kFirewalldZonePath, firewalldZoneXml()}}) {
    if (auto error = writeSystemFile(rootPath(path), text); !error.empty()) return {false, error};
  }
  // The reload makes the running firewalld read the new service and zone files.
  const ToolResult reload = runTool(kFirewallCmd, {"--reload"});
  if (!reload.ok()) return {false, failure("firewall-cmd --reload", reload)};
  return {true, "firewalld service and zone \"kr7dvci\" installed"};
}

RulesResult addUfw() {
  // The profile is written first because "ufw allow" names the application that the profile
  // defines.
  if (auto error = writeSystemFile(rootPath(kUfwProfilePath), ufwProfile()); !error.empty()) return {false, error};
  const ToolResult allow = runTool(kUfw, {"allow", kUfwApp});
  if (!allow.ok()) return {false, failure("ufw allow", allow)};
  return {true, "ufw application profile \"KR7D-VCI\" installed and allowed"};
}

RulesResult addNftables() {
  // The whole semicolon-joined command goes to nft as one argument, so all of it runs in a single
  // call.
  const ToolResult result = runTool(kNft, {nftRulesCommand()});
  if (!result.ok()) return {false, failure("nft", result)};
  return {true, "nftables table \"" + table() + "\" installed"};
}

}  // namespace

const std::vector<FirewallRule>& firewallRules() {
  // Built once on first call; the string_views point at literals, so they never dangle. Two of the
  // eight rules are inbound: 7302/udp and 13400/udp.
  static const std::vector<FirewallRule> kRules{
      {"KR7D-VCI CAST-IN", "KR7D Multicast IN", 7302, IpProtocol::Udp, Direction::Inbound},
      {"KR7D-VCI CAST-OUT", "KR7D Multicast OUT", 7302, IpProtocol::Udp, Direction::Outbound},
      {"KR7D-VCI DIRECT", "KR7D Device Communication", 7302, IpProtocol::Tcp, Direction::Outbound},
      // The VCI's web-form interface listens on 8080.
      {"KR7D-VCI HTTP", "KR7D Configuration", 8080, IpProtocol::Tcp, Direction::Outbound},
      {"KR7D-VCI D-PDU-API", "KR7D D-PDU-API Communication", 4500, IpProtocol::Tcp, Direction::Outbound},
      {"KR7D-VCI DoIP UDP-IN", "KR7D DoIP Communication", 13400, IpProtocol::Udp, Direction::Inbound},
      {"KR7D-VCI DoIP UDP-OUT", "KR7D DoIP Communication", 13400, IpProtocol::Udp, Direction::Outbound},
      {"KR7D-VCI DoIP TCP", "KR7D DoIP Communication", 13400, IpProtocol::Tcp, Direction::Outbound},
  };
  return kRules;
}

std::string firewalldServiceXml() {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<service>\n  <short>KR7D-VCI</short>\n"
      "  <description>KR7D-VCI discovery and DoIP vehicle announcements</description>\n";
  // With the two inbound rules, the service lists 7302/udp and then 13400/udp.
  for (const auto* rule : inboundRules()) {
    xml += "  <port protocol=\"" + std::string(protocolName(rule->protocol)) + "\" port=\"" +
           std::to_string(rule->port) + "\"/>\n";
  }
  return xml + "</service>\n";
}

std::string firewalldZoneXml() {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<zone>\n  <short>KR7D-VCI</short>\n"
             "  <description>Network interfaces of KR7D-VCI devices</description>\n  <service name=\"") +
         kFirewalldService + "\"/>\n</zone>\n";
}

std::string ufwProfile() {
  std::string ports;
  for (const auto* rule : inboundRules()) {
    // The separator goes only between entries, giving "ports=7302/udp|13400/udp".
    if (!ports.empty()) ports += "|";
    ports += std::to_string(rule->port) + "/" + protocolName(rule->protocol);
  }
  return std::string("[") + kUfwApp +
         "]\ntitle=KR7D-VCI\ndescription=KR7D-VCI discovery and DoIP vehicle announcements\n" + "ports=" + ports + "\n";
}

std::string nftRulesCommand() {
  // The set command comes first so that the set exists before any rule refers to it as @set.
  std::string command = nftEnsureSetCommand();
  // Adding and then flushing each chain makes a rerun empty an existing chain instead of stacking
  // duplicate rules. With policy accept, these chains only accept traffic and never drop it.
  for (const char* chain : {"input", "output"}) {
    // Each chain hooks where it is named; "filter - 10" runs it before the usual filter chains.
    command += "; add chain " + table() + " " + chain + " { type filter hook " + chain +
               " priority filter - 10; policy accept; }; flush chain " + table() + " " + chain;
  }
  for (const auto& rule : firewallRules()) {
    const bool in = rule.direction == Direction::Inbound;
    // Inbound rules match the incoming interface in the input chain, others the outgoing interface
    // in output. The HTTP rule becomes "add rule <table> output oifname @<set> tcp dport 8080
    // accept comment "KR7D-VCI HTTP"".
    command += "; add rule " + table() + (in ? " input iifname @" : " output oifname @") + kNftSet + " " +
               protocolName(rule.protocol) + " dport " + std::to_string(rule.port) + " accept comment \"" +
               std::string(rule.name) + "\"";
  }
  return command;
}

RulesResult addFirewallRules() {
  // The order sets the preference: a running firewalld wins over an installed ufw, which wins over
  // nft.
  if (FirewalldZone::running()) return addFirewalld();
  if (!findTool(kUfw).empty()) return addUfw();
  if (!findTool(kNft).empty()) return addNftables();
  // Nothing is installed, and this is reported as a failure.
  return {false, "no firewall tool found (firewalld, ufw, nft)"};
}

RulesResult removeFirewallRules() {
  std::string done;
  // Either file being present removes both; removeSystemFile accepts the one that is missing. The
  // zone goes first because it names the service.
  if (fileExists(rootPath(kFirewalldServicePath)) || fileExists(rootPath(kFirewalldZonePath))) {
    for (const char* path : {kFirewalldZonePath, kFirewalldServicePath}) {
      if (auto error = removeSystemFile(rootPath(path)); !error.empty()) return {false, error};
    }
    // A firewalld that is not running is not reloaded; the files are simply gone.
    if (FirewalldZone::running()) {
      const ToolResult reload = runTool(kFirewallCmd, {"--reload"});
      if (!reload.ok()) return {false, failure("firewall-cmd --reload", reload)};
    }
    done += "firewalld service and zone removed; ";
  }
  if (fileExists(rootPath(kUfwProfilePath))) {
    // Without ufw installed, the allow rule is not deleted, but the profile file is still removed.
    if (!findTool(kUfw).empty()) {
      const ToolResult deleted = runTool(kUfw, {"delete", "allow", kUfwApp});
      if (!deleted.ok()) return {false, failure("ufw delete allow", deleted)};
    }
    if (auto error = removeSystemFile(rootPath(kUfwProfilePath)); !error.empty()) return {false, error};
    done += "ufw profile removed; ";
  }
  // "list table" succeeds only when the table exists, so systems that never got it are left alone.
  if (!findTool(kNft).empty() && runTool(kNft, {"list", "table", kNftFamily, kNftTable}).ok()) {
    // The set stays: the network category daemon keeps filling it.
    const ToolResult result =
        runTool(kNft, {"add chain " + table() + " input; add chain " + table() + " output; flush chain " + table() +
                       " input; flush chain " + table() + " output; delete chain " + table() + " input; delete chain " +
                       table() + " output"});
    if (!result.ok()) return {false, failure("nft", result)};
    done += "nftables rules removed; ";
  }
  // done collects one part per tool that was cleaned up; an empty string means none of the three
  // was found.
  return {true, done.empty() ? "no rules installed" : done};
}

}  // namespace kr7::setup
