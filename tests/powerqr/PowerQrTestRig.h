// A scratch library folder and configuration for the PowerQR toolkit access
// tests: the fake toolkit and trace libraries configured by absolute path,
// a script file for the fake's answers, its call record and its trace log,
// and ZIP packages built with minizip.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TempRoot.h"

namespace kr7::test {

class PowerQrRig {
 public:
  PowerQrRig();
  ~PowerQrRig();
  PowerQrRig(const PowerQrRig&) = delete;
  PowerQrRig& operator=(const PowerQrRig&) = delete;

  const std::string& libraryDir() const { return m_libraryDir; }
  const std::string& iniPath() const { return m_iniPath; }
  std::filesystem::path base() const { return m_root.base(); }

  // Writes the configuration: [SETTING] with the given toolkit and trace
  // library entries (empty: not written) and further lines.
  void writeIni(const std::string& toolkit, const std::string& journal, const std::string& more = "");
  // The usual configuration: both fakes by absolute path.
  void writeIni(const std::string& more = "");
  // The fake's answers, one "key=value" each (the call record is added).
  void script(const std::vector<std::string>& lines);
  // Every call the fake saw since the last script().
  std::vector<std::string> calls() const;
  // Whether a call beginning with prefix was seen.
  bool called(const std::string& prefix) const;
  // The trace library's lines.
  std::string journal() const;

  static void writeFile(const std::filesystem::path& path, const std::string& text);
  // A ZIP archive with the given entries (name → content), deflated.
  static void writeZip(const std::filesystem::path& path, const std::map<std::string, std::string>& entries);
  // A version file text with the given package version.
  static std::string versionText(const std::string& package);

 private:
  TempRoot m_root;
  std::string m_libraryDir;
  std::string m_iniPath;
  std::string m_scriptPath;
  std::string m_callsPath;
  std::string m_journalPath;
};

}  // namespace kr7::test
