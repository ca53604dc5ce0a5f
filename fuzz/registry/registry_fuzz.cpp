// Feeds arbitrary bytes to the hive parser. A hive that parses must write
// out as text that parses again to the same text.
#include "platform/RegistryHive.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kr7::platform::RegistryHive;
  if (size > 1 << 20) return 0;
  RegistryHive hive;
  size_t line = 0;
  std::string error;
  if (!hive.parse(std::string_view(reinterpret_cast<const char*>(data), size), line, error)) return 0;
  const std::string text = hive.serialize();
  RegistryHive again;
  if (!again.parse(text, line, error)) std::abort();
  if (again.serialize() != text) std::abort();
  return 0;
}
