#pragma once
// The in-memory form of a registry hive and its text file format.
//
//   KR7DVCI Registry Hive 1
//   ; comment
//   [Software\NORDA K+LU GmbH\KR7D-VCI]
//   "Library"="/opt/kr7dvci/KR7DVCILocate64.so"
//   @="the key's default value"
//   "Time Init Wait"=dword:000003e8
//   "Pairing Data"=hex:4b,52,37,00
//
// A section names a key by its full path ("[]" is the root key); parents are
// implied. Quoted texts escape \\ \" \n \r \t and any other byte below 0x20
// or 0x7f as \xHH; other bytes are kept as they are. Lines may end in CRLF.
// Used by Registry.cpp and by the hive parser's fuzz target.

#include "platform/Registry.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kr7::platform {

// ASCII case-insensitive ordering of names, as the registry compares them.
struct RegNameLess {
  bool operator()(const std::string& a, const std::string& b) const noexcept;
};

bool regNameEqual(std::string_view a, std::string_view b) noexcept;

struct RegistryHiveKey {
  std::string name;  // as created
  std::map<std::string, RegValue, RegNameLess> values;
  std::map<std::string, std::unique_ptr<RegistryHiveKey>, RegNameLess> subkeys;

  RegistryHiveKey() = default;
  RegistryHiveKey(const RegistryHiveKey& other);
  RegistryHiveKey& operator=(const RegistryHiveKey&) = delete;
  RegistryHiveKey(RegistryHiveKey&&) noexcept = default;
  RegistryHiveKey& operator=(RegistryHiveKey&&) noexcept = default;

  RegistryHiveKey* find(std::string_view name) noexcept;
  const RegistryHiveKey* find(std::string_view name) const noexcept;
  RegistryHiveKey& findOrAdd(std::string_view name, bool* created);
};

class RegistryHive {
 public:
  static constexpr std::string_view kHeader = "KR7DVCI Registry Hive 1";

  RegistryHiveKey root;

  // Parses a hive's text. On failure returns false, `line` holds the
  // 1-based line number and `error` the reason. Never reads past `text`.
  bool parse(std::string_view text, size_t& line, std::string& error);
  // The text of the whole hive, or of one key and its subkeys (the
  // sections keep their full paths).
  std::string serialize() const;
  static std::string serializeKey(const RegistryHiveKey& key, const std::string& path);

  // Finds a key by its normalised path ("" = root).
  RegistryHiveKey* findKey(const std::vector<std::string>& parts) noexcept;
  const RegistryHiveKey* findKey(const std::vector<std::string>& parts) const noexcept;
};

// Splits and checks a key path ("A\B\C"; leading and trailing "\" ignored).
RegStatus splitKeyPath(std::string_view path, std::vector<std::string>& parts) noexcept;
bool validKeyName(std::string_view name) noexcept;
bool validValueName(std::string_view name) noexcept;

// Quoted-text escaping of the file format.
std::string regQuote(std::string_view text);

}  // namespace kr7::platform
