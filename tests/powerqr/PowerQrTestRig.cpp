/*
 * Builds a scratch folder with a lib directory that holds the configuration, and points the two
 * environment variables read by the toolkit and trace libraries at a script file and a journal
 * file inside it. script() rewrites the answers, always putting the calls line first, and then
 * deletes the call record. As a result, calls() and called() see only the calls made since the
 * latest script(). writeZip and versionText produce the packages and version files that the upload
 * decision reads.
 */
#include "tests/powerqr/PowerQrTestRig.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kr7::test {

PowerQrRig::PowerQrRig() {
  const std::filesystem::path lib = m_root.base() / "lib";
  std::filesystem::create_directories(lib);
  std::filesystem::create_directories(m_root.tmp());
  m_libraryDir = lib.string();
  m_iniPath = (lib / "PDUAPI_NORDA_K+LU_QR.INI").string();
  m_scriptPath = (m_root.base() / "script.txt").string();
  m_callsPath = (m_root.base() / "calls.txt").string();
  m_journalPath = (m_root.base() / "journal.txt").string();
  ::setenv("KR7_FAKE_PWRACCESS_SCRIPT", m_scriptPath.c_str(), 1);
  ::setenv("KR7_FAKE_PWRJOURNAL_LOG", m_journalPath.c_str(), 1);
  // The empty script still names the call record, so calls are recorded from construction on.
  script({});
}

// Once the variables are unset, the access library finds no script and answers with its defaults,
// and the trace library writes nothing.
PowerQrRig::~PowerQrRig() {
  ::unsetenv("KR7_FAKE_PWRACCESS_SCRIPT");
  ::unsetenv("KR7_FAKE_PWRJOURNAL_LOG");
}

void PowerQrRig::writeIni(const std::string& toolkit, const std::string& journal, const std::string& more) {
  std::string text = "[SETTING]\r\n";
  if (!toolkit.empty()) text += "PwrAccessDll=" + toolkit + "\r\n";
  if (!journal.empty()) text += "PwrJournalDll=" + journal + "\r\n";
  text += more;
  writeFile(m_iniPath, text);
}

void PowerQrRig::writeIni(const std::string& more) { writeIni(KR7_FAKE_PWRACCESS, KR7_FAKE_PWRJOURNAL, more); }

void PowerQrRig::script(const std::vector<std::string>& lines) {
  std::string text = "calls=" + m_callsPath + "\n";
  for (const std::string& l : lines) text += l + "\n";
  writeFile(m_scriptPath, text);
  // Removing the record here is what makes every new script start with an empty call list.
  std::filesystem::remove(m_callsPath);
}

std::vector<std::string> PowerQrRig::calls() const {
  std::vector<std::string> out;
  std::ifstream in(m_callsPath);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool PowerQrRig::called(const std::string& prefix) const {
  for (const std::string& c : calls())
    if (c.rfind(prefix, 0) == 0) return true;
  return false;
}

std::string PowerQrRig::journal() const {
  std::ifstream in(m_journalPath);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void PowerQrRig::writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // An assertion in a void helper returns only from the helper, so the calling test goes on after
  // the failure is recorded.
  ASSERT_TRUE(out.good()) << path;
}

void PowerQrRig::writeZip(const std::filesystem::path& path, const std::map<std::string, std::string>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr) << path;
  for (const auto& [name, content] : entries) {
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// Puts a decoy Package=other under [INFO] and the real one under [VERSION] with spaces around "=",
// so lookups must honour both the section and the trimming.
std::string PowerQrRig::versionText(const std::string& package) {
  return "; written by the firmware build\r\n[INFO]\r\nPackage=other\r\n[VERSION]\r\nPackage = " + package +
         "\r\nBuild=17\r\n";
}

}  // namespace kr7::test
