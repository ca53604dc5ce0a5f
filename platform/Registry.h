#pragma once
// The registry: file-backed hives of keys and typed values.
//
// HKEY_LOCAL_MACHINE is the hive file machineHivePath(), HKEY_CURRENT_USER the
// file userHivePath() (Paths.h). Key paths use "\" between their parts
// ("Software\NORDA K+LU GmbH\KR7D-VCI"); key and value names compare without
// regard to ASCII case and keep the case they were created with. The empty
// value name is the key's default value. There is one registry view: callers
// that try the 32-bit and 64-bit views in turn simply find the same key.
//
// Every write re-reads the hive and replaces it atomically (temporary file,
// then rename) under an exclusive flock on "<hive>.lock", so several processes
// share a hive without losing each other's values. A missing hive is an empty
// registry. A damaged hive is reported (BadHive, with its line number in
// registryErrorText()) and never rewritten.
//
// All functions are noexcept and return a status.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kr7::platform {

enum class Hive { LocalMachine, CurrentUser };

// Value types, numbered as the Windows registry numbers them.
enum class RegType : uint32_t { None = 0, String = 1, Binary = 3, Dword = 4 };

enum class RegStatus {
  Ok = 0,
  NotFound,      // key or value does not exist
  WrongType,     // the value exists with another type
  BadHive,       // the hive file is damaged (see registryErrorText())
  IoError,       // the hive could not be read or written
  AccessDenied,  // no permission on the hive or its folder
  InvalidName,   // empty part, control character or over-long name
  TooLarge,      // value data above the maximum
  NotEmpty,      // non-recursive delete of a key that has subkeys
};

const char* regStatusName(RegStatus status) noexcept;

// Detail of the calling thread's last failed registry call, e.g.
// "/…/machine.reg:12: value line without key". Empty after success.
std::string registryErrorText();

// Limits (as on Windows where Windows has them).
inline constexpr size_t kRegMaxKeyNameLength = 255;
inline constexpr size_t kRegMaxValueNameLength = 16383;
inline constexpr size_t kRegMaxValueSize = 1024 * 1024;
inline constexpr size_t kRegMaxKeyDepth = 512;
inline constexpr size_t kRegMaxHiveSize = 64 * 1024 * 1024;

// The file behind a hive.
std::filesystem::path hivePath(Hive hive);

struct RegValue {
  std::string name;
  RegType type = RegType::None;
  std::vector<uint8_t> data;  // String: the bytes without a terminator; Dword: 4 bytes, host order

  std::string asString() const { return std::string(data.begin(), data.end()); }
};

// A key: a hive and a path in it. It holds no file open; each call reads the
// hive (parsed hives are cached per process and re-read when the file changes).
// A key deleted by someone else makes later calls return NotFound.
class RegistryKey {
 public:
  RegistryKey() = default;

  // Opens an existing key ("" is the hive's root key).
  static RegStatus open(Hive hive, std::string_view path, RegistryKey& out) noexcept;
  // Opens a key, creating it and its missing parents. `created` tells whether it was new.
  static RegStatus create(Hive hive, std::string_view path, RegistryKey& out, bool* created = nullptr) noexcept;
  // The same on an explicit hive file (used by kr7dvci-reg --file and tests).
  static RegStatus open(const std::filesystem::path& hiveFile, std::string_view path, RegistryKey& out) noexcept;
  static RegStatus create(const std::filesystem::path& hiveFile, std::string_view path, RegistryKey& out,
                          bool* created = nullptr) noexcept;

  // Deletes a key; without `recursive` only a key without subkeys.
  static RegStatus deleteKey(Hive hive, std::string_view path, bool recursive = false) noexcept;
  static RegStatus deleteKey(const std::filesystem::path& hiveFile, std::string_view path,
                             bool recursive = false) noexcept;

  bool isOpen() const noexcept { return !m_file.empty(); }
  const std::string& path() const noexcept { return m_path; }
  const std::filesystem::path& hiveFile() const noexcept { return m_file; }

  RegStatus openSubKey(std::string_view name, RegistryKey& out) const noexcept;
  RegStatus createSubKey(std::string_view name, RegistryKey& out, bool* created = nullptr) const noexcept;
  RegStatus deleteSubKey(std::string_view name, bool recursive = false) const noexcept;

  RegStatus getValue(std::string_view name, RegValue& out) const noexcept;
  RegStatus getString(std::string_view name, std::string& out) const noexcept;
  RegStatus getDword(std::string_view name, uint32_t& out) const noexcept;
  RegStatus getBinary(std::string_view name, std::vector<uint8_t>& out) const noexcept;

  RegStatus setValue(const RegValue& value) const noexcept;
  RegStatus setString(std::string_view name, std::string_view value) const noexcept;
  RegStatus setDword(std::string_view name, uint32_t value) const noexcept;
  RegStatus setBinary(std::string_view name, const void* data, size_t size) const noexcept;
  RegStatus deleteValue(std::string_view name) const noexcept;

  // Names of the direct subkeys / the values, in case-insensitive order.
  RegStatus enumSubKeys(std::vector<std::string>& names) const noexcept;
  RegStatus enumValues(std::vector<RegValue>& values) const noexcept;

 private:
  std::filesystem::path m_file;
  std::string m_path;  // normalised: parts joined by "\", no leading or trailing "\"
};

// Whole-hive text, as stored (used by kr7dvci-reg export); `path` limits it to
// one key and its subkeys.
RegStatus exportHive(const std::filesystem::path& hiveFile, std::string_view path, std::string& text) noexcept;

}  // namespace kr7::platform
