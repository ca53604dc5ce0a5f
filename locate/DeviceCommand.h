#pragma once
// The locator's side of the VCI's command protocol on TCP 7302 (175-byte
// messages; the wire codec itself is common/VciCommandMessage.h, shared with
// the simulator): the commands the lock thread sends, the check of an answer
// against the command it answers, the inventory text and the WLAN numbers.
// Pure functions; a decoder never trusts a field before checking it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/VciCommandMessage.h"

namespace kr7::locate {

inline constexpr size_t kCommandMessageSize = 175;
inline constexpr size_t kCommandTextOffset = 12;
inline constexpr size_t kCommandTextSize = 81;
inline constexpr uint16_t kCommandPort = 7302;
inline constexpr uint32_t kAnswerBit = 0x80000000u;
inline constexpr size_t kWlanInfoNumbers = 11;

enum DeviceCommandCode : uint32_t {
  kCmdLockRequest = 0,
  kCmdLockRelease = 1,
  kCmdLockSign = 2,
  kCmdRequestModules = 3,
  kCmdWlanInfo = 4,
  kCmdSetTime = 5,
  kCmdDeviceStatus = 6,
};

using CommandMessage = VciCommandBytes;

struct CommandAnswer {
  uint32_t command = 0;
  uint32_t parameter = 0;
  std::array<uint8_t, kCommandTextSize> data{};
  // The text part up to its first NUL (never beyond the 81 bytes).
  std::string text() const;
};

// A message with a text ("LOCK REQUEST;SID=..."), cut to 80 characters.
CommandMessage encodeTextCommand(uint32_t command, uint32_t parameter, std::string_view text) noexcept;
// A message with binary data at offset 12 (at most 81 bytes).
CommandMessage encodeDataCommand(uint32_t command, uint32_t parameter, const uint8_t* data, size_t size) noexcept;
// The clock command: 0 and the wall-clock seconds since 1970, both 32-bit.
CommandMessage encodeSetTime(uint32_t secondsSince1970) noexcept;

// "LOCK REQUEST;SID=0000ABCD" and the like.
std::string commandText(std::string_view verb, uint32_t sid);
std::string sidText(uint32_t sid);

enum class AnswerStatus { Ok, Short, BadSize, WrongCommand };
// Checks an answer: exactly 175 bytes, size field 175, command word equal to
// `expected` (the request's command with bit 31 set).
AnswerStatus decodeAnswer(const uint8_t* data, size_t size, uint32_t expected, CommandAnswer& out) noexcept;

// "KEY=image&module=version" of "REQUEST MODULES": accepted only when the part
// before the first "=" holds "IMAGE" (upper-cased); parts trimmed of blanks.
struct ModuleInventory {
  std::string imageVersion;
  std::string moduleName;
  std::string moduleVersion;
};
bool parseInventory(std::string_view text, ModuleInventory& out);

// The eleven numbers of a "WLAN INFO" answer: the first as received, the
// others converted from big-endian.
std::array<uint32_t, kWlanInfoNumbers> decodeWlanNumbers(const CommandAnswer& answer) noexcept;

}  // namespace kr7::locate
