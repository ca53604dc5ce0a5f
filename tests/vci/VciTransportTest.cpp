// The q7nCommLib channel over loopback against a plain socket peer, and the
// stream framer on its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "pduapi/vci/CCommLibChannel.h"
#include "pduapi/vci/CVciFrameReader.h"

namespace kr7 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Frames a payload as a 4-byte big-endian length followed by the payload. For example, 6 bytes
// give 00 00 00 06 plus the payload, 10 bytes in all.
Bytes frame(const Bytes& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes f = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// A plain TCP peer on 127.0.0.1 with an ephemeral port.
class Peer {
 public:
  // Binding to port 0 lets the kernel choose an ephemeral port, which getsockname reads back.
  Peer() {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(m_listen, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
  }
  ~Peer() {
    if (m_conn >= 0) ::close(m_conn);
    ::close(m_listen);
  }
  unsigned port() const { return m_port; }
  // Waits up to 5 s for a pending connection; false on timeout.
  bool accept() {
    pollfd p{m_listen, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    m_conn = ::accept(m_listen, nullptr, nullptr);
    return m_conn >= 0;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE.
  void write(const Bytes& b) { ASSERT_EQ(::send(m_conn, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Reads exactly n bytes within 5 s.
  Bytes read(std::size_t n) {
    Bytes b(n);
    std::size_t got = 0;
    while (got < n) {
      pollfd p{m_conn, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      const ssize_t r = ::recv(m_conn, b.data() + got, n - got, 0);
      // Stops on end of stream or error; the result is shrunk to what arrived, so a short read
      // compares unequal.
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    b.resize(got);
    return b;
  }
  // True when the peer sees end of stream (or a reset) within 5 s.
  bool seesEnd() {
    pollfd p{m_conn, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char c;
    return ::recv(m_conn, &c, 1, 0) <= 0;
  }
  void reset() {
    // SO_LINGER on with a zero timeout makes close() send a reset instead of a normal end of
    // stream.
    const linger l{1, 0};
    ::setsockopt(m_conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(m_conn);
    m_conn = -1;
  }
  void closeConn() {
    ::close(m_conn);
    m_conn = -1;
  }

 private:
  int m_listen = -1;
  int m_conn = -1;
  unsigned m_port = 0;
};

class VciTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Restores the default action so a SIGPIPE would end the program, which
    // PeerResetGivesNoSigpipe relies on.
    std::signal(SIGPIPE, SIG_DFL);  // a send without MSG_NOSIGNAL would end the test program
    // The connect completes against the listen backlog, so accepting afterwards works.
    ASSERT_EQ(m_channel.open("127.0.0.1", m_peer.port()), 0);
    ASSERT_TRUE(m_peer.accept());
  }
  Peer m_peer;
  CCommLibChannel m_channel;
};

TEST_F(VciTransport, SendWritesLengthThenPayload) {
  const Bytes payload = {0x02, 0x00, 0x07, 0x22, 0xF1, 0x90};
  ASSERT_EQ(m_channel.send(payload.size(), payload.data()), 0);
  EXPECT_EQ(m_peer.read(10), frame(payload));
}

TEST_F(VciTransport, PayloadLargerThanStagingBufferIsOneFrame) {
  // A payload of three staging buffers plus 17 bytes must leave as one frame with one header, and
  // the 1-byte frame after it stays intact.
  Bytes payload(3 * CCommLibChannel::kStagingSize + 17);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(m_channel.send(payload.size(), payload.data()), 0);
  ASSERT_EQ(m_channel.send(1, payload.data()), 0);
  EXPECT_EQ(m_peer.read(payload.size() + 4), frame(payload));
  EXPECT_EQ(m_peer.read(5), frame(Bytes{payload[0]}));
}

TEST_F(VciTransport, FramesAcrossSegmentSplits) {
  const Bytes a = {0x04, 0, 7, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0};
  const Bytes b = {0x0A, 0, 7};
  Bytes stream = frame(a);
  const Bytes fb = frame(b);
  stream.insert(stream.end(), fb.begin(), fb.end());
  // Byte by byte from another thread: the channel keeps what it has and
  // completes the frame from later segments.
  std::thread writer([&] {
    for (const std::uint8_t byte : stream) {
      m_peer.write(Bytes{byte});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Bytes got;
  int results = 0;
  // Up to 50 waits; results of 0 are header waits with no complete frame, during which partial
  // bytes are kept.
  for (int i = 0; i < 50 && results < 2; ++i) {
    const int r = m_channel.receive(CCommLibChannel::kModeWait, got);
    ASSERT_GE(r, 0);
    if (r > 0) {
      EXPECT_EQ(got, results == 0 ? a : b);
      ++results;
    }
  }
  writer.join();
  EXPECT_EQ(results, 2);
}

TEST_F(VciTransport, SeveralFramesInOneSegment) {
  const Bytes payloads[] = {{0x0A, 0, 1}, {0x04, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, {0x0A, 0, 3}};
  Bytes stream;
  for (const auto& p : payloads) {
    const Bytes f = frame(p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  m_peer.write(stream);
  Bytes got;
  for (const auto& p : payloads) {
    ASSERT_EQ(m_channel.receive(CCommLibChannel::kModeWait, got), static_cast<int>(p.size()));
    EXPECT_EQ(got, p);
  }
  // Once all three frames are taken, a poll returns 0 at once.
  EXPECT_EQ(m_channel.receive(CCommLibChannel::kModePoll, got), 0);
}

TEST_F(VciTransport, ZeroLengthFrameReadsAsNothing) {
  // An empty frame reads as 0, the same as no frame, and neither drops the connection nor swallows
  // the frame after it.
  m_peer.write(frame({}));
  m_peer.write(frame({0x0A, 0, 9}));
  Bytes got;
  EXPECT_EQ(m_channel.receive(CCommLibChannel::kModeWait, got), 0);
  EXPECT_EQ(m_channel.receive(CCommLibChannel::kModeWait, got), 3);
  EXPECT_TRUE(m_channel.isConnected());
}

TEST_F(VciTransport, ReceiveModes) {
  Bytes got;
  EXPECT_EQ(m_channel.receive(CCommLibChannel::kModePoll, got), 0);
  EXPECT_EQ(m_channel.receive(CCommLibChannel::kModeWait, got), 0);  // after the header wait
  // Header bytes that arrived before a wait ran out are kept for the next call.
  m_peer.write(Bytes{0, 0});
  EXPECT_EQ(m_channel.receive(CCommLibChannel::kModeWait, got), 0);
  m_peer.write(Bytes{0, 3, 0x0B, 0, 1});
  EXPECT_EQ(m_channel.receive(CCommLibChannel::kModeWait, got), 3);
  EXPECT_EQ(got, (Bytes{0x0B, 0, 1}));
}

TEST_F(VciTransport, OversizedLengthEndsTheConnection) {
  // FF FF FF F0 is above the maximum frame length. The channel reports kRecvError, disconnects,
  // reserves nothing, and afterwards reports kRecvClosed.
  m_peer.write(Bytes{0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3});
  Bytes got;
  EXPECT_EQ(m_channel.receive(CCommLibChannel::kModeWait, got), CCommLibChannel::kRecvError);
  EXPECT_FALSE(m_channel.isConnected());
  EXPECT_LT(got.capacity(), 1024u);  // nothing was reserved for the announced length
  EXPECT_TRUE(m_peer.seesEnd());
  EXPECT_EQ(m_channel.receive(CCommLibChannel::kModeWait, got), CCommLibChannel::kRecvClosed);
}

TEST_F(VciTransport, LargestLengthIsAccepted) {
  Bytes payload(kVciMaxFrameLength, 0x5A);
  // The write runs on its own thread because a frame of the maximum length can fill the socket
  // buffers, and a blocking send then waits until receive drains them.
  std::thread writer([&] { m_peer.write(frame(payload)); });
  Bytes got;
  EXPECT_EQ(m_channel.receive(CCommLibChannel::kModeWait, got), static_cast<int>(kVciMaxFrameLength));
  writer.join();
  EXPECT_EQ(got, payload);
}

TEST_F(VciTransport, PeerCloseBetweenFrames) {
  m_peer.write(frame({0x0A, 0, 1}));
  m_peer.closeConn();
  Bytes got;
  // The frame sent before the close is still delivered; only the next receive reports kRecvClosed.
  EXPECT_EQ(m_channel.receive(CCommLibChannel::kModeWait, got), 3);
  EXPECT_EQ(m_channel.receive(CCommLibChannel::kModeWait, got), CCommLibChannel::kRecvClosed);
  EXPECT_FALSE(m_channel.isConnected());
  const Bytes b = {1, 2, 3};
  EXPECT_NE(m_channel.send(b.size(), b.data()), 0);  // closed: fails without touching a socket
}

TEST_F(VciTransport, PeerResetGivesNoSigpipe) {
  m_peer.reset();
  const Bytes b(2000, 0x11);
  // Sending into a reset connection fails sooner or later but never raises SIGPIPE.
  int failures = 0;
  // Early sends can succeed before the reset is noticed. The loop stops at the first failure, and
  // exactly one is expected within 50 sends of 2000 bytes.
  for (int i = 0; i < 50 && failures == 0; ++i) {
    if (m_channel.send(b.size(), b.data()) != 0) ++failures;
  }
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(m_channel.isConnected());
  Bytes got;
  EXPECT_EQ(m_channel.receive(CCommLibChannel::kModeWait, got), CCommLibChannel::kRecvClosed);
}

TEST_F(VciTransport, PeerResetWhileReceiving) {
  m_peer.reset();
  Bytes got;
  EXPECT_EQ(m_channel.receive(CCommLibChannel::kModeWait, got), CCommLibChannel::kRecvClosed);
  EXPECT_FALSE(m_channel.isConnected());
}

TEST_F(VciTransport, CloseWakesAWaitingReceiver) {
  std::atomic<int> result{1};
  std::thread reader([&] {
    Bytes got;
    int r = 0;
    // Waits frame after frame until the channel closes under it.
    for (int i = 0; i < 100 && (r = m_channel.receive(CCommLibChannel::kModeWait, got)) == 0; ++i) {
    }
    result = r;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // close() from this thread must end the reader's wait with a negative result and end the peer's
  // stream.
  m_channel.close();
  reader.join();
  EXPECT_LT(result.load(), 0);
  EXPECT_TRUE(m_peer.seesEnd());
}

TEST_F(VciTransport, ReopenAfterClose) {
  m_channel.close();
  EXPECT_TRUE(m_peer.seesEnd());
  ASSERT_EQ(m_channel.open("127.0.0.1", m_peer.port()), 0);
  ASSERT_TRUE(m_peer.accept());
  const Bytes b = {0x0B, 0, 1};
  ASSERT_EQ(m_channel.send(b.size(), b.data()), 0);
  EXPECT_EQ(m_peer.read(7), frame(b));
  // Keep-alive settings apply to the reopened connection and return 0.
  EXPECT_EQ(m_channel.setKeepAlive(true, 5, 5), 0);
}

TEST(VciTransportOpen, RefusedConnectionFails) {
  int port = 0;
  {
    // Destroying the Peer closes its listening socket, so a connect to the port is refused.
    Peer p;  // bound, then closed: nobody listens on the port afterwards
    port = static_cast<int>(p.port());
  }
  CCommLibChannel channel;
  EXPECT_EQ(channel.open("127.0.0.1", static_cast<unsigned>(port)), -1);
  EXPECT_FALSE(channel.isConnected());
  const Bytes b = {1};
  EXPECT_NE(channel.send(b.size(), b.data()), 0);
  Bytes got;
  EXPECT_EQ(channel.receive(CCommLibChannel::kModePoll, got), CCommLibChannel::kRecvClosed);
}

// The framer alone: every split of a stream of frames gives the same frames.
TEST(VciFrameReader, EverySplitGivesTheSameFrames) {
  // The payloads include an empty one and one of 300 bytes, whose length needs two bytes (01 2C).
  // The whole stream is 16 header bytes plus 304 payload bytes, 320 in all.
  const Bytes payloads[] = {{1, 2, 3}, {}, {9}, Bytes(300, 0x42)};
  Bytes stream;
  for (const auto& p : payloads) {
    const Bytes f = frame(p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Chunk sizes run 1 to 20, then 57, 94 and so on up to 316.
  for (std::size_t chunk = 1; chunk <= stream.size(); chunk += (chunk < 20 ? 1 : 37)) {
    CVciFrameReader reader;
    std::vector<Bytes> got;
    for (std::size_t off = 0; off < stream.size(); off += chunk) {
      std::span<const std::uint8_t> in(stream.data() + off, std::min(chunk, stream.size() - off));
      while (!in.empty()) {
        std::size_t used = 0;
        // `used` says how much of the chunk was taken, so the inner loop feeds the rest and gets
        // every frame in a chunk that holds several.
        const auto r = reader.consume(in, used);
        in = in.subspan(used);
        ASSERT_NE(r, CVciFrameReader::Result::TooLarge);
        if (r == CVciFrameReader::Result::Frame) {
          Bytes p;
          reader.take(p);
          got.push_back(p);
        }
      }
    }
    ASSERT_EQ(got.size(), std::size(payloads)) << "chunk " << chunk;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], payloads[i]);
    // After the last frame, the reader is between frames.
    EXPECT_FALSE(reader.inFrame());
  }
}

TEST(VciFrameReader, LengthAboveTheMaximumFailsAndStaysFailed) {
  // With a maximum of 100, a 100-byte payload is accepted. A length of 101 is refused after only
  // the 4 length bytes are used, and the reader stays failed until reset().
  CVciFrameReader reader(100);
  const Bytes ok = frame(Bytes(100, 1));
  std::size_t used = 0;
  EXPECT_EQ(reader.consume(ok, used), CVciFrameReader::Result::Frame);
  Bytes p;
  reader.take(p);
  const Bytes big = {0, 0, 0, 101, 1, 2};
  EXPECT_EQ(reader.consume(big, used), CVciFrameReader::Result::TooLarge);
  EXPECT_EQ(used, 4u);
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(reader.consume(ok, used), CVciFrameReader::Result::TooLarge);
  reader.reset();
  EXPECT_EQ(reader.consume(ok, used), CVciFrameReader::Result::Frame);
}

}  // namespace
}  // namespace kr7
