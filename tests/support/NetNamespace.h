// Network namespaces for tests that multicast, broadcast or need several
// hosts: everything such a test sends stays inside namespaces it created.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kr7::test {

// True when this process may create network namespaces (root, `ip` present).
bool netNamespacesAvailable();

// Runs a program (no shell) and waits for it; returns its exit status, or -1.
int runProgram(const std::vector<std::string>& argv, bool quiet = true);

// A program started in the background; ended (SIGTERM, then SIGKILL) and
// reaped when the object goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : m_pid(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return m_pid; }
  bool running() const { return m_pid > 0; }
  // Sends SIGTERM and waits up to waitMs, then SIGKILL; returns the exit status or -1.
  int stop(int waitMs = 3000);
  // Waits up to waitMs for the program to end by itself; returns its status, or -2 on time-out.
  int wait(int waitMs);

 private:
  pid_t m_pid = -1;
};

// Starts a program in the background (no shell); stdout/stderr go to logPath
// when given, else are inherited.
ChildProcess startProgram(const std::vector<std::string>& argv, const std::string& logPath = {});

// An RAII network namespace with its loopback up and IPv6 duplicate address
// detection off (addresses are usable at once). Removed on destruction, with
// every interface and process-free socket in it.
class NetNamespace {
 public:
  explicit NetNamespace(const std::string& tag);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return m_ok; }
  const std::string& name() const { return m_name; }

  // A veth pair: `ifHere` in this namespace, `ifThere` in `other`. Each side
  // gets the given address in CIDR form ("10.1.0.1/24"; empty for none) and
  // is brought up. Returns false on failure.
  bool linkTo(NetNamespace& other, const std::string& ifHere, const std::string& cidrHere, const std::string& ifThere,
              const std::string& cidrThere);
  // Adds an address to an interface of this namespace ("fd00::1/64", "10.0.0.2/24").
  bool addAddress(const std::string& ifName, const std::string& cidr);
  // Adds a route (for example {"default", "via", "10.0.0.1"}).
  bool addRoute(const std::vector<std::string>& routeArgs);

  // Runs a program inside the namespace and waits for it.
  int run(const std::vector<std::string>& argv, bool quiet = true) const;
  // Starts a program inside the namespace in the background.
  ChildProcess start(const std::vector<std::string>& argv, const std::string& logPath = {}) const;
  // argv prefixed so that it runs inside this namespace.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;

  // Moves the calling thread into the namespace until destroyed. Sockets
  // opened and threads started meanwhile belong to the namespace.
  class Enter {
   public:
    explicit Enter(const NetNamespace& ns);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;
    bool ok() const { return m_ok; }

   private:
    int m_oldFd = -1;
    bool m_ok = false;
  };

 private:
  int ip(const std::vector<std::string>& args) const;

  std::string m_name;
  bool m_ok = false;
};

}  // namespace kr7::test
