/*
 * Builds and checks the locator's VCI command messages and reads the text and numbers carried in
 * their answers. The encode functions pass straight to the shared VCI codec. decodeAnswer
 * validates a raw reply before it copies any field out. text, parseInventory and decodeWlanNumbers
 * then read the 81-byte data part of the resulting answer.
 */
#include "locate/DeviceCommand.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/DeviceRecord.h"

namespace kr7::locate {

namespace {

// Strips only spaces and tabs from both ends; text made only of blanks returns an empty string
// before any substring arithmetic with npos.
std::string trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string CommandAnswer::text() const {
  // strnlen caps the length at the 81 data bytes, so data with no NUL yields all 81 characters.
  const auto* begin = reinterpret_cast<const char*>(data.data());
  return std::string(begin, ::strnlen(begin, data.size()));
}

CommandMessage encodeTextCommand(uint32_t command, uint32_t parameter, std::string_view text) noexcept {
  return encodeVciCommand(command, parameter, text);
}

CommandMessage encodeDataCommand(uint32_t command, uint32_t parameter, const uint8_t* data, size_t size) noexcept {
  return encodeVciCommandData(command, parameter, data, size);
}

CommandMessage encodeSetTime(uint32_t secondsSince1970) noexcept { return encodeVciClock(secondsSince1970); }

std::string sidText(uint32_t sid) { return "SID=" + vciSidText(sid); }

std::string commandText(std::string_view verb, uint32_t sid) { return vciSessionText(verb, vciSidText(sid)); }

AnswerStatus decodeAnswer(const uint8_t* data, size_t size, uint32_t expected, CommandAnswer& out) noexcept {
  // The order of checks decides the status: under 175 bytes is Short, anything other than exactly
  // one decodable message is BadSize, and only then is the command compared. out is written only
  // when the result is Ok.
  if (data == nullptr || size < kCommandMessageSize) return AnswerStatus::Short;
  VciCommandMessage message;
  // Exactly one message: a longer buffer means the peer and we disagree on framing.
  if (size != kCommandMessageSize || !decodeVciCommand(data, size, message)) return AnswerStatus::BadSize;
  if (message.command != expected) return AnswerStatus::WrongCommand;
  out.command = message.command;
  out.parameter = message.parameter;
  out.data = message.data;
  return AnswerStatus::Ok;
}

bool parseInventory(std::string_view text, ModuleInventory& out) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  std::string key(text.substr(0, eq));
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
  // The key only has to contain IMAGE after upper-casing, so a key such as "VCI_image" is accepted
  // as well.
  if (key.find("IMAGE") == std::string::npos) return false;
  const std::string_view rest = text.substr(eq + 1);
  const size_t amp = rest.find('&');
  if (amp == std::string_view::npos) return false;
  const std::string_view module = rest.substr(amp + 1);
  const size_t eq2 = module.find('=');
  if (eq2 == std::string_view::npos) return false;
  // Example: "Image=1.2&core= 3.4" gives image "1.2", module "core" and version "3.4". The second
  // "=" is searched only after the "&".
  ModuleInventory result;
  result.imageVersion = trimmed(rest.substr(0, amp));
  result.moduleName = trimmed(module.substr(0, eq2));
  result.moduleVersion = trimmed(module.substr(eq2 + 1));
  constexpr size_t kMaxPart = 100;
  if (result.imageVersion.size() > kMaxPart || result.moduleName.size() > kMaxPart ||
      result.moduleVersion.size() > kMaxPart)
    return false;
  // out is left untouched on every rejection, including a trimmed part longer than 100 characters.
  out = std::move(result);
  return true;
}

std::array<uint32_t, kWlanInfoNumbers> decodeWlanNumbers(const CommandAnswer& answer) noexcept {
  std::array<uint32_t, kWlanInfoNumbers> numbers{};
  // 11 numbers of 4 bytes fit the 81-byte data part.
  std::memcpy(&numbers[0], answer.data.data(), 4);
  // Reads bytes 4 to 43. The first number, from bytes 0 to 3, keeps the host byte order of the
  // memcpy above.
  for (size_t i = 1; i < kWlanInfoNumbers; ++i) numbers[i] = loadBe32(answer.data.data() + 4 * i);
  return numbers;
}

}  // namespace kr7::locate
