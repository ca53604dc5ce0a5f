// Feeds arbitrary bytes to the echo reply check in all four socket shapes.
#include <cstddef>
#include <cstdint>

#include "platform/IcmpEcho.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using kr7::platform::isIcmpEchoReply;
  (void)isIcmpEchoReply(data, size, false, true, 0x1234, 7, true);
  (void)isIcmpEchoReply(data, size, false, false, 0x1234, 7, false);
  (void)isIcmpEchoReply(data, size, true, false, 0x1234, 7, true);
  (void)isIcmpEchoReply(data, size, true, true, 0x1234, 7, false);
  return 0;
}
