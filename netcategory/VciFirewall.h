#pragma once
// Where VCI interfaces are put: the nftables set "vci_ifaces" of the table
// "inet kr7dvci" (the firewall rules of the setup helper match on it) and,
// while firewalld runs, its zone "kr7dvci". Every step is idempotent, so a
// restarted daemon or a repeated event changes nothing.

#include <string>
#include <vector>

namespace kr7::netcategory {

inline constexpr const char* kNftFamily = "inet";
inline constexpr const char* kNftTable = "kr7dvci";
inline constexpr const char* kNftSet = "vci_ifaces";
inline constexpr const char* kFirewalldZone = "kr7dvci";

// The nft commands that create the table and the set when missing.
std::string nftEnsureSetCommand();

class NftInterfaceSet {
 public:
  // Creates table and set when missing. False (message in lastError) on failure.
  bool ensure();
  bool add(const std::string& ifName);
  bool remove(const std::string& ifName);
  // The interface names in the set (empty when it cannot be read).
  std::vector<std::string> elements();
  const std::string& lastError() const { return m_lastError; }

 private:
  bool run(const std::string& command);
  std::string m_lastError;
};

// Names nft and firewalld take without quoting trouble: interface names of
// printable characters other than quotes and backslashes.
bool isPlainInterfaceName(const std::string& ifName);

class FirewalldZone {
 public:
  // True when firewall-cmd exists and firewalld answers "running".
  static bool running();
  // Puts the interface into the zone unless it already has one (an
  // administrator placed it). Returns false on failure; `moved` tells whether
  // it changed anything.
  static bool place(const std::string& ifName, bool& moved, std::string& error);
};

}  // namespace kr7::netcategory
