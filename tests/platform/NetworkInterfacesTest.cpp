#include "platform/NetworkInterfaces.h"

#include "platform/Process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace kr7::platform {
namespace {

using namespace std::chrono_literals;

TEST(NetworkInterfacesTest, LoopbackIsListedWithItsAddress) {
  std::vector<NetworkInterface> list;
  ASSERT_EQ(listNetworkInterfaces(list), 0);
  const NetworkInterface* lo = nullptr;
  // If several entries had the loopback flag, the last one is checked.
  for (const auto& nif : list)
    if (nif.loopback) lo = &nif;
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->index, ::if_nametoindex(lo->name.c_str()));
  EXPECT_EQ(interfaceIndexFromName(lo->name), lo->index);
  EXPECT_EQ(interfaceNameFromIndex(lo->index), lo->name);
  EXPECT_TRUE(lo->up);
  bool found = false;
  for (const auto& a : lo->ipv4) {
    if (addressText(a.address) == "127.0.0.1") {
      found = true;
      EXPECT_EQ(a.prefixLength, 8);
      EXPECT_EQ(addressText(a.netmask), "255.0.0.0");
    }
  }
  EXPECT_TRUE(found);
  // ::1 is checked only when present, as loopback may carry no IPv6 address.
  for (const auto& a : lo->ipv6) {
    if (addressText(a.address) == "::1") {
      EXPECT_EQ(a.prefixLength, 128);
    }
  }
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.index < b.index; }));
  EXPECT_EQ(interfaceIndexFromName("kr7-no-such-if"), 0u);
  EXPECT_EQ(interfaceNameFromIndex(0), "");
}

TEST(NetworkInterfacesTest, NotifierStopsPromptly) {
  InterfaceChangeNotifier notifier;
  ASSERT_EQ(notifier.start([](const InterfaceChange&) {}), 0);
  EXPECT_TRUE(notifier.isRunning());
  // A second start while running gives EALREADY, and isRunning is already false right after stop
  // returns.
  EXPECT_EQ(notifier.start([](const InterfaceChange&) {}), EALREADY);
  notifier.stop();
  EXPECT_FALSE(notifier.isRunning());
  // A null callback is refused with EINVAL even when idle.
  EXPECT_EQ(notifier.start(nullptr), EINVAL);
}

// Runs a command of iproute2, in the namespace of the calling process.
int ip(const std::vector<std::string>& args) {
  pid_t pid = 0;
  SpawnOptions options;
  options.nullStdio = true;
  if (spawnProcess("ip", args, pid, options) != 0) return -1;
  auto st = waitProcess(pid, 10s);
  // The exit code counts only for a normal exit within 10 s; a failed spawn, a wait without status
  // or a death by signal gives -1.
  return st && st->exited ? st->code : -1;
}

// Changes happen only in a network namespace of our own: a child process
// leaves the machine's namespace, watches, and changes its own loopback.
TEST(NetworkInterfacesTest, NotifierReportsLinkAndAddressChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 77 tells the parent to skip rather than fail; 10 to 15 each mark one failing step, and _exit
    // ends the child without running exit handlers.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    std::mutex m;
    std::condition_variable cv;
    std::vector<InterfaceChange> changes;
    InterfaceChangeNotifier notifier;
    // The callback runs on the notifier's own thread, so changes is guarded by m and each change
    // wakes the waiter.
    if (notifier.start([&](const InterfaceChange& c) {
          std::lock_guard lock(m);
          changes.push_back(c);
          cv.notify_all();
        }) != 0)
      ::_exit(10);
    if (ip({"link", "set", "lo", "up"}) != 0 || ip({"addr", "add", "10.201.0.1/24", "dev", "lo"}) != 0 ||
        ip({"addr", "add", "10.202.0.1/16", "dev", "lo", "label", "lo:7"}) != 0 ||
        ip({"link", "add", "kr7v0", "type", "veth", "peer", "name", "kr7v1"}) != 0 ||
        ip({"addr", "add", "10.203.0.1/24", "brd", "+", "dev", "kr7v0"}) != 0)
      ::_exit(11);
    const unsigned lo = ::if_nametoindex("lo");
    const unsigned v0 = ::if_nametoindex("kr7v0");
    auto seen = [&](InterfaceChangeKind kind, unsigned index, int family) {
      return std::any_of(changes.begin(), changes.end(), [&](const InterfaceChange& c) {
        return c.kind == kind && c.index == index && c.family == family;
      });
    };
    std::unique_lock lock(m);
    const bool ok = cv.wait_for(lock, 10s, [&] {
      return seen(InterfaceChangeKind::LinkChanged, lo, 0) && seen(InterfaceChangeKind::AddressAdded, lo, AF_INET) &&
             seen(InterfaceChangeKind::LinkAdded, v0, 0) && seen(InterfaceChangeKind::AddressAdded, v0, AF_INET);
    });
    // Released while ip runs so the callback can take m and record the events the command causes.
    lock.unlock();
    if (!ok) ::_exit(12);
    if (ip({"link", "del", "kr7v0"}) != 0) ::_exit(11);
    lock.lock();
    const bool removed = cv.wait_for(lock, 10s, [&] { return seen(InterfaceChangeKind::LinkRemoved, v0, 0); });
    lock.unlock();
    notifier.stop();
    if (!removed) ::_exit(13);

    // The table of this namespace: the labelled address under its
    // interface; a veth with its broadcast address and MAC.
    if (ip({"link", "add", "kr7v0", "type", "veth", "peer", "name", "kr7v1"}) != 0 ||
        ip({"addr", "add", "10.203.0.1/24", "brd", "+", "dev", "kr7v0"}) != 0)
      ::_exit(11);
    std::vector<NetworkInterface> list;
    // The namespace holds exactly lo, kr7v0 and kr7v1, so the labelled address must appear under
    // lo, not as a fourth entry.
    if (listNetworkInterfaces(list) != 0 || list.size() != 3) ::_exit(14);
    int found = 0;
    for (const auto& nif : list) {
      for (const auto& a : nif.ipv4) {
        const std::string text = addressText(a.address);
        if (nif.name == "lo" && text == "10.201.0.1" && a.prefixLength == 24) ++found;
        if (nif.name == "lo" && text == "10.202.0.1" && a.prefixLength == 16) ++found;
        // The veth was never set up, so it must be down while still flagged for broadcast and
        // multicast, with a six-byte MAC.
        if (nif.name == "kr7v0" && text == "10.203.0.1" && a.prefixLength == 24 && a.hasBroadcast &&
            addressText(a.broadcast) == "10.203.0.255" && nif.broadcast && nif.multicast && !nif.up &&
            nif.hardwareAddress.size() == 6)
          ++found;
      }
    }
    ::_exit(found == 3 ? 0 : 15);
  }
  auto st = waitProcess(child, 30s);
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->exited);
  // 77 comes from the child's failed unshare and turns into a skip, not a failure.
  if (st->code == 77) GTEST_SKIP() << "network namespaces are not available";
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace kr7::platform
