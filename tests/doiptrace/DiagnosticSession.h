// One DoIP session through the library's own socket, for the trace tests:
// routing activation as tester 0x0E00, then each request to ECU 0x1001,
// waited for with its acknowledgement and its answer. Fails the calling test
// (gtest assertions) when a step does not come.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pduapi/doip/CDoIPSocket.h"

namespace kr7::test {

inline void diagnosticSession(std::uint16_t port, const std::vector<doip::Bytes>& requests, std::uint64_t timeoutUs) {
  CDoIPSocket s(0x0E00, 0, doip::IpAddress::v4(127, 0, 0, 1), 2, port);
  ASSERT_TRUE(s.CreateSocket());
  ASSERT_TRUE(s.Connect(2000));
  ASSERT_TRUE(s.startReceiving());
  ASSERT_EQ(s.routingActivation(timeoutUs, 0), 0u);
  std::mutex m;
  std::condition_variable cv;
  int answers = 0, acks = 0;
  s.registerDoIPChannelRxIndicationCB({0x0E00, 0x1001}, &m, [&](const RxMessagePtr&) {
    std::lock_guard lock(m);
    ++answers;
    cv.notify_all();
  });
  auto done = [&](void*, const RxMessagePtr& ack) {
    std::lock_guard lock(m);
    if (ack) ++acks;
    cv.notify_all();
  };
  int expected = 0;
  for (const doip::Bytes& req : requests) {
    ASSERT_EQ(s.sendDiagnosticMessage(std::make_shared<CDiagnosticTxMsg>(0x0E00, 0x1001, req), timeoutUs, done, &m), 0);
    ++expected;
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(3), [&] { return answers == expected && acks == expected; }));
  }
  s.disconnect();
}

}  // namespace kr7::test
