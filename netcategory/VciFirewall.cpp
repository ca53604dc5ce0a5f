/*
 * Changes the nftables set and the firewalld zone by running nft and firewall-cmd. NftInterfaceSet
 * sends each nft script through run, which keeps the trimmed tool output in m_lastError on
 * failure. Names are checked by isPlainInterfaceName before they are quoted into a script. remove
 * and elements read the set back from the text of "nft list set".
 */
#include "netcategory/VciFirewall.h"

#include "netcategory/SystemTool.h"

namespace kr7::netcategory {

namespace {

std::string element(const std::string& ifName) {
  // For example, "eth1" gives: inet kr7dvci vci_ifaces { "eth1" }
  return std::string(kNftFamily) + " " + kNftTable + " " + kNftSet + " { \"" + ifName + "\" }";
}

}  // namespace

std::string nftEnsureSetCommand() {
  const std::string table = std::string(kNftFamily) + " " + kNftTable;
  return "add table " + table + "; add set " + table + " " + kNftSet + " { type ifname; }";
}

bool isPlainInterfaceName(const std::string& ifName) {
  if (ifName.empty() || ifName.size() > 15) return false;
  for (unsigned char c : ifName) {
    // Refuses control characters, space, non-ASCII bytes and the characters that could end the
    // quoted name or start another command.
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '\'' || c == ';' || c == '/') return false;
  }
  return true;
}

bool NftInterfaceSet::ensure() { return run(nftEnsureSetCommand()); }

bool NftInterfaceSet::add(const std::string& ifName) {
  if (!isPlainInterfaceName(ifName)) {
    m_lastError = "interface name not usable in nftables";
    return false;
  }
  // "add element" leaves an element that is there already alone.
  return run(nftEnsureSetCommand() + "; add element " + element(ifName));
}

bool NftInterfaceSet::remove(const std::string& ifName) {
  if (!isPlainInterfaceName(ifName)) return true;
  const ToolResult listed = runTool(kNft, {"list", "set", kNftFamily, kNftTable, kNftSet});
  // Deletion runs only when the listing shows the quoted name; an unreadable set or an absent name
  // counts as removed.
  if (!listed.ok() || listed.output.find("\"" + ifName + "\"") == std::string::npos) return true;
  return run("delete element " + element(ifName));
}

std::vector<std::string> NftInterfaceSet::elements() {
  std::vector<std::string> names;
  const ToolResult listed = runTool(kNft, {"list", "set", kNftFamily, kNftTable, kNftSet});
  const size_t start = listed.output.find("elements = {");
  if (!listed.ok() || start == std::string::npos) return names;
  const size_t end = listed.output.find('}', start);
  // Only the first closing brace after "elements = {" bounds the scan, and each pair of quotes
  // gives one name.
  for (size_t open = listed.output.find('"', start); open < end; open = listed.output.find('"', open + 1)) {
    const size_t close = listed.output.find('"', open + 1);
    if (close == std::string::npos || close > end) break;
    names.push_back(listed.output.substr(open + 1, close - open - 1));
    open = close;
  }
  return names;
}

bool NftInterfaceSet::run(const std::string& command) {
  // The whole script is passed as one argument, so nft itself splits it at the semicolons.
  const ToolResult result = runTool(kNft, {command});
  if (result.ok()) return true;
  m_lastError = "nft " + command + ": " + result.trimmedOutput();
  return false;
}

bool FirewalldZone::running() {
  if (findTool(kFirewallCmd).empty()) return false;
  const ToolResult state = runTool(kFirewallCmd, {"--state"}, 10000);
  return state.ok() && state.trimmedOutput() == "running";
}

bool FirewalldZone::place(const std::string& ifName, bool& moved, std::string& error) {
  moved = false;
  if (!isPlainInterfaceName(ifName)) return true;
  // firewall-cmd answers "no zone" with a non-zero exit code.
  const ToolResult current = runTool(kFirewallCmd, {"--get-zone-of-interface=" + ifName}, 10000);
  // Any zone name in the answer leaves the interface where it is.
  if (current.ok() && !current.trimmedOutput().empty()) return true;
  const ToolResult changed =
      runTool(kFirewallCmd, {std::string("--zone=") + kFirewalldZone, "--add-interface=" + ifName}, 10000);
  if (!changed.ok()) {
    error = "firewall-cmd --add-interface=" + ifName + ": " + changed.trimmedOutput();
    return false;
  }
  moved = true;
  return true;
}

}  // namespace kr7::netcategory
