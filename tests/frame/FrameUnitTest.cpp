// Pieces of the frame on their own: the API lock prefers writers, the hCoP
// pool, and the ICMP echo with its reply check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include "pduapi/core/CApiLock.h"
#include "pduapi/core/CCopIdPool.h"
#include "platform/IcmpEcho.h"
#include "tests/frame/FrameTestSupport.h"

using namespace kr7;

namespace {

TEST(ApiLock, AWaitingWriterBlocksNewReaders) {
  CApiLock lock;
  lock.lock_shared();  // a running API call
  std::atomic<bool> writerIn{false}, readerIn{false};
  std::thread writer([&] {
    lock.lock();
    writerIn = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(readerIn.load());
    lock.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the writer queue up
  std::thread reader([&] {
    lock.lock_shared();
    readerIn = true;
    EXPECT_TRUE(writerIn.load());  // the writer went first
    lock.unlock_shared();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writerIn.load());
  EXPECT_FALSE(readerIn.load());
  lock.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_TRUE(readerIn.load());
}

TEST(CopIdPool, NumbersStartAtZeroAndSkipThoseInUse) {
  CCopIdPool::reset();
  auto pool = CCopIdPool::instance();
  EXPECT_EQ(pool->allocate(), 0u);
  EXPECT_EQ(pool->allocate(), 1u);
  EXPECT_EQ(pool->allocate(), 2u);
  pool->release(1);
  EXPECT_EQ(pool->allocate(), 3u);  // rising, not reusing at once
  EXPECT_EQ(pool->inUse(), 3u);
  CCopIdPool::reset();
  EXPECT_EQ(CCopIdPool::instance()->allocate(), 0u);
  EXPECT_NE(CCopIdPool::instance(), pool);
  CCopIdPool::reset();
}

TEST(IcmpEcho, ReplyCheckReadsOnlyWhatIsThere) {
  using platform::isIcmpEchoReply;
  // IPv4 header (20 bytes) + echo reply id 0x1234 seq 7.
  uint8_t v4[28] = {0x45};
  v4[20] = 0;
  v4[24] = 0x12;
  v4[25] = 0x34;
  v4[27] = 7;
  EXPECT_TRUE(isIcmpEchoReply(v4, sizeof v4, false, true, 0x1234, 7, true));
  EXPECT_FALSE(isIcmpEchoReply(v4, sizeof v4, false, true, 0x1235, 7, true));
  EXPECT_TRUE(isIcmpEchoReply(v4, sizeof v4, false, true, 0x1235, 7, false));
  EXPECT_FALSE(isIcmpEchoReply(v4, sizeof v4, false, true, 0x1234, 8, true));
  EXPECT_FALSE(isIcmpEchoReply(v4, 27, false, true, 0x1234, 7, true));  // truncated
  EXPECT_FALSE(isIcmpEchoReply(v4, 10, false, true, 0x1234, 7, true));
  EXPECT_FALSE(isIcmpEchoReply(nullptr, 0, false, true, 0, 0, false));
  uint8_t shortIhl[28] = {0x44};
  EXPECT_FALSE(isIcmpEchoReply(shortIhl, sizeof shortIhl, false, true, 0, 0, false));
  uint8_t longIhl[28] = {0x4F};
  EXPECT_FALSE(isIcmpEchoReply(longIhl, sizeof longIhl, false, true, 0, 0, false));
  // ICMPv6 echo reply without an IP header.
  uint8_t v6[8] = {129, 0, 0, 0, 0x12, 0x34, 0, 7};
  EXPECT_TRUE(isIcmpEchoReply(v6, sizeof v6, true, false, 0x1234, 7, true));
  EXPECT_FALSE(isIcmpEchoReply(v6, sizeof v6, false, false, 0x1234, 7, true));  // type 129 is not a v4 reply
  v6[0] = 128;                                                                  // a request
  EXPECT_FALSE(isIcmpEchoReply(v6, sizeof v6, true, false, 0x1234, 7, true));
}

TEST(IcmpEcho, LoopbackAnswers) {
  const auto s = platform::icmpEcho("127.0.0.1", 1000);
  if (s.result == platform::IcmpEchoResult::NoSocket) GTEST_SKIP() << "no ICMP socket (needs root or ping_group_range)";
  EXPECT_EQ(s.result, platform::IcmpEchoResult::Reply);
  // An empty name resolves to nothing, without asking any name server.
  EXPECT_EQ(platform::icmpEcho("", 1000).result, platform::IcmpEchoResult::Unresolved);
  const auto v6 = platform::icmpEcho("::1", 1000);
  if (v6.result != platform::IcmpEchoResult::NoSocket && v6.result != platform::IcmpEchoResult::SendFailed) {
    EXPECT_EQ(v6.result, platform::IcmpEchoResult::Reply);
  }
}

}  // namespace
