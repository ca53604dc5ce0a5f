// What the tests that run the locator against simulated VCIs share: paths of
// the built programs, file reading, bounded waiting, the discovery services a
// test's own machine root started, and simulated VCIs (vcisim) started in
// network namespaces with their logs under the test's folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/NetNamespace.h"

namespace kr7::test {

// A path below the build tree ($KR7_BUILD_DIR, else ".").
std::string buildPath(const std::string& relative);
// The whole file, or "" when it cannot be read.
std::string readFile(const std::string& path);
bool contains(const std::string& text, const std::string& part);
std::size_t count(const std::string& text, const std::string& part);
// Polls condition every 200 ms for at most ms milliseconds.
bool eventually(const std::function<bool()>& condition, int ms);
// Discovery services (KR7DVCIApp) running with KR7DVCI_ROOT=root.
std::vector<pid_t> servicesOfRoot(const std::filesystem::path& root);
// Ends them (SIGTERM, then SIGKILL).
void stopServicesOfRoot(const std::filesystem::path& root);

// Simulated VCIs, each in a namespace of its own or given, logging to
// <folder>/sim<serial>.log; ended with the object.
class SimulatedVcis {
 public:
  explicit SimulatedVcis(std::filesystem::path folder) : m_folder(std::move(folder)) {}

  NetNamespace& addNamespace(const std::string& tag);
  // vcisim with --bind address --serial serial --status status --alias sim<serial>.
  ChildProcess& start(NetNamespace& ns, const std::string& address, const std::string& serial,
                      const std::string& status, const std::vector<std::string>& extra = {});
  std::string logPath(const std::string& serial) const;
  std::string log(const std::string& serial) const { return readFile(logPath(serial)); }
  // Ends the simulators, then removes the namespaces.
  void clear();

 private:
  std::filesystem::path m_folder;
  std::list<std::unique_ptr<NetNamespace>> m_namespaces;
  std::list<ChildProcess> m_children;
};

}  // namespace kr7::test
