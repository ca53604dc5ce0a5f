/*
 * Finds where the secret part of a UDS message begins and writes message bytes as hex, masking
 * every byte from that point on. formatUdsBytes chains udsSecretOffset into formatLogBytes, and
 * maskedText stands in for whole text values.
 */
#include "pduapi/core/LogSecrets.h"

#include <cstdio>

namespace kr7 {

namespace {
constexpr std::uint8_t kSidSecurityAccess = 0x27;
constexpr std::uint8_t kSidAuthentication = 0x29;
constexpr std::uint8_t kPositiveResponse = 0x40;
constexpr std::uint8_t kSuppressBit = 0x80;
}  // namespace

std::size_t udsSecretOffset(const std::uint8_t* data, std::size_t size) noexcept {
  // With fewer than three bytes nothing follows the sub-function, so there is nothing to mask.
  if (data == nullptr || size < 3) return kNoSecret;
  const std::uint8_t sid = data[0];
  // The suppress bit is cleared first, so a sub-function of 0x82 counts as even, just like 0x02.
  const std::uint8_t sub = data[1] & static_cast<std::uint8_t>(~kSuppressBit);
  // Example: 27 02 AA BB gives offset 2 and is written "0x27 0x02 0x** 0x** ". 27 01 gives
  // kNoSecret.
  if (sid == kSidSecurityAccess && sub % 2 == 0) return 2;
  if (sid == kSidAuthentication || sid == (kSidAuthentication | kPositiveResponse)) return 2;
  return kNoSecret;
}

std::string formatLogBytes(const std::uint8_t* data, std::size_t size, std::size_t secretFrom) {
  std::string out;
  if (data == nullptr) return out;
  // Each byte takes five characters, "0x" plus two digits plus a space, and buf has room for those
  // and the terminator.
  out.reserve(size * 5);
  char buf[8];
  for (std::size_t i = 0; i < size; ++i) {
    if (i >= secretFrom) {
      out += "0x** ";
    } else {
      std::snprintf(buf, sizeof buf, "0x%02X ", data[i]);
      out += buf;
    }
  }
  return out;
}

std::string formatUdsBytes(const std::uint8_t* data, std::size_t size) {
  return formatLogBytes(data, size, udsSecretOffset(data, size));
}

// A null or empty text gives "", so a missing value is not shown as a masked one.
const char* maskedText(const char* text) noexcept { return text == nullptr || *text == '\0' ? "" : kMaskedSecret; }

}  // namespace kr7
