// The command protocol of the simulated VCI: lock, refusal of another SID,
// life signs, the drop after the lock time, release, the other commands, and
// messages that TCP splits or joins.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/DeviceRecord.h"
#include "common/VciCommandMessage.h"
#include "tools/vcisim/CCommandServer.h"
#include "tools/vcisim/CSimLog.h"

using namespace kr7;
using namespace kr7::vcisim;
using namespace std::chrono_literals;

namespace {

// Kept short so the drop test waits only 300 + 200 ms. The server config and the logged
// "timeout=300ms" both use this value.
constexpr uint32_t kLockTimeMs = 300;

// Blocking TCP client for one connection to the command server on the loopback address.
class Client {
 public:
  explicit Client(unsigned port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is not asserted here; m_ok records it and tests check ok().
    m_ok = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A 3 s receive timeout makes read() return short instead of blocking forever when the server
    // stays silent.
    timeval tv{3, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Disables Nagle's delay, so each send() goes out at once, including the two halves of a split
    // message.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(m_fd); }
  bool ok() const { return m_ok; }
  // MSG_NOSIGNAL makes a send on a closed connection fail instead of raising SIGPIPE. The ASSERT
  // only returns from send(), not from the test.
  void send(const uint8_t* data, size_t size) { ASSERT_EQ(::send(m_fd, data, size, MSG_NOSIGNAL), ssize_t(size)); }
  void send(const VciCommandBytes& bytes) { send(bytes.data(), bytes.size()); }
  // Reads exactly n bytes; fewer when the peer closes or is silent.
  std::vector<uint8_t> read(size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(m_fd, out.data() + got, n - got, 0);
      // r == 0 is the peer closing; r < 0 includes the receive timeout. Both end the read with
      // what arrived.
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Always reads one fixed-size message. If decoding fails, the failure is recorded and a default
  // message is returned.
  VciCommandMessage answer() {
    VciCommandMessage m;
    const std::vector<uint8_t> bytes = read(kVciCommandSize);
    EXPECT_TRUE(decodeVciCommand(bytes.data(), bytes.size(), m));
    return m;
  }
  VciCommandMessage call(uint32_t command, std::string_view what, std::string_view sid, uint32_t parameter = 0) {
    send(encodeVciCommand(command, parameter, vciSessionText(what, sid)));
    return answer();
  }

 private:
  int m_fd = -1;
  bool m_ok = false;
};

uint32_t cmd(VciCommand c) { return static_cast<uint32_t>(c); }

class CommandServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which the tests read back through m_server.port().
  void SetUp() override {
    CommandServerConfig config;
    config.port = 0;
    config.lockTimeoutMs = kLockTimeMs;
    config.imageVersion = "3.5.8";
    std::string error;
    // Builds the DEVICE STATUS reply: the big-endian total length at offset 0, the code at offset
    // 4, and the record from offset 12.
    auto status = [](const std::string& own, bool locked) {
      DeviceRecord record = makeDeviceRecord();
      // At most size - 1 bytes are copied, so the last byte of szAddrIPV4 is never overwritten by
      // the address.
      std::memcpy(record.szAddrIPV4, own.data(), std::min(own.size(), sizeof record.szAddrIPV4 - 1));
      record.szStatus[0] = locked ? '1' : '0';
      std::vector<uint8_t> reply(12 + sizeof record);
      storeBe32(reply.data(), static_cast<uint32_t>(reply.size()));
      storeBe32(reply.data() + 4, 0x80000006u);
      std::memcpy(reply.data() + 12, &record, sizeof record);
      return reply;
    };
    ASSERT_TRUE(m_server.start(config, status, error)) << error;
  }
  VciCommandMessage lock(Client& c, const char* sid) {
    // The 2000 sent as parameter is not the lock time used. The log checked in the first test
    // shows the configured timeout=300ms.
    return c.call(cmd(VciCommand::LockRequest), kLockRequestText, sid, 2000);
  }

  CSimLog m_log;
  // m_log is declared first, so it is constructed before the server that is given it and destroyed
  // after it.
  CCommandServer m_server{m_log};
};

}  // namespace

TEST_F(CommandServerTest, GrantsOneSidAndRefusesAnother) {
  Client a(m_server.port()), b(m_server.port());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(lock(a, "0000ABCD").command, 0x80000000u);
  EXPECT_EQ(m_server.holder(), "0000ABCD");
  const VciCommandMessage refused = lock(b, "11112222");
  // Another SID gets the refusal code with kRefusedLocked as parameter, and the holder is
  // unchanged.
  EXPECT_EQ(refused.command, 0xC0000000u);
  EXPECT_EQ(refused.parameter, kRefusedLocked);
  EXPECT_TRUE(m_log.contains("cmd LOCK sid=0000ABCD timeout=300ms"));
  EXPECT_TRUE(m_log.contains("cmd LOCK refused sid=11112222 holder=0000ABCD"));
  // The holder may ask again (a new connection after a network hiccup).
  EXPECT_EQ(lock(b, "0000ABCD").command, 0x80000000u);
  // A life sign from a SID that does not hold the lock is refused.
  EXPECT_EQ(b.call(cmd(VciCommand::LockSign), kLockSignText, "11112222").command, 0xC0000002u);
}

TEST_F(CommandServerTest, LifeSignsKeepTheLockAndTheirLackDropsIt) {
  Client a(m_server.port());
  EXPECT_EQ(lock(a, "0000ABCD").command, 0x80000000u);
  // Six signs 100 ms apart cover 600 ms, twice the lock time, so only the signs keep the lock.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a.call(cmd(VciCommand::LockSign), kLockSignText, "0000ABCD").command, 0x80000002u);
  }
  EXPECT_TRUE(m_server.locked());
  EXPECT_TRUE(m_log.contains("cmd LIFESIGN sid=0000ABCD t="));
  // 500 ms without a sign exceeds the 300 ms lock time, so the lock is dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(kLockTimeMs + 200));
  EXPECT_FALSE(m_server.locked());
  EXPECT_TRUE(m_log.contains("cmd LOCK dropped sid=0000ABCD after="));
  Client b(m_server.port());
  EXPECT_EQ(lock(b, "11112222").command, 0x80000000u);
  // Once the lock is dropped and taken by another SID, the old holder's life sign is refused.
  EXPECT_EQ(a.call(cmd(VciCommand::LockSign), kLockSignText, "0000ABCD").command, 0xC0000002u);
}

TEST_F(CommandServerTest, ReleaseFreesTheVciAtOnce) {
  Client a(m_server.port()), b(m_server.port());
  EXPECT_EQ(lock(a, "0000ABCD").command, 0x80000000u);
  // A release from a non-holder is refused and the lock stays.
  EXPECT_EQ(b.call(cmd(VciCommand::LockRelease), kLockReleaseText, "11112222").command, 0xC0000001u);
  EXPECT_TRUE(m_server.locked());
  EXPECT_EQ(a.call(cmd(VciCommand::LockRelease), kLockReleaseText, "0000ABCD").command, 0x80000001u);
  EXPECT_FALSE(m_server.locked());
  EXPECT_TRUE(m_log.contains("cmd RELEASE sid=0000ABCD"));
  EXPECT_EQ(lock(b, "11112222").command, 0x80000000u);
}

TEST_F(CommandServerTest, AMessageCutInTwoWritesIsAnswered) {
  Client a(m_server.port());
  const VciCommandBytes bytes = encodeVciCommand(cmd(VciCommand::LockRequest), 0, "LOCK REQUEST;SID=0000ABCD");
  // The first 100 bytes arrive alone. The server must wait for the rest before answering.
  a.send(bytes.data(), 100);
  std::this_thread::sleep_for(50ms);
  a.send(bytes.data() + 100, bytes.size() - 100);
  EXPECT_EQ(a.answer().command, 0x80000000u);
  // Two messages in one write: two answers, in order.
  std::vector<uint8_t> two;
  const VciCommandBytes sign = encodeVciCommand(cmd(VciCommand::LockSign), 0, "LOCK SIGN;SID=0000ABCD");
  const VciCommandBytes mods = encodeVciCommand(cmd(VciCommand::RequestModules), 0, "REQUEST MODULES;SID=0000ABCD");
  two.insert(two.end(), sign.begin(), sign.end());
  two.insert(two.end(), mods.begin(), mods.end());
  a.send(two.data(), two.size());
  EXPECT_EQ(a.answer().command, 0x80000002u);
  const VciCommandMessage inventory = a.answer();
  EXPECT_EQ(inventory.command, 0x80000003u);
  // Both versions in the inventory text come from config.imageVersion.
  EXPECT_EQ(inventory.text(), "IMAGE=3.5.8&KR7DVCI-APP=3.5.8");
}

TEST_F(CommandServerTest, ClockWlanInfoAndStatus) {
  Client a(m_server.port());
  a.send(encodeVciClock(1700000000u));
  EXPECT_EQ(a.answer().command, 0x80000005u);
  EXPECT_TRUE(m_log.contains("cmd CLOCK t=1700000000"));
  const VciCommandMessage wlan = a.call(cmd(VciCommand::WlanInfo), kWlanInfoText, "0000ABCD");
  EXPECT_EQ(wlan.command, 0x80000004u);
  const auto values = vciWlanInfoValues(wlan);
  EXPECT_EQ(values[3], 20u);
  EXPECT_EQ(values[4], 60u);
  EXPECT_EQ(values[10], 70u);
  // Locks first so the status record reports '1' in szStatus.
  lock(a, "0000ABCD");
  a.send(encodeVciCommand(cmd(VciCommand::DeviceStatus), 0, "DEVICE STATUS;SID=5e1f3c1a-0000-4000-8000-000000000001"));
  // The status reply is longer than a command message: 12 header bytes plus the record, as built
  // in SetUp.
  const std::vector<uint8_t> reply = a.read(12 + kDeviceRecordSize);
  ASSERT_EQ(reply.size(), 12 + kDeviceRecordSize);
  EXPECT_EQ(loadBe32(reply.data() + 4), 0x80000006u);
  DeviceRecord record;
  std::memcpy(&record, reply.data() + 12, sizeof record);
  EXPECT_EQ(record.szStatus[0], '1');
  EXPECT_STREQ(record.szAddrIPV4, "127.0.0.1");
  // An unknown command number still gets an answer, with an error code, and the connection stays
  // open.
  EXPECT_EQ(a.call(77, "WHAT", "x").command, 0xC000004Du);
}

TEST_F(CommandServerTest, AWrongLengthClosesTheConnection) {
  Client a(m_server.port());
  VciCommandBytes bytes = encodeVciCommand(cmd(VciCommand::LockSign), 0, "LOCK SIGN;SID=1");
  // 174 replaces the correct length of 175 (checked in EncodeAndDecode). The server closes instead
  // of answering, so read() returns nothing.
  storeBe32(bytes.data(), 174);
  a.send(bytes);
  EXPECT_TRUE(a.read(kVciCommandSize).empty());
  EXPECT_TRUE(m_log.contains("cmd bad message length 174"));
}

TEST(VciCommandMessage, EncodeAndDecode) {
  const VciCommandBytes bytes = encodeVciCommand(0, 2000, vciSessionText(kLockRequestText, vciSidText(0xABCD)));
  EXPECT_EQ(loadBe32(bytes.data()), 175u);
  VciCommandMessage m;
  ASSERT_TRUE(decodeVciCommand(bytes.data(), bytes.size(), m));
  EXPECT_EQ(m.parameter, 2000u);
  EXPECT_EQ(m.text(), "LOCK REQUEST;SID=0000ABCD");
  std::string what, sid;
  ASSERT_TRUE(splitVciSessionText(m.text(), what, sid));
  EXPECT_EQ(what, "LOCK REQUEST");
  EXPECT_EQ(sid, "0000ABCD");
  // One byte short of a full message is not decoded.
  EXPECT_FALSE(decodeVciCommand(bytes.data(), 174, m));
  // A text of 81 or more characters keeps its terminating NUL.
  const VciCommandBytes longText = encodeVciCommand(3, 0, std::string(200, 'x'));
  ASSERT_TRUE(decodeVciCommand(longText.data(), longText.size(), m));
  EXPECT_EQ(m.text().size(), 80u);
  // The 200-character text is cut to 80, and bytes 93 to 174 stay zero, so nothing past the kept
  // text is written.
  for (size_t i = 93; i < 175; ++i) EXPECT_EQ(longText[i], 0) << i;
  // A clock message encoded with 42 decodes back to 42 seconds.
  EXPECT_EQ(vciClockSeconds([] {
              VciCommandMessage c;
              const VciCommandBytes b = encodeVciClock(42);
              decodeVciCommand(b.data(), b.size(), c);
              return c;
            }()),
            42u);
}
