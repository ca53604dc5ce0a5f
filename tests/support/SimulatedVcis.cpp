/*
 * Helpers for tests that run simulated VCIs: build-tree paths, whole-file reads, substring
 * counting, bounded polling, and finding discovery services by their environment. SimulatedVcis
 * owns namespaces and vcisim processes in two lists; each simulator is started through its
 * namespace, with console output and log files named after its serial under the folder.
 */
#include "tests/support/SimulatedVcis.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Process.h"

namespace kr7::test {

std::string buildPath(const std::string& relative) {
  const char* dir = std::getenv("KR7_BUILD_DIR");
  // Without KR7_BUILD_DIR, buildPath("tools/x") gives "./tools/x".
  return std::string(dir ? dir : ".") + "/" + relative;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool eventually(const std::function<bool()>& condition, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // One last check after the deadline catches a condition that turned true during the final sleep,
  // and gives ms of 0 or less a single check.
  return condition();
}

std::vector<pid_t> servicesOfRoot(const std::filesystem::path& root) {
  std::vector<pid_t> ours;
  for (const pid_t pid : platform::findProcesses("KR7DVCIApp")) {
    const std::string env = readFile("/proc/" + std::to_string(pid) + "/environ");
    // /proc/<pid>/environ separates entries with NUL, so the trailing '\0' demands an exact value:
    // a root of /tmp/a does not match /tmp/ab.
    if (contains(env, "KR7DVCI_ROOT=" + root.string() + '\0')) ours.push_back(pid);
  }
  return ours;
}

void stopServicesOfRoot(const std::filesystem::path& root) {
  for (const pid_t pid : servicesOfRoot(root)) platform::terminateProcess(pid, std::chrono::milliseconds(3000));
}

NetNamespace& SimulatedVcis::addNamespace(const std::string& tag) {
  // Holding unique_ptrs in a list keeps every returned reference valid as more namespaces are
  // added.
  m_namespaces.emplace_back(std::make_unique<NetNamespace>(tag));
  return *m_namespaces.back();
}

ChildProcess& SimulatedVcis::start(NetNamespace& ns, const std::string& address, const std::string& serial,
                                   const std::string& status, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{buildPath("tools/vcisim/vcisim"),
                                "--bind",
                                address,
                                "--serial",
                                serial,
                                "--status",
                                status,
                                "--alias",
                                "sim" + serial,
                                "--quiet",
                                "--log",
                                logPath(serial)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // std::list keeps the returned ChildProcess reference valid as more simulators start.
  m_children.emplace_back(ns.start(argv, (m_folder / ("sim" + serial + ".out")).string()));
  return m_children.back();
}

std::string SimulatedVcis::logPath(const std::string& serial) const {
  return (m_folder / ("sim" + serial + ".log")).string();
}

void SimulatedVcis::clear() {
  // Children go first so the simulators end before their namespaces are deleted.
  m_children.clear();
  m_namespaces.clear();
}

}  // namespace kr7::test
