// The discovery service's lists and its mailslot exchange, in process.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/DiscoveryProtocol.h"
#include "common/MailslotExchange.h"
#include "discovery/CExchange.h"
#include "discovery/CItemList.h"
#include "discovery/CResponseList.h"
#include "discovery/DiscoverySettings.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "tests/support/TempRoot.h"

namespace kr7::discovery {
namespace {

// Tests the service's in-process parts: CResponseList ordering, replacement and expiry; CItemList
// keying and its per-serial change event; CExchange answering mailslot commands sent by a
// MailslotExchange client; and the defaults of readDiscoverySettings. Small helpers build
// DeviceRecords from text fields and items that start with a fixed opaque block. ExchangeTest
// declares its members in the order they must be built: the TempRoot, then the two lists, then the
// CExchange constructed from both, then the client. Tests fill the lists directly and then read
// them back through commands.
DeviceRecord record(const char* serial, const char* v4, const char* v6) {
  DeviceRecord r = makeDeviceRecord();
  setField(r.szSerialNumber, serial);
  setField(r.szAddrIPV4, v4);
  setField(r.szAddrIPV6, v6);
  return r;
}

// Collects each record's serial text in list order, so tests can compare ordering directly.
std::vector<std::string> serials(const std::vector<DeviceRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.emplace_back(fieldText(r.szSerialNumber));
  return out;
}

TEST(CResponseList, OrdersBySerialAndKeepsOneEntryPerAddressFamily) {
  CResponseList list(10000);
  list.add(record("0000300", "10.0.0.3", ""));
  list.add(record("0000100", "10.0.0.1", ""));
  // The same serial heard once over IPv6 and once over IPv4 gives two entries, one per address
  // family, which is why "0000200" appears twice below.
  list.add(record("0000200", "", "fe80::2%3"));
  list.add(record("0000200", "10.0.0.2", ""));
  list.add(record("0000100", "10.0.0.9", ""));  // replaces the first 100
  const auto all = list.snapshot();
  EXPECT_EQ(serials(all), (std::vector<std::string>{"0000100", "0000200", "0000200", "0000300"}));
  EXPECT_EQ(fieldText(all[0].szAddrIPV4), "10.0.0.9");

  // Delivered as one record per serial, carrying the preferred address only.
  const auto four = mergeDeviceList(all, 4);
  ASSERT_EQ(four.size(), 3u);
  EXPECT_EQ(fieldText(four[1].szAddrIPV4), "10.0.0.2");
  EXPECT_EQ(fieldText(four[1].szAddrIPV6), "");
  const auto six = mergeDeviceList(all, 6);
  EXPECT_EQ(fieldText(six[1].szAddrIPV4), "");
  EXPECT_EQ(fieldText(six[1].szAddrIPV6), "fe80::2%3");
}

TEST(CResponseList, ExpiredEntriesAreRemoved) {
  CResponseList list(10000);
  // A 1 ms lifetime against 60000 ms; the 5 ms sleep puts only the first one past its expiry.
  list.add(record("0000001", "10.0.0.1", ""), 1);
  list.add(record("0000002", "10.0.0.2", ""), 60000);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  list.expire();
  EXPECT_EQ(serials(list.snapshot()), (std::vector<std::string>{"0000002"}));
}

std::vector<uint8_t> item(const char* payload) {
  // Bytes 1, 2 and 3 followed by nine zero bytes, making the opaque part identical for every item
  // built here.
  const uint8_t opaque[12] = {1, 2, 3};
  return makeDeviceItem(opaque, payload);
}

// Looks in the run directory's folder for this event and reports true once a file whose name
// starts with "w-" exists there. A missing folder sets ec and counts as no waiter.
bool waiterRegistered(const std::string& eventName) {
  const auto dir = platform::runDir() / "event" / platform::NamedEvent::fileNameFor(eventName);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind("w-", 0) == 0) return true;
  }
  return false;
}

TEST(CItemList, KnownItemsRefreshNewItemsPulseTheChangeEvents) {
  test::TempRoot root;
  // The serial is zero-padded to seven digits: 42 becomes "0000042".
  const std::string name = CItemList::changeEventName(42);
  EXPECT_EQ(name, "Global\\MAREDO_CHANGES_ITEM_LIST_KR7DVCI_0000042");
  platform::NamedEvent event;
  ASSERT_EQ(event.create(name, true, false), 0);

  CItemList list(10000);
  std::atomic<bool> pulsed{false};
  std::thread waiter([&] {
    platform::NamedEvent mine;
    if (mine.open(name) == 0) pulsed = mine.wait(10000);
  });
  // Waits up to 1000 × 2 ms for the waiter to register, so the add below happens only after
  // someone is waiting on the event.
  for (int i = 0; i < 1000 && !waiterRegistered(name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  list.add(42, item("abc"));
  waiter.join();
  EXPECT_TRUE(pulsed);

  // Adding an identical item keeps one entry and only renews its lifetime.
  list.add(42, item("abc"));  // the same item: only its expiry changes
  EXPECT_EQ(list.count(), 1u);
  list.add(42, item("abd"));  // a changed item is a new entry, newest first
  list.add(7, item("abc"));
  EXPECT_EQ(list.count(), 3u);
  std::vector<SerialItem> items;
  ASSERT_TRUE(splitItemData(list.snapshot(), items));
  ASSERT_EQ(items.size(), 3u);
  // Serial 7 comes before 42, and within serial 42 the newest item ("abd") is first.
  EXPECT_EQ(items[0].serial, 7u);
  EXPECT_EQ(items[1].serial, 42u);
  // The payload starts at byte 24 of the stored item.
  EXPECT_EQ(std::string(items[1].item.begin() + 24, items[1].item.end()), "abd");
}

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::create(platform::Hive::LocalMachine, kSettingsKey, key), platform::RegStatus::Ok);
    // Written before the exchange starts, so GETLOGPATH reports it unchanged.
    ASSERT_EQ(key.setString("Log Path", "/var/log/kr7/"), platform::RegStatus::Ok);
    ASSERT_TRUE(m_exchange.start());
    ASSERT_EQ(m_client.open(), 0);
  }

  ExchangeReply ask(const std::string& command) {
    ExchangeReply reply;
    // A failed request is recorded but not fatal; the default-constructed reply is then returned.
    EXPECT_EQ(m_client.request(command, reply, 3000), 0) << command;
    return reply;
  }

  test::TempRoot m_root;
  CResponseList m_responses{10000};
  CItemList m_items{10000};
  CExchange m_exchange{m_responses, m_items};
  MailslotExchange m_client;
};

TEST_F(ExchangeTest, AnswersTheCommandsOfTheTable) {
  m_responses.add(record("0000005", "10.0.0.5", ""));
  m_items.add(5, item("payload"));

  // Lowercase commands are accepted just like uppercase ones.
  ExchangeReply reply = ask("getversion");
  EXPECT_EQ(reply.type, ReplyType::Version);
  EXPECT_EQ(reply.text, "1.0.0.0");

  reply = ask("GETINFO");
  ASSERT_EQ(reply.type, ReplyType::DeviceList);
  ASSERT_EQ(reply.records.size(), 1u);
  EXPECT_EQ(fieldText(reply.records[0].szAddrIPV4), "10.0.0.5");

  reply = ask("GETITEMS");
  ASSERT_EQ(reply.type, ReplyType::Items);
  std::vector<SerialItem> items;
  ASSERT_TRUE(splitItemData(reply.itemData, items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].serial, 5u);

  reply = ask("GETLOGPATH");
  EXPECT_EQ(reply.type, ReplyType::LogPath);
  EXPECT_EQ(reply.text, "/var/log/kr7/");

  ExchangeReply none;
  // SETLOGPATH sends no reply, so ETIMEDOUT after 300 ms is the expected result; the path is
  // stored with a trailing slash ("/data/logs" becomes "/data/logs/").
  EXPECT_EQ(m_client.request("SETLOGPATH;/data/logs", none, 300), ETIMEDOUT);  // no reply
  EXPECT_EQ(ask("GETLOGPATH").text, "/data/logs/");
  // Without an argument, the log path falls back to the temporary directory with a trailing
  // separator.
  EXPECT_EQ(m_client.request("SETLOGPATH", none, 300), ETIMEDOUT);
  EXPECT_EQ(ask("GETLOGPATH").text, (platform::tempDir() / "").string());

  reply = ask("FROBNICATE");
  EXPECT_EQ(reply.type, ReplyType::Unknown);
  EXPECT_EQ(reply.text, "UNKNOWN COMMAND: FROBNICATE");
}

TEST_F(ExchangeTest, ALongDeviceListStillFitsOneReply) {
  // 600 records exceed what one reply holds; the reply is cut to kMaxReplyRecords rather than
  // split or refused.
  for (int i = 0; i < 600; ++i) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "%07d", i);
    m_responses.add(record(serial, "10.0.0.1", ""));
  }
  const ExchangeReply reply = ask("GETINFO");
  ASSERT_EQ(reply.type, ReplyType::DeviceList);
  EXPECT_EQ(reply.records.size(), kMaxReplyRecords);
}

TEST_F(ExchangeTest, LogModeSetsTheEventAndTheMutex) {
  ExchangeReply none;
  // STARTLOG, like SETLOGPATH, gets no reply; its effect is checked on the named event and mutex
  // instead.
  EXPECT_EQ(m_client.request("STARTLOG", none, 300), ETIMEDOUT);
  platform::NamedEvent logMode;
  ASSERT_EQ(logMode.open(kLogModeEvent), 0);
  EXPECT_TRUE(logMode.isSet());
  EXPECT_TRUE(platform::NamedMutex::exists(kLogModeMutex));
  EXPECT_EQ(m_client.request("stoplog", none, 300), ETIMEDOUT);
  EXPECT_FALSE(logMode.isSet());
  EXPECT_FALSE(platform::NamedMutex::exists(kLogModeMutex));
}

// Another user's process may read the lists but not redirect or switch the service's logging.
TEST_F(ExchangeTest, LoggingCommandsFromAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The kernel reports the real user id; the effective one stays root to reach the test's folders.
    if (::setresuid(65534, 0, 0) != 0) ::_exit(10);
    MailslotExchange client;
    if (client.open() != 0) ::_exit(11);
    int failures = 0;
    // Each logging command must come back as unknown, echoing its own text.
    for (const char* command : {"SETLOGPATH;/tmp/elsewhere", "STARTLOG", "STOPLOG"}) {
      ExchangeReply reply;
      if (client.request(command, reply, 3000) != 0 || reply.type != ReplyType::Unknown ||
          reply.text != std::string("UNKNOWN COMMAND: ") + command) {
        ++failures;
      }
    }
    ExchangeReply reply;
    // Reading stays allowed for the other user.
    if (client.request("GETVERSION", reply, 3000) != 0 || reply.type != ReplyType::Version) ++failures;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent checks that neither the log path nor the log mode changed.
  EXPECT_EQ(ask("GETLOGPATH").text, "/var/log/kr7/");
  EXPECT_FALSE(platform::NamedMutex::exists(kLogModeMutex));
}

TEST_F(ExchangeTest, BrokenMessagesAreDroppedOrAnsweredAsInvalid) {
  // A valid message names the reply slot that later short messages are answered on.
  ASSERT_EQ(ask("GETVERSION").type, ReplyType::Version);
  std::vector<uint8_t> reply;
  // Three bytes are too short for a request; they are still answered as an invalid command on the
  // reply slot named earlier.
  ASSERT_EQ(m_client.sendRaw({1, 2, 3}), 0);
  ASSERT_EQ(m_client.receiveRaw(reply, 3000), 0);
  ExchangeReply parsed;
  ASSERT_TRUE(parseExchangeReply(reply.data(), reply.size(), parsed));
  EXPECT_EQ(parsed.text, "UNKNOWN COMMAND: INVALID COMMAND");

  std::vector<uint8_t> wrongKind = buildExchangeRequest(m_client.replySlot(), "GETVERSION");
  // Byte 4 altered in one copy and byte 0 set to 0xFF in another; together with a path-like slot
  // name and the service's own slot, each must go unanswered within 300 ms.
  wrongKind[4] = 2;
  std::vector<uint8_t> badSize = buildExchangeRequest(m_client.replySlot(), "GETVERSION");
  badSize[0] = 0xFF;
  std::vector<uint8_t> pathSlot = buildExchangeRequest("\\\\.\\mailslot\\../../etc/x", "GETVERSION");
  std::vector<uint8_t> ownSlot = buildExchangeRequest(kServiceMailslot, "GETVERSION");
  for (const auto& message : {wrongKind, badSize, pathSlot, ownSlot}) {
    ASSERT_EQ(m_client.sendRaw(message), 0);
    EXPECT_EQ(m_client.receiveRaw(reply, 300), ETIMEDOUT);
  }
  // Still serving.
  EXPECT_EQ(ask("GETVERSION").text, "1.0.0.0");
}

TEST(DiscoverySettings, MissingOrMistypedValuesTakeTheirDefaults) {
  test::TempRoot root;
  DiscoverySettings s;
  // An empty root has no settings key, so the read returns false and every field keeps its
  // default.
  EXPECT_FALSE(readDiscoverySettings(s));
  EXPECT_EQ(s.timeRequest, 5000u);
  EXPECT_EQ(s.timeMaster, 60000u);
  EXPECT_EQ(s.timeResponseValid, 10000u);
  EXPECT_EQ(s.timeResponseValidStatic, 30000u);
  EXPECT_EQ(s.timeRequestGapStatic, 5000u);
  EXPECT_EQ(s.timeNetworkChanges, 1000u);
  EXPECT_EQ(s.timeMulticastRequestAllowed, 0u);
  EXPECT_EQ(s.preferedIpVersion, 4u);
  EXPECT_EQ(s.ipv6Active, 1u);
  EXPECT_EQ(s.debugView, 0u);
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::create(platform::Hive::LocalMachine, kSettingsKey, key), platform::RegStatus::Ok);
  // A string stored where a DWORD is expected leaves the default 5000 in place, while the
  // correctly typed values are taken.
  key.setString("Time Request", "1000");  // wrong type
  key.setDword("Time Master", 7000);
  key.setString("KR7D-VCI INI-File Static Devices", "/etc/kr7/static.ini");
  EXPECT_TRUE(readDiscoverySettings(s));
  EXPECT_EQ(s.timeRequest, 5000u);
  EXPECT_EQ(s.timeMaster, 7000u);
  EXPECT_EQ(s.staticDevicesFile, "/etc/kr7/static.ini");
}

}  // namespace
}  // namespace kr7::discovery
