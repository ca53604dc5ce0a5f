// KR7DVCINetUpdSvc: which interfaces count as VCI interfaces, and the daemon
// itself in a network namespace of the test's own, with the real nft: only
// VCI interfaces enter the set, changes follow the links, and a restart
// changes nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "netcategory/SystemTool.h"
#include "netcategory/VciInterface.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempRoot.h"

namespace kr7::netcategory {
namespace {

namespace fs = std::filesystem;

// The daemon binary lies under KR7_BUILD_DIR, or under the working directory when that variable is
// unset.
const fs::path kDaemon =
    fs::path(std::getenv("KR7_BUILD_DIR") ? std::getenv("KR7_BUILD_DIR") : ".") / "netcategory/KR7DVCINetUpdSvc";

// Polls every 100 ms until the deadline, then checks once more after it, so a condition that
// becomes true during the last sleep still counts; false only when that final check fails too.
bool eventually(const std::function<bool()>& condition, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

TEST(VciInterfaceRule, NameAliasOrUsbProduct) {
  // Arguments are name, alias and USB product; the name matches in either letter case.
  EXPECT_TRUE(isVciInterface({"kr7dvci0", "", ""}));
  EXPECT_TRUE(isVciInterface({"KR7DVCI3", "", ""}));
  EXPECT_TRUE(isVciInterface({"enx001122", "", "KR7D-VCI USB Ethernet"}));
  // Alias and product match when they contain the VCI name anywhere, in either case.
  EXPECT_TRUE(isVciInterface({"usb0", "my kr7d-vci", ""}));
  EXPECT_FALSE(isVciInterface({"eth0", "", ""}));
  EXPECT_FALSE(isVciInterface({"enp3s0", "uplink", "AX88772A"}));
  // The name contains the VCI name but does not begin with it, and that does not count.
  EXPECT_FALSE(isVciInterface({"xkr7dvci", "", ""}));
}

TEST(VciInterfaceRule, UsbProductFromSysfs) {
  test::TempRoot root;
  const fs::path sys = root.base() / "sys";
  // A miniature sysfs: the USB device directory holds idVendor and product, and its interface
  // directory 1-2:1.0 holds the net entry.
  const fs::path usbDevice = sys / "devices/pci0000:00/usb1/1-2";
  fs::create_directories(usbDevice / "1-2:1.0/net/enx0");
  std::ofstream(usbDevice / "idVendor") << "103a\n";
  std::ofstream(usbDevice / "product") << "KR7D-VCI Docking Station\n";
  fs::create_directories(sys / "class/net/enx0");
  // class/net/enx0/device links to the interface directory, so the product file sits one level
  // above the link's target.
  fs::create_directory_symlink(usbDevice / "1-2:1.0", sys / "class/net/enx0/device");
  EXPECT_EQ(readUsbProduct("enx0", sys), "KR7D-VCI Docking Station");
  // An interface with no device link, and a name that climbs out of class/net, both give an empty
  // product.
  EXPECT_EQ(readUsbProduct("lo", sys), "");
  EXPECT_EQ(readUsbProduct("../x", sys), "");
}

class NetCategoryNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped unless network namespaces can be made and nft is installed at that path.
    if (!test::netNamespacesAvailable() || !fs::exists("/usr/sbin/nft")) GTEST_SKIP() << "needs root, ip and nft";
    ::setenv("KR7DVCI_NFT", "/usr/sbin/nft", 1);
    ::setenv("KR7DVCI_FIREWALL_CMD", "none", 1);
    ::setenv("KR7DVCI_EVENT_LOG", (m_root.base() / "events.log").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KR7DVCI_EVENT_LOG"); }

  // Runs argv inside the namespace through "ip netns exec", so nft started there sees that
  // namespace's ruleset.
  ToolResult inNs(const test::NetNamespace& ns, const std::vector<std::string>& argv) {
    std::vector<std::string> args{"netns", "exec", ns.name()};
    args.insert(args.end(), argv.begin(), argv.end());
    return runProgram("/usr/sbin/ip", args);
  }

  // The set's elements, as nft lists them.
  std::multiset<std::string> elements(const test::NetNamespace& ns) {
    const ToolResult listed = inNs(ns, {"nft", "--json", "list", "set", "inet", "kr7dvci", "vci_ifaces"});
    // A multiset, so a name listed twice counts twice and a comparison with expected catches
    // duplicates.
    std::multiset<std::string> names;
    // A failed listing, for example before the daemon has created the table, gives an empty
    // result, so eventually keeps polling.
    if (!listed.ok()) return names;
    const std::string& text = listed.output;
    const size_t elem = text.find("\"elem\"");
    if (elem == std::string::npos) return names;
    const size_t end = text.find(']', elem);
    // Each pair of quotes between the '[' after "elem" and the next ']' yields one name; pos jumps
    // to the closing quote, so the next search starts past it.
    for (size_t pos = text.find('"', text.find('[', elem)); pos < end; pos = text.find('"', pos + 1)) {
      const size_t close = text.find('"', pos + 1);
      names.insert(text.substr(pos + 1, close - pos - 1));
      pos = close;
    }
    return names;
  }

  test::TempRoot m_root;
};

TEST_F(NetCategoryNetnsTest, OnlyVciInterfacesEnterTheSetAndARestartChangesNothing) {
  test::NetNamespace host("kr7nc-host");
  test::NetNamespace peer("kr7nc-peer");
  ASSERT_TRUE(host.ok() && peer.ok());
  // Each linkTo makes a pair between host and peer; only the host-side names matter to the daemon.
  ASSERT_TRUE(host.linkTo(peer, "kr7dvci0", "", "p0", ""));
  ASSERT_TRUE(host.linkTo(peer, "eth-plain", "", "p1", ""));
  ASSERT_TRUE(host.linkTo(peer, "usbx", "", "p2", ""));
  // The alias alone makes usbx a VCI interface, while eth-plain stays out.
  ASSERT_EQ(host.run({"ip", "link", "set", "dev", "usbx", "alias", "KR7D-VCI USB"}), 0);

  const std::multiset<std::string> expected{"kr7dvci0", "usbx"};
  {
    // The daemon runs in the host namespace only for this block.
    test::ChildProcess daemon = host.start({kDaemon.string()});
    ASSERT_TRUE(eventually([&] { return elements(host) == expected; }, 10000))
        << "set: " << inNs(host, {"nft", "list", "ruleset"}).output;

    // Links that come and go while it runs.
    ASSERT_TRUE(host.linkTo(peer, "kr7dvci1", "", "p3", ""));
    EXPECT_TRUE(eventually([&] { return elements(host).count("kr7dvci1") == 1; }, 10000));
    ASSERT_EQ(host.run({"ip", "link", "del", "kr7dvci1"}), 0);
    EXPECT_TRUE(eventually([&] { return elements(host) == expected; }, 10000));
    // A rename away from the VCI name takes it out of the set.
    ASSERT_TRUE(host.linkTo(peer, "kr7dvci2", "", "p4", ""));
    EXPECT_TRUE(eventually([&] { return elements(host).count("kr7dvci2") == 1; }, 10000));
    // The link is taken down first because the kernel refuses to rename an interface that is up.
    ASSERT_EQ(host.run({"ip", "link", "set", "dev", "kr7dvci2", "down"}), 0);
    ASSERT_EQ(host.run({"ip", "link", "set", "dev", "kr7dvci2", "name", "plain2"}), 0);
    EXPECT_TRUE(eventually([&] { return elements(host) == expected; }, 10000));
    // A clean stop must end with exit code 0.
    EXPECT_EQ(daemon.stop(), 0);
  }
  // Started again, it finds the same interfaces, adds nothing twice and
  // takes out what an earlier run left behind for a link that is gone.
  ASSERT_EQ(host.run({"nft", "add element inet kr7dvci vci_ifaces { \"kr7dvci9\" }"}), 0);
  // kr7dvci9 was added by hand for a link that does not exist, and the restarted daemon must
  // remove it.
  test::ChildProcess again = host.start({kDaemon.string()});
  // A fixed wait rather than eventually, so that a duplicate added after kr7dvci9 is removed would
  // still be seen by the comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(elements(host), expected);
  EXPECT_EQ(again.stop(), 0);
}

TEST_F(NetCategoryNetnsTest, FirewalldZoneOnlyForInterfacesWithoutOne) {
  // A stand-in firewall-cmd: firewalld runs, and an administrator put
  // kr7dvci0 into the zone "work" already.
  const fs::path log = m_root.base() / "firewall-cmd.log";
  // A shell script that appends its arguments to the log. It answers --state with running,
  // kr7dvci0's zone with work, and any other interface with "no zone" and exit code 2.
  const fs::path fake = m_root.base() / "firewall-cmd";
  std::ofstream(fake) << "#!/bin/sh\necho \"$*\" >> '" << log.string()
                      << "'\ncase \"$1\" in\n"
                         "  --state) echo running ;;\n"
                         "  --get-zone-of-interface=kr7dvci0) echo work ;;\n"
                         "  --get-zone-of-interface=*) echo 'no zone'; exit 2 ;;\n"
                         "esac\nexit 0\n";
  // The ofstream temporary was closed at the end of its statement, so the script is complete
  // before it gets mode 0700 and can be run.
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("KR7DVCI_FIREWALL_CMD", fake.c_str(), 1);

  // The script path set above replaces "none" from SetUp before the daemon starts, so the child
  // inherits it.
  test::NetNamespace host("kr7nc-fwd");
  test::NetNamespace peer("kr7nc-fwp");
  ASSERT_TRUE(host.ok() && peer.ok());
  ASSERT_TRUE(host.linkTo(peer, "kr7dvci0", "", "p0", ""));
  ASSERT_TRUE(host.linkTo(peer, "kr7dvci5", "", "p1", ""));
  ASSERT_TRUE(host.linkTo(peer, "eth-plain", "", "p2", ""));
  test::ChildProcess daemon = host.start({kDaemon.string()});
  const std::multiset<std::string> expected{"kr7dvci0", "kr7dvci5"};
  ASSERT_TRUE(eventually([&] { return elements(host) == expected; }, 10000));
  // Waits for the zone change itself before stopping, since the set may be complete before the
  // daemon has called the script for kr7dvci5.
  ASSERT_TRUE(eventually(
      [&] {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("--add-interface=kr7dvci5") != std::string::npos;
      },
      10000));
  EXPECT_EQ(daemon.stop(), 0);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // kr7dvci5 has no zone and goes into the zone kr7dvci; kr7dvci0 is only asked about and keeps
  // work; eth-plain is never passed to the script.
  EXPECT_NE(text.find("--zone=kr7dvci --add-interface=kr7dvci5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--get-zone-of-interface=kr7dvci0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("--add-interface=kr7dvci0"), std::string::npos) << "an administrator's zone was changed";
  EXPECT_EQ(text.find("eth-plain"), std::string::npos) << text;
}

}  // namespace
}  // namespace kr7::netcategory
