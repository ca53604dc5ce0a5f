/*
 * Encodes and decodes the fixed 175-byte VCI command messages. Every encoder starts from a zeroed
 * array, writes length 175, command and parameter big-endian at offsets 0, 4 and 8, and copies at
 * most 81 bytes at offset 12, so bytes 93 to 174 stay zero. Text, clock and WLAN info encoders are
 * layers over encodeVciCommandData, and their readers take the same offsets back out of a decoded
 * message's data field.
 */
#include "common/VciCommandMessage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/DeviceRecord.h"

namespace kr7 {

namespace {
constexpr size_t kCommandOffset = 4;
constexpr size_t kParameterOffset = 8;
constexpr char kSidMark[] = ";SID=";
}  // namespace

std::string VciCommandMessage::text() const {
  // The search stops before the last byte, so the result has at most 80 characters even when the
  // field holds no NUL.
  const auto end = std::find(data.begin(), data.end() - 1, uint8_t{0});
  return std::string(data.begin(), end);
}

VciCommandBytes encodeVciCommandData(uint32_t command, uint32_t parameter, const uint8_t* data, size_t size) noexcept {
  VciCommandBytes bytes{};
  storeBe32(bytes.data(), kVciCommandSize);
  storeBe32(bytes.data() + kCommandOffset, command);
  storeBe32(bytes.data() + kParameterOffset, parameter);
  // A null pointer leaves the field zeroed; data longer than 81 bytes is cut.
  if (data != nullptr) std::memcpy(bytes.data() + kVciCommandTextOffset, data, std::min(size, kVciCommandTextSize));
  return bytes;
}

VciCommandBytes encodeVciCommand(uint32_t command, uint32_t parameter, std::string_view text) noexcept {
  // The last byte of the field stays NUL.
  const size_t n = std::min(text.size(), kVciCommandTextSize - 1);
  return encodeVciCommandData(command, parameter, reinterpret_cast<const uint8_t*>(text.data()), n);
}

std::string vciSessionText(std::string_view what, std::string_view sid) {
  std::string text(what);
  text += kSidMark;
  text += sid;
  return text;
}

std::string vciSidText(uint32_t sidNumber) {
  char buf[16];
  // Eight upper-case hex digits: 0x1A2B gives "00001A2B".
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(sidNumber));
  return buf;
}

// Only the length word is checked; the command word is not validated, bytes beyond 175 are ignored
// and the data field is copied as 81 raw bytes with no terminator added.
bool decodeVciCommand(const uint8_t* bytes, size_t size, VciCommandMessage& out, std::string* why) {
  if (bytes == nullptr || size < kVciCommandSize) {
    if (why) *why = "short message";
    return false;
  }
  const uint32_t length = loadBe32(bytes);
  if (length != kVciCommandSize) {
    if (why) *why = "length " + std::to_string(length);
    return false;
  }
  out.command = loadBe32(bytes + kCommandOffset);
  out.parameter = loadBe32(bytes + kParameterOffset);
  std::memcpy(out.data.data(), bytes + kVciCommandTextOffset, kVciCommandTextSize);
  return true;
}

bool splitVciSessionText(std::string_view text, std::string& what, std::string& sid) {
  const size_t at = text.find(kSidMark);
  if (at == std::string_view::npos) return false;
  what.assign(text.substr(0, at));
  // The split is at the first ";SID=", and sizeof minus 1 skips its five characters: "LOCK
  // RELEASE;SID=00001A2B" gives "LOCK RELEASE" and "00001A2B".
  sid.assign(text.substr(at + sizeof kSidMark - 1));
  return true;
}

// The seconds land at data bytes 4 to 7, message offsets 16 to 19; the command is SetClock with
// parameter 0.
VciCommandBytes encodeVciClock(uint32_t seconds) noexcept {
  uint8_t data[8] = {};
  storeBe32(data + 4, seconds);
  return encodeVciCommandData(static_cast<uint32_t>(VciCommand::SetClock), 0, data, sizeof data);
}

uint32_t vciClockSeconds(const VciCommandMessage& message) noexcept { return loadBe32(message.data.data() + 4); }

// Eleven numbers take 44 of the 81 data bytes; value i sits at message offset 12 + 4i, where
// vciWlanInfoValues reads it back.
VciCommandBytes encodeVciWlanInfo(uint32_t answerCode, const std::array<uint32_t, kWlanInfoCount>& values) noexcept {
  uint8_t data[kWlanInfoCount * 4];
  for (size_t i = 0; i < kWlanInfoCount; ++i) storeBe32(data + 4 * i, values[i]);
  return encodeVciCommandData(answerCode, 0, data, sizeof data);
}

std::array<uint32_t, kWlanInfoCount> vciWlanInfoValues(const VciCommandMessage& message) noexcept {
  std::array<uint32_t, kWlanInfoCount> values{};
  for (size_t i = 0; i < kWlanInfoCount; ++i) values[i] = loadBe32(message.data.data() + 4 * i);
  return values;
}

}  // namespace kr7
