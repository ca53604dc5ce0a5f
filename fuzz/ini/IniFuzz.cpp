// Feeds arbitrary bytes as configuration file text to the reader and runs
// every interpretation a value goes through.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/IniReader.h"

namespace {

struct Query {
  const char* section;
  const char* key;
};

// Besides real keys, the queries use an empty section and key and keys made of the bracket and
// equals signs, the characters the line syntax gives meaning.
constexpr Query kQueries[] = {
    {"Logging", "LogLevel"},
    {"Logging", "LogMaxSize"},
    {"Logging", "LogFilename"},
    {"SETTING", "TargetIP1"},
    {"SETTING", "DoIPProtocolVersion"},
    {"", ""},
    {"Logging", "="},
    {"[", "["},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& q : kQueries) {
    // Each query reads from a fresh stream, as reading consumes it.
    std::istringstream in(text);
    const std::string value = kr7::readIniValue(in, q.section, q.key);
    // A value must come back as one trimmed line: no newline and no space at either end.
    if (value.find('\n') != std::string::npos) __builtin_trap();
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) __builtin_trap();
    const auto size64 = kr7::CIniFile::parseSize(value);
    // A parsed size must lie in the range 0 to kSizeLimit, the limit itself excluded.
    if (size64 && (*size64 < 0 || *size64 >= kr7::CIniFile::kSizeLimit)) __builtin_trap();
    (void)kr7::CIniFile::parseNumber(value);
    (void)kr7::CIniFile::parseSwitch(value);
    (void)kr7::parseLogLevel(value);
    (void)kr7::printableText(value);
  }
  return 0;
}
