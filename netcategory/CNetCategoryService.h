#pragma once
// CNetCategoryService: the Linux form of KR7DVCINetUpdSvc. It follows the
// links of its network namespace (rtnetlink) and puts every VCI interface
// into the nftables set the firewall rules match on and, while firewalld
// runs, into the firewalld zone of VCIs, unless an administrator gave the
// interface a zone already. Runs on the calling thread until stop() is asked.

#include <atomic>
#include <map>
#include <string>

#include "netcategory/LinkMonitor.h"
#include "netcategory/VciFirewall.h"

namespace kr7::netcategory {

class CNetCategoryService {
 public:
  // Returns 0 when stopped on request, non-zero when the link monitor failed
  // (an error entry is written).
  int run(const std::atomic<bool>& stopRequested);

 private:
  void onLink(const LinkEvent& event);
  void place(int index, const std::string& name);
  void release(int index);
  // After the first dump: names left in the set from an earlier run whose
  // interfaces are gone or no longer VCI interfaces are taken out.
  void pruneStale();

  LinkMonitor m_monitor;
  NftInterfaceSet m_set;
  // Interfaces this daemon put into the set, by index.
  std::map<int, std::string> m_placed;
};

// Writes the error entry of the service: "<step> failed with <code>".
void reportFailure(const std::string& step, int code);

}  // namespace kr7::netcategory
