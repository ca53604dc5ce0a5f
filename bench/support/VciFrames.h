#pragma once
// VCI frames on a plain socket for the VCI benchmarks' raw clients and peers
// (a 4-byte big-endian length, then the encoded message), and the raw TCP
// ping-pong floor both VCI benchmarks measure against.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/RoundTrip.h"
#include "pduapi/vci/VciMessage.h"

namespace kr7::bench {

inline vci::Bytes framed(const vci::VciMessage& m) {
  vci::Bytes payload;
  encodeMessage(m, payload);
  const auto n = static_cast<std::uint32_t>(payload.size());
  vci::Bytes f(4 + payload.size());
  f[0] = static_cast<std::uint8_t>(n >> 24);
  f[1] = static_cast<std::uint8_t>(n >> 16);
  f[2] = static_cast<std::uint8_t>(n >> 8);
  f[3] = static_cast<std::uint8_t>(n);
  std::copy(payload.begin(), payload.end(), f.begin() + 4);
  return f;
}

// The client's read: polls with a yield, as the API benchmarks' application does.
inline bool readFrame(StreamReader& in, vci::Bytes& payload) {
  std::uint8_t h[4];
  if (!in.readExact(h, 4)) return false;
  payload.resize((std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3]);
  return in.readExact(payload.data(), payload.size());
}

// The peer's read: blocks.
inline bool readFrameBlocking(int fd, vci::Bytes& payload) {
  std::uint8_t h[4];
  if (!readExactBlocking(fd, h, 4)) return false;
  payload.resize((std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3]);
  return readExactBlocking(fd, payload.data(), payload.size());
}

// A plain socket peer answers each request frame with prebuilt VCI_CMD_RESP
// and VCI_CMD_ERR frames (one write): the bare loopback floor, reported as
// "RawTcpPingPong".
inline void runRawTcpPingPong(benchmark::State& state, const vci::Bytes& request) {
  using Clock = std::chrono::steady_clock;
  const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::listen(listenFd, 1);
  socklen_t len = sizeof a;
  (void)::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);

  vci::VciResponse resp;
  resp.hCll = 1;
  resp.hCoP = 1;
  resp.data = {0x62, 0xF1, 0x90, 'W', 'K', 'R', '7', 'D', 'V', 'C', 'I', 'S', 'I', 'M', '0', '0', '0', '0', '0', '1'};
  vci::Bytes answer = framed(resp);
  const vci::Bytes ack = framed(vci::VciErr{1, 1, 0, 0});
  answer.insert(answer.end(), ack.begin(), ack.end());
  std::thread peer([&] {
    const int fd = ::accept(listenFd, nullptr, nullptr);
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    vci::Bytes req;
    while (readFrameBlocking(fd, req))
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    ::close(fd);
  });

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<double> us;
  vci::Bytes got;
  StreamReader in(fd);
  for (int i = 0; i < kWarmUpRoundTrips; ++i) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (!readFrame(in, got) || !readFrame(in, got)) break;
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (!readFrame(in, got) || !readFrame(in, got)) {
      state.SkipWithError("peer gone");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  peer.join();
  ::close(listenFd);
  reportRoundTrips(state, "RawTcpPingPong", us);
}

}  // namespace kr7::bench
