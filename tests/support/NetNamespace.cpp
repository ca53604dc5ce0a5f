/*
 * Runs external programs without a shell and wraps the `ip` tool to build throwaway network
 * namespaces for tests. spawn starts a process through posix_spawnp with optional output
 * redirection, and waitFor polls it with WNOHANG until it ends or a deadline passes; runProgram
 * and ChildProcess build blocking and background runs on these two. NetNamespace names each
 * namespace after the process id, a caller tag and a process-wide counter, so later constructors
 * can find and delete namespaces whose process has died. Enter switches only the calling thread's
 * network namespace with setns and switches back on destruction.
 */
#include "tests/support/NetNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

extern char** environ;

namespace kr7::test {
namespace {

// Returns the first executable `ip` in a fixed list of paths, or nullptr when none is executable;
// netNamespacesAvailable relies on the nullptr case.
const char* ipCommand() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// Returns the child's pid, or -1 for an empty argv or a failed spawn. The argument pointers borrow
// the strings' buffers. With logPath, stdout is opened for appending and stderr joins it; else
// quiet sends both to /dev/null; else both are inherited.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath, bool quiet) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!logPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Duplicating fd 1 onto fd 2 after the open makes stderr share the log's file description, so
    // both streams append to the one file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawnp searches PATH when args[0] has no slash, so bare names such as sysctl work.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Returns the exit code, or 128 plus the signal number when a signal ended the child (SIGKILL
// gives 137), -1 when waitpid fails, or -2 on time-out with the child still unreaped; polls every
// 10 ms.
int waitFor(pid_t pid, int waitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Namespaces left behind by a test process that died are removed, so a
// crashed run does not leave interfaces around for the next one.
void removeStaleNamespaces() {
  std::error_code ec;
  // The error_code overload makes a missing /run/netns end the loop quietly instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    unsigned long pid = 0;
    char tag[64];
    // A name such as kr7t4242-a3 parses to pid 4242; it is deleted only when kill with signal 0
    // reports ESRCH, so namespaces of live processes, including other test runs, stay.
    if (std::sscanf(name.c_str(), "kr7t%lu-%63s", &pid, tag) == 2 && pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 &&
        errno == ESRCH) {
      runProgram({ipCommand(), "netns", "del", name});
    }
  }
}

// Makes names unique within the process, so two namespaces with the same tag do not collide.
std::atomic<int> g_counter{0};

}  // namespace

bool netNamespacesAvailable() { return geteuid() == 0 && ipCommand() != nullptr; }

// Signal deaths and time-outs both come back as -1, so callers see only an exit code or -1.
int runProgram(const std::vector<std::string>& argv, bool quiet) {
  pid_t pid = spawn(argv, {}, quiet);
  if (pid < 0) return -1;
  // A program that hangs must not hang the test: end it after a minute.
  int status = waitFor(pid, 60000);
  // The timed-out program is killed and then reaped for up to 5 s, so no zombie is left behind.
  if (status == -2) {
    kill(pid, SIGKILL);
    waitFor(pid, 5000);
    return -1;
  }
  // Values of 128 and above are the signal deaths reported by waitFor.
  return status >= 128 ? -1 : status;
}

// The moved-from object gets -1 so its destructor does not stop the process.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : m_pid(other.m_pid) { other.m_pid = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // This object's own process is stopped first, so the overwrite does not leave it running
    // unowned.
    stop();
    m_pid = other.m_pid;
    other.m_pid = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

// Returns -1 when no process is held. After SIGTERM and waitMs comes SIGKILL and up to 5 s more;
// the pid is forgotten in every case, even when the second wait also returns -2.
int ChildProcess::stop(int waitMs) {
  if (m_pid <= 0) return -1;
  kill(m_pid, SIGTERM);
  int status = waitFor(m_pid, waitMs);
  if (status == -2) {
    kill(m_pid, SIGKILL);
    status = waitFor(m_pid, 5000);
  }
  m_pid = -1;
  return status;
}

int ChildProcess::wait(int waitMs) {
  if (m_pid <= 0) return -1;
  int status = waitFor(m_pid, waitMs);
  // On time-out the pid is kept, so stop() or the destructor can still end the program.
  if (status != -2) m_pid = -1;
  return status;
}

ChildProcess startProgram(const std::vector<std::string>& argv, const std::string& logPath) {
  return ChildProcess(spawn(argv, logPath, false));
}

NetNamespace::NetNamespace(const std::string& tag) {
  // Without root or `ip` the name stays empty and ok() false, and the destructor does nothing.
  if (!netNamespacesAvailable()) return;
  removeStaleNamespaces();
  // For pid 4242, tag "a" and counter 3 this gives kr7t4242-a3, the form removeStaleNamespaces
  // parses.
  m_name = "kr7t" + std::to_string(getpid()) + "-" + tag + std::to_string(g_counter++);
  // When creation fails m_name is already set, so the destructor still issues a delete for it.
  if (ip({"netns", "add", m_name}) != 0) return;
  m_ok = ip({"-n", m_name, "link", "set", "lo", "up"}) == 0;
  // sysctl runs inside the namespace through run(); its exit codes are ignored and ok() does not
  // depend on them.
  run({"sysctl", "-q", "-w", "net.ipv6.conf.all.accept_dad=0"});
  run({"sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0"});
}

NetNamespace::~NetNamespace() {
  if (!m_name.empty()) ip({"netns", "del", m_name});
}

int NetNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{ipCommand()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv);
}

bool NetNamespace::linkTo(NetNamespace& other, const std::string& ifHere, const std::string& cidrHere,
                          const std::string& ifThere, const std::string& cidrThere) {
  if (!m_ok || !other.m_ok) return false;
  // The pair is created in this namespace and its peer end moved straight into other's namespace.
  if (ip({"-n", m_name, "link", "add", ifHere, "type", "veth", "peer", "name", ifThere, "netns", other.m_name}) != 0) {
    return false;
  }
  // Both ends go through the same steps; the first failing step returns false and leaves the rest
  // undone.
  for (auto [ns, ifName, cidr] : {std::tuple{this, ifHere, cidrHere}, std::tuple{&other, ifThere, cidrThere}}) {
    // Both ends must be able to multicast: veth has the flag, but be explicit.
    if (ns->ip({"-n", ns->m_name, "link", "set", ifName, "multicast", "on"}) != 0) return false;
    if (!cidr.empty() && !ns->addAddress(ifName, cidr)) return false;
    if (ns->ip({"-n", ns->m_name, "link", "set", ifName, "up"}) != 0) return false;
  }
  return true;
}

bool NetNamespace::addAddress(const std::string& ifName, const std::string& cidr) {
  std::vector<std::string> args{"-n", m_name, "addr", "add", cidr, "dev", ifName};
  // A colon marks an IPv6 address, which gets nodad so it is usable at once.
  if (cidr.find(':') != std::string::npos) args.push_back("nodad");
  return ip(args) == 0;
}

bool NetNamespace::addRoute(const std::vector<std::string>& routeArgs) {
  std::vector<std::string> args{"-n", m_name, "route", "add"};
  args.insert(args.end(), routeArgs.begin(), routeArgs.end());
  return ip(args) == 0;
}

std::vector<std::string> NetNamespace::wrap(const std::vector<std::string>& argv) const {
  // For argv {"ping", "x"} the result is {ip, "netns", "exec", name, "ping", "x"}.
  std::vector<std::string> out{ipCommand(), "netns", "exec", m_name};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

int NetNamespace::run(const std::vector<std::string>& argv, bool quiet) const { return runProgram(wrap(argv), quiet); }

ChildProcess NetNamespace::start(const std::vector<std::string>& argv, const std::string& logPath) const {
  return startProgram(wrap(argv), logPath);
}

NetNamespace::Enter::Enter(const NetNamespace& ns) {
  // The thread's current namespace is held open so the destructor can return to it;
  // /proc/thread-self names this thread, not the whole process.
  m_oldFd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string path = "/run/netns/" + ns.name();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // setns is tried only when both descriptors opened; the target descriptor is not needed once the
  // switch is made.
  if (m_oldFd >= 0 && fd >= 0) m_ok = setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
}

NetNamespace::Enter::~Enter() {
  if (m_oldFd >= 0) {
    // Switches back only when the switch succeeded, then closes the saved descriptor either way.
    if (m_ok) setns(m_oldFd, CLONE_NEWNET);
    close(m_oldFd);
  }
}

}  // namespace kr7::test
