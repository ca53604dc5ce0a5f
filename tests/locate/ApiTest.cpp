// The locator's operations in one process, against a stand-in discovery
// service (the service's mailslot, answered by a thread of the test) and
// stand-in VCIs on loopback (a 175-byte command server and the test's HTTP
// server). No multicast, no root needed. Runs under ThreadSanitizer: list
// calls from several threads meet the status monitor's refreshes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/ExchangeMessage.h"
#include "locate/Locator.h"
#include "locate/PairingStore.h"
#include "platform/Mailslot.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "tests/locate/LoopbackHttpServer.h"
#include "tests/support/TempRoot.h"

namespace kr7::locate {
namespace {

using Clock = std::chrono::steady_clock;

// Builds a record from the given serial, status and addresses. The alias is always "vci-" plus the
// serial, so a test can check that a field other than the serial came through the list intact.
DeviceRecord record(const char* serial, const char* status, const char* ipv4, const char* ipv6 = "") {
  DeviceRecord r = makeDeviceRecord();
  setField(r.szSerialNumber, serial);
  setField(r.szStatus, status);
  setField(r.szAddrIPV4, ipv4);
  setField(r.szAddrIPV6, ipv6);
  setField(r.szAlias, std::string("vci-") + serial);
  return r;
}

// Writes a DWORD under the settings key in the LocalMachine hive; the tests use it to turn
// MultiDeviceMode on before initialize. In this void helper a failed ASSERT returns only from the
// helper, so the calling test goes on after the failure is recorded.
void setDword(const char* name, uint32_t value) {
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::create(platform::Hive::LocalMachine, kSettingsKey, key), platform::RegStatus::Ok);
  ASSERT_EQ(key.setDword(name, value), platform::RegStatus::Ok);
}

// The service's side of the exchange: answers GETINFO and GETITEMS.
class FakeService {
 public:
  // The mailslot is created before the thread starts, so run() never reads from a slot that does
  // not exist yet.
  FakeService() {
    EXPECT_EQ(m_slot.create(kServiceMailslot, 0, true), 0);
    m_thread = std::thread([this] { run(); });
  }
  ~FakeService() {
    // run() reads with a 50 ms timeout, so it sees m_stop within about that time and join()
    // returns. A reply held back by sendLateReplyOnce can delay this by its 3.3 s sleep.
    m_stop = true;
    m_thread.join();
  }
  void setRecords(std::vector<DeviceRecord> records) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_records = std::move(records);
  }
  void setItems(std::vector<uint8_t> items) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_items = std::move(items);
  }
  // The next reply goes out late (after the client gave up) and then the right one.
  void sendLateReplyOnce() { m_late = true; }
  size_t requests() const { return m_requests.load(); }

 private:
  // Serves one request per pass. A message that fails to parse is skipped and not counted. A
  // command with no reply here (anything but GETINFO, GETITEMS or GETLOGPATH) is counted but gets
  // no answer. Each reply goes to the reply slot named in the request.
  void run() {
    while (!m_stop) {
      std::vector<uint8_t> message;
      if (m_slot.read(message, 50) != 0) continue;
      ExchangeRequest request;
      if (parseExchangeRequest(message.data(), message.size(), request) != RequestParse::Ok) continue;
      ++m_requests;
      std::vector<uint8_t> reply;
      {
        // The lists are copied into the reply under the lock, since setRecords and setItems run on
        // the test's thread while this thread reads them.
        std::lock_guard<std::mutex> lock(m_lock);
        if (request.command == "GETINFO") reply = buildDeviceListReply(m_records);
        if (request.command == "GETITEMS") reply = buildItemsReply(m_items);
        if (request.command == "GETLOGPATH") reply = buildTextReply(ReplyType::LogPath, "/var/log/x");
      }
      if (reply.empty()) continue;
      // exchange(false) makes the late reply one-shot: only the first answerable request after
      // sendLateReplyOnce is delayed, and that request never gets its real reply.
      if (m_late.exchange(false)) {
        // A stale list (one record) that arrives after the client's 3 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(3300));
        // The stale list holds one record with serial 999, while the test that uses it expects
        // two. A count of 2 on the next request shows the client dropped the stale reply. Example:
        // the client gives up at 3 s and this goes out at 3.3 s; the test then waits 500 ms more,
        // so the stale reply has arrived before the next request is sent.
        sendMailslotMessage(request.replySlot, buildDeviceListReply({record("999", "0030", "10.9.9.9")}));
        continue;
      }
      sendMailslotMessage(request.replySlot, reply);
    }
  }

  platform::MailslotServer m_slot;
  std::mutex m_lock;
  std::vector<DeviceRecord> m_records;
  std::vector<uint8_t> m_items;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_late{false};
  // Counts only parsed requests; SharedLogModeRules compares it before and after to show that no
  // request was sent.
  std::atomic<size_t> m_requests{0};
  std::thread m_thread;
};

// A VCI's command face on loopback: grants one SID, refuses others, counts
// life signs, sends each answer in two pieces (TCP may split them).
class FakeCommandServer {
 public:
  // Binding to loopback with port zero (left so by the value-initialised address) lets the kernel
  // pick a free port. getsockname then reads that port back into m_port for setCommandPort.
  FakeCommandServer() {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(m_listen, 8);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { run(); });
  }
  ~FakeCommandServer() { stop(); }
  // Stops answering and closes every connection, as a VCI that was switched off.
  void stop() {
    // Joining before closing the listening socket keeps run() from polling a closed descriptor.
    // run() closes the client sockets itself when it leaves its loop, so peers see their
    // connections end.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) ::close(m_listen);
    m_listen = -1;
  }
  uint16_t port() const { return m_port; }
  int lifeSigns() const { return m_signs.load(); }
  int releases() const { return m_releases.load(); }
  int refused() const { return m_refused.load(); }

 private:
  // One thread serves every connection with poll. fds[0] is the listening socket and fds[i] is
  // clients[i - 1]; pending[i - 1] holds that client's bytes that do not yet form a whole message.
  // A client accepted in this pass joins fds only on the next pass. The 50 ms timeout lets m_stop
  // be checked.
  void run() {
    std::vector<int> clients;
    std::vector<std::vector<uint8_t>> pending;
    while (!m_stop) {
      std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
      for (const int c : clients) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents != 0) {
        clients.push_back(::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC));
        // pending grows together with clients, so both stay indexed alike.
        pending.emplace_back();
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        uint8_t buffer[512];
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        auto& data = pending[i - 1];
        data.insert(data.end(), buffer, buffer + n);
        // Answers every complete message in the buffer and keeps any tail for the next recv.
        // Example: two and a half messages buffered give two answers and leave half a message.
        while (data.size() >= kCommandMessageSize) {
          answer(fds[i].fd, data.data());
          data.erase(data.begin(), data.begin() + kCommandMessageSize);
        }
      }
    }
    for (const int c : clients) ::close(c);
  }
  // Reads the command as a big-endian 32-bit word at offset 4 and the text as a NUL-terminated
  // string from offset 12. The SID is what follows the first ';'. With no ';', find returns npos
  // and npos + 1 wraps to 0, so the whole text becomes the SID.
  void answer(int fd, const uint8_t* message) {
    const uint32_t command = loadBe32(message + 4);
    const std::string text(reinterpret_cast<const char*>(message + 12));
    const std::string sid = text.substr(text.find(';') + 1);
    uint32_t code = command | kAnswerBit;
    std::string reply;
    if (command == kCmdLockRequest) {
      // A lock is granted when nobody holds it or when the same SID asks again. Any other SID gets
      // the refusal code and is counted, and the holder stays unchanged.
      if (m_holder.empty() || m_holder == sid) {
        m_holder = sid;
      } else {
        code = 0xC0000000u;
        ++m_refused;
      }
    }
    // Only the holder's release clears the lock and is counted. A release from another SID is
    // still answered with the plain answer code.
    if (command == kCmdLockRelease && m_holder == sid) {
      m_holder.clear();
      ++m_releases;
    }
    if (command == kCmdLockSign) ++m_signs;
    if (command == kCmdRequestModules) reply = "IMAGE=3.5.1&KR7DVCI-APP=2.0";
    // The answer goes out in two parts 5 ms apart, the first 100 bytes and then the rest, so the
    // client must gather one answer across several reads.
    const CommandMessage out = encodeTextCommand(code, 0, reply);
    ::send(fd, out.data(), 100, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::send(fd, out.data() + 100, out.size() - 100, MSG_NOSIGNAL);
  }

  int m_listen = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  // m_holder is used only on the server thread; the counters are atomic because the test's thread
  // reads them.
  std::string m_holder;
  std::atomic<int> m_signs{0};
  std::atomic<int> m_releases{0};
  std::atomic<int> m_refused{0};
  std::thread m_thread;
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The debug log goes to a file in the temporary root through KR7DVCI_DEBUG_OUTPUT, set before
    // the test calls the locator. ALostVciEndsTheLockThreadAfterTwoFailedLifeSigns reads this file
    // back.
    m_log = (m_root.base() / "debug.log").string();
    ::setenv("KR7DVCI_DEBUG_OUTPUT", m_log.c_str(), 1);
    m_service = std::make_unique<FakeService>();
  }
  void TearDown() override {
    // The locator is shut down while the fake service still answers; then the service thread is
    // stopped and joined.
    m_locator.deinitialize();
    m_service.reset();
    ::unsetenv("KR7DVCI_DEBUG_OUTPUT");
  }

  test::TempRoot m_root;
  std::string m_log;
  std::unique_ptr<FakeService> m_service;
  Locator m_locator;
};

// A second initialize on an initialized locator also returns 1, and the list keeps the service's
// record order.
TEST_F(ApiTest, ListsInMultiDeviceMode) {
  setDword("MultiDeviceMode", 1);
  m_service->setRecords({record("1001", "0030", "10.0.0.2"), record("1002", "0010", "10.0.0.3")});
  ASSERT_EQ(m_locator.initialize(), 1);
  EXPECT_EQ(m_locator.initialize(), 1);
  uint32_t count = 0;
  DeviceRecord* records = nullptr;
  ASSERT_EQ(m_locator.getDeviceListEx(&count, &records), 1);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(fieldText(records[0].szSerialNumber), "1001");
  EXPECT_EQ(fieldText(records[1].szAlias), "vci-1002");
}

// No setDword here, so this test does not write MultiDeviceMode. The 10 bytes copied are
// "pair-id-1" with its NUL, placed at the pairing id offset of the record with serial 1002.
TEST_F(ApiTest, SingleDeviceModePicksUsbThenThePairedWlanVci) {
  DeviceRecord wlan = record("1002", "0010", "10.0.0.3");
  std::memcpy(reinterpret_cast<char*>(&wlan) + kPairingIdOffset, "pair-id-1", 10);
  m_service->setRecords({wlan, record("1001", "0030", "10.0.0.2")});
  ASSERT_EQ(m_locator.initialize(), 1);
  uint32_t count = 0;
  DeviceRecord* records = nullptr;
  ASSERT_EQ(m_locator.getDeviceListEx(&count, &records), 1);
  ASSERT_EQ(count, 1u);
  // Of the two records, only the one with serial 1001 is returned.
  EXPECT_EQ(fieldText(records[0].szSerialNumber), "1001");
  // Without a USB VCI and without pairing data: no device.
  m_service->setRecords({wlan});
  EXPECT_EQ(m_locator.getDeviceListEx(&count, &records), 0);
  EXPECT_EQ(count, 0u);
  // The stored serial "0001002" matches the listed "1002". Once this pairing data is written, the
  // record with that pairing id is returned. The hive file must have mode 0600: read and write for
  // its owner only.
  PairingData pairing{};
  setField(pairing.szHostname, "host");
  setField(pairing.szSerialNumber, "0001002");
  setField(pairing.szPairingId, "pair-id-1");
  ASSERT_TRUE(writePairingData(pairing));
  struct stat st {};
  ASSERT_EQ(::stat(platform::userHivePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(m_locator.getDeviceListEx(&count, &records), 1);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(fieldText(records[0].szSerialNumber), "1002");
}

// The second record also carries an IPv6 address in its IPv4 field, and it is the one left out.
// The IPv4 address with a "/24" suffix is kept.
TEST_F(ApiTest, TheV1ListLeavesOutIpv6OnlyRecords) {
  setDword("MultiDeviceMode", 1);
  m_service->setRecords({record("1001", "0030", "10.0.0.2/24"), record("1003", "0040", "fe80::3%2", "fe80::3%2")});
  ASSERT_EQ(m_locator.initialize(), 1);
  uint32_t count = 0;
  DeviceRecordV1* records = nullptr;
  ASSERT_EQ(m_locator.getDeviceList(&count, &records), 1);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(records[0].dwLength, kDeviceRecordV1Size);
  EXPECT_EQ(fieldText(records[0].szType), "100");
  EXPECT_EQ(fieldText(records[0].szSerialNumber), "1001");
}

// The reply is a 4-byte serial in host byte order followed by one 28-byte DeviceItem, 32 bytes in
// all. items[0] is expected to begin with that serial.
TEST_F(ApiTest, ItemsAreWalkedWithinTheReply) {
  setDword("MultiDeviceMode", 1);
  ASSERT_EQ(m_locator.initialize(), 1);
  std::vector<uint8_t> data(4 + 28, 0);
  const uint32_t serial = 1001;
  std::memcpy(data.data(), &serial, 4);
  DeviceItem item{};
  item.dwLength = 28;
  item.dwDataLength = 8;
  std::memcpy(data.data() + 4, &item, sizeof item);
  m_service->setItems(data);
  uint32_t count = 0;
  uint8_t** items = nullptr;
  ASSERT_EQ(m_locator.getDeviceItems(&count, &items), 1);
  ASSERT_EQ(count, 1u);
  uint32_t got = 0;
  std::memcpy(&got, items[0], 4);
  EXPECT_EQ(got, 1001u);
  // A lying length: no item read beyond the reply.
  item.dwLength = 5000;
  std::memcpy(data.data() + 4, &item, sizeof item);
  m_service->setItems(data);
  EXPECT_EQ(m_locator.getDeviceItems(&count, &items), 0);
}

TEST_F(ApiTest, ALateReplyNeverAnswersTheNextRequest) {
  setDword("MultiDeviceMode", 1);
  m_service->setRecords({record("1001", "0030", "10.0.0.2"), record("1002", "0030", "10.0.0.3")});
  ASSERT_EQ(m_locator.initialize(), 1);
  m_service->sendLateReplyOnce();
  uint32_t count = 0;
  DeviceRecord* records = nullptr;
  // The service delays its answer past the client's wait, so this call returns 0.
  EXPECT_EQ(m_locator.getDeviceListEx(&count, &records), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(m_locator.getDeviceListEx(&count, &records), 1);
  EXPECT_EQ(count, 2u);
}

// Example: the text has 41 characters. A length of 41 leaves no room for the NUL, so the call
// fails and leaves length at 41; 42 succeeds and copies the text.
TEST_F(ApiTest, GetErrorNeedsRoomForTheTextAndItsNul) {
  m_locator.setError("LockDevice() Device thread locking failed");
  char buffer[64] = {};
  uint32_t length = 41;
  EXPECT_EQ(m_locator.getError(buffer, &length), KDT7302_BUFFER_TO_SMALL);
  EXPECT_EQ(length, 41u);
  length = 42;
  EXPECT_EQ(m_locator.getError(buffer, &length), KDT7302_SUCCESS);
  EXPECT_EQ(length, 42u);
  EXPECT_STREQ(buffer, "LockDevice() Device thread locking failed");
}

// An unknown serial gives DEVICE_NOT_FOUND. "0001001" names the already locked 1001, so the
// leading zeros do not make it another device.
TEST_F(ApiTest, LockLifeSignsSecondLockAndRelease) {
  setDword("MultiDeviceMode", 1);
  FakeCommandServer vci;
  m_locator.setCommandPort(vci.port());
  m_service->setRecords({record("1001", "0030", "127.0.0.1")});
  ASSERT_EQ(m_locator.initialize(), 1);
  uint32_t count = 0;
  DeviceRecord* records = nullptr;
  ASSERT_EQ(m_locator.getDeviceListEx(&count, &records), 1);
  EXPECT_EQ(m_locator.lockDevice("4711"), KDT7302_DEVICE_NOT_FOUND);
  ASSERT_EQ(m_locator.lockDevice("1001"), KDT7302_SUCCESS);
  EXPECT_EQ(m_locator.lockDevice("0001001"), KDT7302_DEVICE_IS_LOCKED);
  std::this_thread::sleep_for(std::chrono::milliseconds(3300));
  EXPECT_GE(vci.lifeSigns(), 2);
  EXPECT_LE(vci.lifeSigns(), 4);
  WlanInfo info{};
  EXPECT_EQ(m_locator.getInfoWlan("1001", &info), 0);
  EXPECT_EQ(m_locator.getInfoWlan("1002", &info), KDT7302_DEVICE_NOT_LOCKED);
  EXPECT_EQ(m_locator.ioctl("1002", KR7DVCI_IOCTL_WRITE_PAIRING, nullptr, nullptr), KDT7302_NOT_SUPPORTED);
  // The unlock sends one release, which the fake VCI accepts from the holder. Afterwards the entry
  // is gone, so a second unlock reports DEVICE_NOT_FOUND.
  EXPECT_EQ(m_locator.unlockDevice("1001"), KDT7302_SUCCESS);
  EXPECT_EQ(vci.releases(), 1);
  EXPECT_EQ(m_locator.unlockDevice("1001"), KDT7302_DEVICE_NOT_FOUND);
}

// Both locators talk to the same fake VCI. The second sends a different SID, so the fake refuses
// it, and that locator records the error text read below. other is deinitialized here because
// TearDown handles only m_locator.
TEST_F(ApiTest, ALockHeldByAnotherHostIsRefused) {
  setDword("MultiDeviceMode", 1);
  FakeCommandServer vci;
  m_service->setRecords({record("1001", "0030", "127.0.0.1")});
  Locator other;
  other.setCommandPort(vci.port());
  m_locator.setCommandPort(vci.port());
  ASSERT_EQ(m_locator.initialize(), 1);
  uint32_t count = 0;
  DeviceRecord* records = nullptr;
  ASSERT_EQ(m_locator.getDeviceListEx(&count, &records), 1);
  ASSERT_EQ(m_locator.lockDevice("1001"), KDT7302_SUCCESS);
  // A second library instance stands for another host: the VCI refuses it.
  ASSERT_EQ(other.initialize(), 1);
  ASSERT_EQ(other.getDeviceListEx(&count, &records), 1);
  EXPECT_EQ(other.lockDevice("1001"), KDT7302_ERROR);
  EXPECT_EQ(vci.refused(), 1);
  char text[128] = {};
  uint32_t length = sizeof text;
  ASSERT_EQ(other.getError(text, &length), KDT7302_SUCCESS);
  EXPECT_STREQ(text, "LockDevice() Device thread locking failed");
  other.deinitialize();
}

// stop() closes the fake's connections. The 3 s wait lets the lock thread's life signs fail, and
// that failure must be written to the debug log read by the lambda below. unlockDevice still
// succeeds on the remaining entry.
TEST_F(ApiTest, ALostVciEndsTheLockThreadAfterTwoFailedLifeSigns) {
  setDword("MultiDeviceMode", 1);
  auto vci = std::make_unique<FakeCommandServer>();
  m_locator.setCommandPort(vci->port());
  m_service->setRecords({record("1001", "0030", "127.0.0.1")});
  ASSERT_EQ(m_locator.initialize(), 1);
  uint32_t count = 0;
  DeviceRecord* records = nullptr;
  ASSERT_EQ(m_locator.getDeviceListEx(&count, &records), 1);
  ASSERT_EQ(m_locator.lockDevice("1001"), KDT7302_SUCCESS);
  vci->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  // The entry stays until unlocked; the VCI still listed as free lets a new lock replace it.
  EXPECT_EQ(m_locator.unlockDevice("1001"), KDT7302_SUCCESS);
  // Reads the whole debug log named by KR7DVCI_DEBUG_OUTPUT. A missing file gives an empty text
  // and so fails the check.
  EXPECT_NE(std::string::npos, [&] {
    FILE* f = std::fopen(m_log.c_str(), "r");
    std::string all;
    char line[512];
    while (f && std::fgets(line, sizeof line, f)) all += line;
    if (f) std::fclose(f);
    return all.find("Life Sign --> failed;  device unreachable");
  }());
}

// The command port refuses connections, so the lock fails, and the whole call must take less than
// 3.5 s.
TEST_F(ApiTest, AnUnreachableVciFailsTheLockWithinThreeSeconds) {
  setDword("MultiDeviceMode", 1);
  m_locator.setCommandPort(static_cast<uint16_t>(test::refusedPort()));
  m_service->setRecords({record("1001", "0030", "127.0.0.1")});
  ASSERT_EQ(m_locator.initialize(), 1);
  uint32_t count = 0;
  DeviceRecord* records = nullptr;
  ASSERT_EQ(m_locator.getDeviceListEx(&count, &records), 1);
  const auto start = Clock::now();
  EXPECT_EQ(m_locator.lockDevice("1001"), KDT7302_ERROR);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3500));
}

// A plain function pointer carries no state, so the count lives in a global. Only calls with a
// first argument of 0 and the user value 42 given at registration are counted.
std::atomic<int> g_callbacks{0};
void onStatus(uintptr_t zero, uintptr_t user) {
  if (zero == 0 && user == 42) ++g_callbacks;
}

// Four threads list at once while the status monitor refreshes. Each keeps its returned pointer
// for 20 ms before reading it, and after the switch at 800 ms either serial may be seen. The
// eventfd read returns the sum of all signals since creation, so a value of at least 2 means two
// or more status signals.
TEST_F(ApiTest, ParallelListCallsMeetTheStatusMonitor) {
  setDword("MultiDeviceMode", 1);
  m_service->setRecords({record("1001", "0030", "10.0.0.2")});
  ASSERT_EQ(m_locator.initialize(), 1);
  const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(event, 0);
  EXPECT_EQ(m_locator.baseRegisterStatusEvent(event), 0);
  EXPECT_EQ(m_locator.diagRegisterStatusCallback(onStatus, 42), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> checked{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!stop) {
        uint32_t count = 0;
        DeviceRecord* records = nullptr;
        if (m_locator.getDeviceListEx(&count, &records) == 1 && count > 0) {
          // The buffer stays the caller's while others refresh.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          const std::string_view serial = fieldText(records[0].szSerialNumber);
          EXPECT_TRUE(serial == "1001" || serial == "1002");
          ++checked;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  m_service->setRecords({record("1002", "0030", "10.0.0.3")});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_GT(checked.load(), 4);
  EXPECT_GE(g_callbacks.load(), 2);
  uint64_t signalled = 0;
  EXPECT_EQ(::read(event, &signalled, sizeof signalled), static_cast<ssize_t>(sizeof signalled));
  EXPECT_GE(signalled, 2u);
  // After deinitialize the callback count must not change over 700 ms, showing the monitor no
  // longer calls back.
  EXPECT_EQ(m_locator.deinitialize(), 1);
  const int after = g_callbacks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(g_callbacks.load(), after);
  ::close(event);
}

TEST_F(ApiTest, SharedLogModeRules) {
  ASSERT_EQ(m_locator.initialize(), 1);
  const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  uint64_t value = 0;
  // Log mode off: nothing to stop, and nobody waits, so the caller's event is set at once.
  EXPECT_EQ(m_locator.baseStopLog(event), VVCI_NOT_IN_LOGMODE);
  EXPECT_EQ(::read(event, &value, sizeof value), static_cast<ssize_t>(sizeof value));
  EXPECT_EQ(m_locator.baseStartLog(), VVCI_SUCCESS);
  {
    // While the named MUTEX_LOGMODE is held here, StartLog and SetLogPath return ALWAYS_IN_LOGMODE
    // without sending any request to the service, as the unchanged count after 100 ms shows.
    // StopLog then succeeds and signals the event.
    platform::NamedMutex logMode;
    ASSERT_EQ(logMode.create("MUTEX_LOGMODE"), 0);
    const size_t before = m_service->requests();
    EXPECT_EQ(m_locator.baseStartLog(), VVCI_ALWAYS_IN_LOGMODE);
    EXPECT_EQ(m_locator.baseSetLogPath("/tmp/x"), VVCI_ALWAYS_IN_LOGMODE);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_service->requests(), before);
    EXPECT_EQ(m_locator.baseStopLog(event), VVCI_SUCCESS);
    EXPECT_EQ(::read(event, &value, sizeof value), static_cast<ssize_t>(sizeof value));
  }
  ::close(event);
}

// Calls of onLogMode are recorded under g_logLock, which the test also takes before reading them.
std::mutex g_logLock;
std::vector<std::pair<uint32_t, std::string>> g_logCalls;
int onLogMode(LogModeInfo* info) {
  std::lock_guard<std::mutex> lock(g_logLock);
  g_logCalls.emplace_back(info->dwMode, info->szLogDirectory);
  return 0;
}

// While the named mode event is set, registering returns LOGMODE_ALREADY_ON and copies the log
// directory, which comes from the fake's GETLOGPATH reply. Resetting the event must make the
// locator set the STOPLOG event within 3 s. The callback sees mode 1 with the directory, then mode
// 2.
TEST_F(ApiTest, TheLogCallbackFollowsTheSharedLogMode) {
  ASSERT_EQ(m_locator.initialize(), 1);
  platform::NamedEvent mode;
  ASSERT_EQ(mode.create("Global\\MAREDO_LOGMODE", true, true), 0);
  char directory[64] = {};
  EXPECT_EQ(m_locator.diagRegisterLogCallback(onLogMode, directory, sizeof directory), VVCI_LOGMODE_ALREADY_ON);
  EXPECT_STREQ(directory, "/var/log/x");
  platform::NamedEvent stopped;
  ASSERT_EQ(stopped.create("Global\\MAREDO_LOGMODE_STOPLOG", false, false), 0);
  ASSERT_EQ(mode.reset(), 0);
  EXPECT_TRUE(stopped.wait(3000));
  // Registering a null callback returns SUCCESS; the recorded calls are checked after it.
  EXPECT_EQ(m_locator.diagRegisterLogCallback(nullptr, nullptr, 0), VVCI_SUCCESS);
  std::lock_guard<std::mutex> lock(g_logLock);
  ASSERT_EQ(g_logCalls.size(), 2u);
  EXPECT_EQ(g_logCalls[0].first, 1u);
  EXPECT_EQ(g_logCalls[0].second, "/var/log/x");
  EXPECT_EQ(g_logCalls[1].first, 2u);
}

// A 40-character host name is rejected like a null pointer, even before initialize. A 39-character
// name passes that check and fails only with NO_DOCKED_DEVICE. pairingHostName shortens a
// 39-character name to 31.
TEST_F(ApiTest, PairingRulesThatNeedNoVci) {
  // The web side of pairing is checked end to end against simulated VCIs.
  EXPECT_EQ(m_locator.basePairDevice(nullptr), VVCI_MISSING_POINTER);
  EXPECT_EQ(m_locator.basePairDevice(std::string(40, 'h').c_str()), VVCI_MISSING_POINTER);
  ASSERT_EQ(m_locator.initialize(), 1);
  m_service->setRecords({record("1001", "0030", "10.0.0.2")});
  EXPECT_EQ(m_locator.basePairDevice(std::string(39, 'h').c_str()), VVCI_NO_DOCKED_DEVICE);
  // Without pairing data IsPaired reports NOT_PAIRED_DATA. With pairing data whose serial 0004711
  // is not listed, it reports PAIRED_DEVICE_NOT_FOUND.
  EXPECT_EQ(m_locator.baseIsPaired(), VVCI_NOT_PAIRED_DATA);
  PairingData data{};
  setField(data.szSerialNumber, "0004711");
  ASSERT_TRUE(writePairingData(data));
  EXPECT_EQ(m_locator.baseIsPaired(), VVCI_PAIRED_DEVICE_NOT_FOUND);
  EXPECT_EQ(pairingHostName(std::string(39, 'h')).size(), 31u);
}

}  // namespace
}  // namespace kr7::locate
