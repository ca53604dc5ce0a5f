// The files around the PowerQR toolkit: values of INI-style profile texts
// (the configuration file's toolkit section, the "version.txt" of a device
// and of a firmware package), the package file, a ZIP archive, and the
// version comparison that decides whether the package is uploaded.
//
// Texts from outside are read with limits: a profile file up to
// kProfileFileMax bytes, a value up to the caller's maximum, a version file
// inside the archive up to kVersionEntryMax bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kr7::powerqr {

inline constexpr std::size_t kProfileFileMax = 1024 * 1024;
inline constexpr std::size_t kVersionEntryMax = 64 * 1024;
inline constexpr std::size_t kVersionValueMax = 1023;  // 1024-character buffer
inline constexpr std::size_t kFileNameValueMax = 255;  // 256-character buffer

// The value of key in [section] of a profile text: section and key compare
// without regard to case and surrounding blanks; the value is blank-trimmed,
// one pair of enclosing quotes is removed, and it is cut to maxLength.
// Lines end with LF or CR LF; ";" starts a comment line. The first match wins.
std::optional<std::string> profileValue(std::string_view text, std::string_view section, std::string_view key,
                                        std::size_t maxLength);

// A whole small file (nullopt when it cannot be read or exceeds maxBytes).
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes);

// profileValue out of a file; def when the file, section or key is missing.
std::string profileString(const std::string& path, std::string_view section, std::string_view key, std::string_view def,
                          std::size_t maxLength);

// Creates the file with one section holding the toolkit file names and their
// defaults; false when the file exists already or cannot be created.
bool writeDefaultToolkitSection(const std::string& path, std::string_view section);

// "dir" and "name" joined with one "/" (none added when dir ends or name
// begins with a slash or backslash).
std::string joinPath(const std::string& dir, const std::string& name);

// The directory part of a device path: up to and including its last "/",
// "\" or ":"; empty when there is none.
std::string devicePathDirectory(const std::string& path);

// The whole content of the archive entry named entryName (case ignored);
// nullopt when the archive cannot be opened, the entry is missing, larger
// than maxBytes, or fewer bytes than its size could be read.
std::optional<std::string> zipEntryText(const std::string& zipPath, const std::string& entryName,
                                        std::size_t maxBytes = kVersionEntryMax);

struct VersionComparison {
  std::string deviceVersion;   // "Package" of [VERSION] in the device's file
  std::string packageVersion;  // the same in the package's copy
  bool updateNeeded = true;
};

// Compares the device's version file (a local copy) with the entry of the
// same name in the package archive. No update is needed only when both
// versions are non-empty and equal.
VersionComparison compareVersions(const std::string& deviceVersionFile, const std::string& versionFileName,
                                  const std::string& packagePath);

}  // namespace kr7::powerqr
