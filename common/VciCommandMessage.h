#pragma once
// The VCI command protocol on TCP 7302: fixed 175-byte messages in both
// directions (length, command word, parameter, 81 bytes of text or data,
// 82 zero bytes; numbers big-endian). Pure encode and decode functions,
// shared by the locator library and the VCI simulator. Decoders check the
// bytes they have before every read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kr7 {

inline constexpr size_t kVciCommandSize = 175;
inline constexpr size_t kVciCommandTextOffset = 12;
inline constexpr size_t kVciCommandTextSize = 81;
inline constexpr uint32_t kVciAnswerFlag = 0x80000000u;

enum class VciCommand : uint32_t {
  LockRequest = 0,
  LockRelease = 1,
  LockSign = 2,
  RequestModules = 3,
  WlanInfo = 4,
  SetClock = 5,
  DeviceStatus = 6,
};

inline constexpr char kLockRequestText[] = "LOCK REQUEST";
inline constexpr char kLockReleaseText[] = "LOCK RELEASE";
inline constexpr char kLockSignText[] = "LOCK SIGN";
inline constexpr char kRequestModulesText[] = "REQUEST MODULES";
inline constexpr char kWlanInfoText[] = "WLAN INFO";
inline constexpr char kDeviceStatusText[] = "DEVICE STATUS";
inline constexpr size_t kWlanInfoCount = 11;

using VciCommandBytes = std::array<uint8_t, kVciCommandSize>;

struct VciCommandMessage {
  uint32_t command = 0;
  uint32_t parameter = 0;
  std::array<uint8_t, kVciCommandTextSize> data{};

  // The data field up to its first NUL (at most 80 characters).
  std::string text() const;
  bool isAnswer() const noexcept { return (command & kVciAnswerFlag) != 0; }
};

// The answer code of a command: the command word with bit 31 set.
constexpr uint32_t vciAnswerCode(VciCommand command) noexcept {
  return static_cast<uint32_t>(command) | kVciAnswerFlag;
}

// A message with a NUL-terminated text (cut to 80 characters).
VciCommandBytes encodeVciCommand(uint32_t command, uint32_t parameter, std::string_view text) noexcept;
// A message with binary data (cut to 81 bytes).
VciCommandBytes encodeVciCommandData(uint32_t command, uint32_t parameter, const uint8_t* data, size_t size) noexcept;
// "<what>;SID=<sid>", the text of the commands that name a session.
std::string vciSessionText(std::string_view what, std::string_view sid);
// "SID=%08X" of a lock's session number.
std::string vciSidText(uint32_t sidNumber);

// Decodes one message; false when fewer than 175 bytes are given or the
// length word is not 175 (why says which).
bool decodeVciCommand(const uint8_t* bytes, size_t size, VciCommandMessage& out, std::string* why = nullptr);
// Splits "<what>;SID=<sid>" into its parts; false when there is no ";SID=".
bool splitVciSessionText(std::string_view text, std::string& what, std::string& sid);

// The clock command's data: 8 bytes, the upper four zero, then the seconds.
VciCommandBytes encodeVciClock(uint32_t seconds) noexcept;
uint32_t vciClockSeconds(const VciCommandMessage& message) noexcept;

// WLAN INFO answer data: eleven 32-bit big-endian numbers at the text offset.
VciCommandBytes encodeVciWlanInfo(uint32_t answerCode, const std::array<uint32_t, kWlanInfoCount>& values) noexcept;
std::array<uint32_t, kWlanInfoCount> vciWlanInfoValues(const VciCommandMessage& message) noexcept;

}  // namespace kr7
