// Mailslots, named events and the event log of the platform layer.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/DebugWriter.h"
#include "platform/EventLog.h"
#include "platform/Mailslot.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "tests/support/TempRoot.h"

namespace kr7::platform {
namespace {

TEST(Mailslot, NamesMapToLowerCaseSocketsAndBadNamesAreRefused) {
  test::TempRoot root;
  // The mailslot prefix is dropped and the rest is lower-cased, so KR7DVCI_Out becomes the file
  // kr7dvci_out under mailslotDir().
  EXPECT_EQ(mailslotPath("\\\\.\\mailslot\\KR7DVCI_Out"), mailslotDir() / "kr7dvci_out");
  // The prefix matches in any case, and a backslash inside the remaining name becomes an
  // underscore, so a\b maps to a_b.
  EXPECT_EQ(mailslotPath("\\\\.\\MAILSLOT\\a\\b"), mailslotDir() / "a_b");
  // Each of these must give an empty path: an empty string, the prefix with no name, a server
  // other than "." ("*" and "srv"), a ".." component, a forward slash, a leading dot and a newline
  // inside the name.
  for (const char* bad :
       {"", "\\\\.\\mailslot\\", "\\\\*\\mailslot\\x", "\\\\srv\\mailslot\\x", "\\\\.\\mailslot\\../x",
        "\\\\.\\mailslot\\a/b", "\\\\.\\mailslot\\.hidden", "\\\\.\\mailslot\\a\nb"}) {
    // Streaming the name into the failure message shows which bad name was accepted.
    EXPECT_TRUE(mailslotPath(bad).empty()) << bad;
  }
}

TEST(Mailslot, MessagesArriveWholeAndInOrder) {
  test::TempRoot root;
  MailslotServer server;
  // With the third argument true, the socket file must end up with mode 0666. With a maximum of 0,
  // the 100000-byte message below is still accepted.
  ASSERT_EQ(server.create("\\\\.\\mailslot\\Test_Slot", 0, true), 0);
  struct stat st {};
  // stat on server.path() proves that create leaves a real file at the mapped path.
  ASSERT_EQ(::stat(server.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  MailslotClient client;
  // The client uses a different case than the server, which works only because both names are
  // lower-cased to the same file.
  ASSERT_EQ(client.open("\\\\.\\mailslot\\test_slot"), 0);
  // The 100000-byte payload checks that a large message comes out of one read whole and not in
  // pieces.
  const std::vector<uint8_t> big(100000, 0x5A);
  ASSERT_EQ(client.write("one", 3), 0);
  ASSERT_EQ(client.write(big.data(), big.size()), 0);
  std::vector<uint8_t> message;
  ASSERT_EQ(server.read(message, 1000), 0);
  EXPECT_EQ(std::string(message.begin(), message.end()), "one");
  size_t next = 0;
  // nextMessageSize reports the size of the queued message without taking it, so the following
  // read still returns the large message.
  ASSERT_EQ(server.nextMessageSize(next, 1000), 0);
  EXPECT_EQ(next, big.size());
  ASSERT_EQ(server.read(message, 1000), 0);
  EXPECT_EQ(message, big);
  // With the queue empty, read waits its 20 and then returns ETIMEDOUT instead of blocking.
  EXPECT_EQ(server.read(message, 20), ETIMEDOUT);
}

TEST(Mailslot, SenderRefusesMessagesAboveTheSlotMaximum) {
  test::TempRoot root;
  MailslotServer server;
  // The second argument is the slot's maximum message size, here 64 bytes.
  ASSERT_EQ(server.create("small", 64, false), 0);
  MailslotClient client;
  ASSERT_EQ(client.open("small"), 0);
  const std::vector<uint8_t> tooBig(65, 1);
  // The client refuses the 65-byte message itself with EMSGSIZE. A message of exactly 64 bytes
  // passes, so the limit is inclusive.
  EXPECT_EQ(client.write(tooBig.data(), tooBig.size()), EMSGSIZE);
  EXPECT_EQ(client.write(tooBig.data(), 64), 0);
}

TEST(Mailslot, ReaderReplacesAStaleSocketButNotALiveOne) {
  test::TempRoot root;
  {
    MailslotServer first;
    ASSERT_EQ(first.create("slot", 0, true), 0);
    MailslotServer second;
    // While first still owns the live socket, a second reader on the same name gets EADDRINUSE.
    EXPECT_EQ(second.create("slot", 0, true), EADDRINUSE);
  }
  // A reader that died leaves its socket file behind.
  const std::filesystem::path path = mailslotPath("slot");
  {
    // This binds a datagram socket to the slot path and closes it without unlinking. The file
    // stays behind with no process reading it.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path has a fixed size. Requiring size < sizeof leaves room for the terminator that
    // strcpy writes.
    ASSERT_LT(path.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  // The file exists but nobody reads it, so sending fails with ECONNREFUSED and not ENOENT.
  EXPECT_EQ(MailslotClient::send("slot", "x", 1), ECONNREFUSED);
  MailslotServer again;
  // Unlike the live case above, create succeeds over the stale file, and the send that follows is
  // delivered.
  EXPECT_EQ(again.create("slot", 0, true), 0);
  EXPECT_EQ(MailslotClient::send("slot", "x", 1), 0);
  // A name with no file at all gives ENOENT.
  EXPECT_EQ(MailslotClient::send("absent", "x", 1), ENOENT);
}

TEST(NamedEvent, SetResetAndWaitAcrossHandles) {
  test::TempRoot root;
  NamedEvent creator;
  // existed starts true, so reading false afterwards proves create wrote it.
  bool existed = true;
  // The second argument selects manual reset and the third the initial state, so the event starts
  // clear and stays set once set.
  ASSERT_EQ(creator.create("Global\\TEST_EVENT", true, false, &existed), 0);
  EXPECT_FALSE(existed);
  NamedEvent other;
  ASSERT_EQ(other.open("TEST_EVENT"), 0);  // "Global\" names the same event
  EXPECT_FALSE(other.isSet());
  // wait returns false once its 20 runs out on a clear event.
  EXPECT_FALSE(other.wait(20));
  // Setting through the creating handle is seen through the handle opened by name.
  ASSERT_EQ(creator.set(), 0);
  EXPECT_TRUE(other.isSet());
  EXPECT_TRUE(other.wait(0));
  EXPECT_TRUE(other.wait(0));  // manual reset: stays set
  // reset clears the event for every handle, so the next wait times out again.
  ASSERT_EQ(creator.reset(), 0);
  EXPECT_FALSE(other.wait(10));
  NamedEvent absent;
  // Opening an unknown name fails with ENOENT, and exists agrees.
  EXPECT_EQ(absent.open("NOT_THERE"), ENOENT);
  EXPECT_FALSE(NamedEvent::exists("NOT_THERE"));
}

TEST(NamedEvent, PulseWakesAWaitingThreadAndLeavesTheEventClear) {
  test::TempRoot root;
  NamedEvent event;
  ASSERT_EQ(event.create("PULSED", true, false), 0);
  std::atomic<bool> woke{false};
  std::atomic<bool> waiting{false};
  // The waiter opens its own handle by name, so the pulse reaches it through the shared named
  // event and not through the same object.
  std::thread waiter([&] {
    NamedEvent mine;
    ASSERT_EQ(mine.open("PULSED"), 0);
    waiting = true;
    woke = mine.wait(10000);
  });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Pulse until the waiter has registered and woken (it registers after `waiting`).
  for (int i = 0; i < 500 && !woke; ++i) {
    // Each pulse wakes whoever is waiting at that moment and leaves the event clear. Up to 500
    // pulses 5 ms apart stay well inside the waiter's 10000 timeout.
    event.pulse();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joining before the checks makes sure woke holds the waiter's final result.
  waiter.join();
  EXPECT_TRUE(woke);
  // Although the event is manual reset, a pulse never leaves it set.
  EXPECT_FALSE(event.isSet());
}

TEST(NamedEvent, AutoResetLetsOneWaiterThrough) {
  test::TempRoot root;
  NamedEvent event;
  // Auto reset with initial state set: the first wait consumes the signal and the second finds the
  // event clear at once.
  ASSERT_EQ(event.create("AUTO", false, true), 0);
  EXPECT_TRUE(event.wait(0));
  EXPECT_FALSE(event.wait(0));
  event.set();
  // After set, one waiter gets through and the event clears itself again.
  EXPECT_TRUE(event.wait(100));
  EXPECT_FALSE(event.isSet());
}

TEST(EventLog, EntriesCarrySourceIdTypeAndText) {
  test::TempRoot root;
  const std::string file = (root.path() / "events.log").string();
  ::setenv("KR7DVCI_EVENT_LOG", file.c_str(), 1);
  EventLog log;
  // Reporting before a source is registered fails, and the text must never reach the file, as the
  // last check confirms.
  EXPECT_FALSE(log.report(EventType::Information, 0, 1000, "unregistered"));
  ASSERT_TRUE(log.registerSource("CAST REQUEST"));
  EXPECT_TRUE(log.report(EventType::Information, 0, 1000, "Multicast request sent"));
  // The escape byte is expected in the file as '?', so control characters cannot pass into the
  // log.
  EXPECT_TRUE(log.report(EventType::Warning, 0, 1000, "line\x1b[31m"));
  // reportEvent names its source in the call and needs no EventLog object. Its entry shows 0 where
  // report shows its second argument.
  EXPECT_TRUE(reportEvent("KR7DVCI", EventType::Error, 1000, "ResponseList Start() failed"));
  ::unsetenv("KR7DVCI_EVENT_LOG");
  // The file is read only after every report has returned.
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  // Each entry starts with its source followed by '[', then the type in lower case, the second
  // report argument, the id in brackets and the text.
  EXPECT_NE(text.find("CAST REQUEST["), std::string::npos);
  EXPECT_NE(text.find("information 0 [1000] Multicast request sent"), std::string::npos);
  EXPECT_NE(text.find("warning 0 [1000] line?[31m"), std::string::npos);
  EXPECT_NE(text.find("KR7DVCI["), std::string::npos);
  EXPECT_NE(text.find("error 0 [1000] ResponseList Start() failed"), std::string::npos);
  EXPECT_EQ(text.find("unregistered"), std::string::npos);
}

TEST(DebugWriter, EveryLineGetsThePrefixAndAFinalNewline) {
  // format puts the prefix on every line and makes sure the output ends with one newline.
  EXPECT_EQ(DebugWriter::format("KR7DVCIApp: ", "one"), "KR7DVCIApp: one\n");
  // A trailing newline ends the last line and does not add an empty prefixed line.
  EXPECT_EQ(DebugWriter::format("KR7DVCIApp: ", "one\ntwo\n"), "KR7DVCIApp: one\nKR7DVCIApp: two\n");
  // An empty line in the middle still gets its own prefix.
  EXPECT_EQ(DebugWriter::format("P: ", "a\n\nb"), "P: a\nP: \nP: b\n");

  test::TempRoot root;
  const std::string file = (root.path() / "debug.log").string();
  std::filesystem::create_directories(root.path());
  ::setenv("KR7DVCI_DEBUG_OUTPUT", file.c_str(), 1);
  // The writer starts disabled, so "hidden" must not reach the file.
  DebugWriter writer("KR7DVCIApp: ", false);
  writer.write("hidden");
  writer.setEnabled(true);
  // writef formats printf-style: %lu with 30ul gives "30".
  writer.writef("TTL --> %lus", 30ul);
  // writeRaw is static and writes its text unchanged, without the prefix.
  DebugWriter::writeRaw("KR7DVCI_APPL CMD_GETLOGPATH\n");
  ::unsetenv("KR7DVCI_DEBUG_OUTPUT");
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  // The exact comparison proves that nothing was written while the writer was disabled.
  EXPECT_EQ(s.str(), "KR7DVCIApp: TTL --> 30s\nKR7DVCI_APPL CMD_GETLOGPATH\n");
}

}  // namespace
}  // namespace kr7::platform
