#include "locate/DeviceCommand.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/DeviceRecord.h"

namespace kr7::locate {

namespace {

CommandMessage header(uint32_t command, uint32_t parameter) noexcept {
    CommandMessage message{};
    storeBe32(message.data(), kCommandMessageSize);
    storeBe32(message.data() + 4, command);
    storeBe32(message.data() + 8, parameter);
    return message;
}

std::string trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string CommandAnswer::text() const {
    const auto* begin = reinterpret_cast<const char*>(data.data());
    return std::string(begin, ::strnlen(begin, data.size()));
}

CommandMessage encodeTextCommand(uint32_t command, uint32_t parameter, std::string_view text) noexcept {
    CommandMessage message = header(command, parameter);
    const size_t n = std::min(text.size(), kCommandTextSize - 1);
    std::memcpy(message.data() + kCommandTextOffset, text.data(), n);
    return message;
}

CommandMessage encodeDataCommand(uint32_t command, uint32_t parameter, const uint8_t* data, size_t size) noexcept {
    CommandMessage message = header(command, parameter);
    if (data != nullptr) std::memcpy(message.data() + kCommandTextOffset, data, std::min(size, kCommandTextSize));
    return message;
}

CommandMessage encodeSetTime(uint32_t parameter, uint32_t secondsSince1970) noexcept {
    uint8_t data[8];
    storeBe32(data, 0);
    storeBe32(data + 4, secondsSince1970);
    return encodeDataCommand(kCmdSetTime, parameter, data, sizeof data);
}

std::string sidText(uint32_t sid) {
    char text[16];
    std::snprintf(text, sizeof text, "SID=%08X", sid);
    return text;
}

std::string commandText(std::string_view verb, uint32_t sid) { return std::string(verb) + ";" + sidText(sid); }

AnswerStatus decodeAnswer(const uint8_t* data, size_t size, uint32_t expected, CommandAnswer& out) noexcept {
    if (data == nullptr || size < kCommandMessageSize) return AnswerStatus::Short;
    if (size != kCommandMessageSize || loadBe32(data) != kCommandMessageSize) return AnswerStatus::BadSize;
    CommandAnswer answer;
    answer.command = loadBe32(data + 4);
    answer.parameter = loadBe32(data + 8);
    std::memcpy(answer.data.data(), data + kCommandTextOffset, kCommandTextSize);
    if (answer.command != expected) return AnswerStatus::WrongCommand;
    out = answer;
    return AnswerStatus::Ok;
}

bool parseInventory(std::string_view text, ModuleInventory& out) {
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) return false;
    std::string key(text.substr(0, eq));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
    if (key.find("IMAGE") == std::string::npos) return false;
    const std::string_view rest = text.substr(eq + 1);
    const size_t amp = rest.find('&');
    if (amp == std::string_view::npos) return false;
    const std::string_view module = rest.substr(amp + 1);
    const size_t eq2 = module.find('=');
    if (eq2 == std::string_view::npos) return false;
    ModuleInventory result;
    result.imageVersion = trimmed(rest.substr(0, amp));
    result.moduleName = trimmed(module.substr(0, eq2));
    result.moduleVersion = trimmed(module.substr(eq2 + 1));
    constexpr size_t kMaxPart = 100;
    if (result.imageVersion.size() > kMaxPart || result.moduleName.size() > kMaxPart ||
        result.moduleVersion.size() > kMaxPart)
        return false;
    out = std::move(result);
    return true;
}

std::array<uint32_t, kWlanInfoNumbers> decodeWlanNumbers(const CommandAnswer& answer) noexcept {
    std::array<uint32_t, kWlanInfoNumbers> numbers{};
    // 11 numbers of 4 bytes fit the 81-byte data part.
    std::memcpy(&numbers[0], answer.data.data(), 4);
    for (size_t i = 1; i < kWlanInfoNumbers; ++i) numbers[i] = loadBe32(answer.data.data() + 4 * i);
    return numbers;
}

}  // namespace kr7::locate
