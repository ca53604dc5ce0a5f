/*
 * Reads and writes the small files around the toolkit. profileValue scans a profile text line by
 * line, profileString feeds it a whole file read by readSmallFile and falls back to a default, and
 * zipEntryText pulls one archive entry out through minizip. compareVersions joins these paths: it
 * parses the package's version entry with profileValue, reads the device's local copy with
 * profileString, and looks up "Package" under [VERSION] in both. Every read is bounded, files by a
 * byte maximum and values by a length maximum, and no state is kept between calls.
 */
#include "pduapi/vci/PowerQrFiles.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "platform/UniqueFd.h"

namespace kr7::powerqr {

namespace {

// Only space, tab, CR and LF are stripped, and stripping the CR lets CR LF lines compare like LF
// lines; the result still points into the caller's text.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The sizes are compared first, so std::equal never reads past the end of b; tolower gets unsigned
// char because a negative char value would be undefined for it.
bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed unzOpen64 is never closed,
// while every later return in zipEntryText closes the archive.
struct UnzCloser {
  void operator()(void* f) const { unzClose(f); }
};
using UnzHandle = std::unique_ptr<void, UnzCloser>;

}  // namespace

// Example: with the text "[Version]\r\n package = \"1.2\"\n", section "VERSION" and key "Package",
// the header matches case-insensitively, the key matches after trimming, and the result is "1.2".
std::optional<std::string> profileValue(std::string_view text, std::string_view section, std::string_view key,
                                        std::size_t maxLength) {
  const std::string_view wantSection = trim(section);
  const std::string_view wantKey = trim(key);
  bool inSection = false;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = trim(text.substr(0, eol));
    // When no LF is left, eol is npos and substr takes the rest of the text as the last line, and
    // the text becomes empty, which ends the loop.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      // A header without ']' or with another name ends the current section, so its keys are
      // skipped; a later header with the wanted name turns matching back on.
      inSection = close != std::string_view::npos && equalNoCase(trim(line.substr(1, close - 1)), wantSection);
      continue;
    }
    if (!inSection) continue;
    const std::size_t eq = line.find('=');
    // Only the text before the first '=' is the name, so a value may itself contain '='.
    if (eq == std::string_view::npos || !equalNoCase(trim(line.substr(0, eq)), wantKey)) continue;
    std::string_view value = trim(line.substr(eq + 1));
    // Quotes are removed only when the same kind encloses the value, so a lone quote is kept;
    // maxLength then applies to the unquoted value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // The first matching key returns even when its value is empty.
    return std::string(value.substr(0, maxLength));
  }
  return std::nullopt;
}

// The limit is checked before appending, so out never exceeds maxBytes, and a file of exactly
// maxBytes is accepted; any read error gives nullopt, and the descriptor closes on every return.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string profileString(const std::string& path, std::string_view section, std::string_view key, std::string_view def,
                          std::size_t maxLength) {
  // A file that cannot be read or is too large is treated like a missing key.
  const std::optional<std::string> text = readSmallFile(path, kProfileFileMax);
  if (text) {
    if (std::optional<std::string> v = profileValue(*text, section, key, maxLength)) return *v;
  }
  // The default is cut to maxLength as well.
  return std::string(def.substr(0, maxLength));
}

bool writeDefaultToolkitSection(const std::string& path, std::string_view section) {
  // O_EXCL makes the open fail when the file exists, so an existing configuration is never
  // overwritten.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return false;
  std::string text = "[";
  text.append(section);
  // The lines end in CR LF, which profileValue accepts.
  text += "]\r\nFirmware=pduapi_powerqr.zip\r\nDriver=\r\nVersionFile=version.txt\r\nExecutable=LinkRelay\r\n";
  std::size_t done = 0;
  // The loop goes on after short writes; a zero or negative write returns false and leaves what
  // was already written.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  // Examples: "a/" with "b" gives "a/b", "a" with "b" gives "a/b", and "a/" with "/b" gives
  // "a//b".
  if ((!dir.empty() && slash(dir.back())) || (!name.empty() && slash(name.front()))) return dir + name;
  return dir + "/" + name;
}

std::string devicePathDirectory(const std::string& path) {
  // Example: "dev:fw/version.txt" gives "dev:fw/", and "version.txt" gives "".
  const std::size_t last = path.find_last_of("/\\:");
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

std::optional<std::string> zipEntryText(const std::string& zipPath, const std::string& entryName,
                                        std::size_t maxBytes) {
  UnzHandle zip(unzOpen64(zipPath.c_str()));
  if (!zip) return std::nullopt;
  // 2: names compare without regard to case.
  if (unzLocateFile(zip.get(), entryName.c_str(), 2) != UNZ_OK) return std::nullopt;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return std::nullopt;
  // The size is checked before the buffer is allocated, so the allocation is bounded by maxBytes.
  if (info.uncompressed_size > maxBytes) return std::nullopt;
  if (unzOpenCurrentFile(zip.get()) != UNZ_OK) return std::nullopt;
  // An entry of size zero skips the loop and gives an empty string if the close succeeds.
  std::string out(static_cast<std::size_t>(info.uncompressed_size), '\0');
  std::size_t done = 0;
  bool failed = false;
  while (done < out.size()) {
    const int n = unzReadCurrentFile(zip.get(), out.data() + done, static_cast<unsigned>(out.size() - done));
    // A 0 before all bytes have arrived leaves failed false, but the done check below still
    // rejects the short read.
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A bad CRC shows at the close.
  if (unzCloseCurrentFile(zip.get()) != UNZ_OK) failed = true;
  if (failed || done != out.size()) return std::nullopt;
  return out;
}

VersionComparison compareVersions(const std::string& deviceVersionFile, const std::string& versionFileName,
                                  const std::string& packagePath) {
  VersionComparison c;
  const std::optional<std::string> packageText = zipEntryText(packagePath, versionFileName);
  // A missing archive, entry or key leaves packageVersion empty.
  if (packageText) c.packageVersion = profileValue(*packageText, "VERSION", "Package", kVersionValueMax).value_or("");
  c.deviceVersion = profileString(deviceVersionFile, "VERSION", "Package", "", kVersionValueMax);
  // Example: device "1.2" and package "1.2" give false; an empty device version gives true
  // whatever the package says.
  c.updateNeeded = c.deviceVersion.empty() || c.packageVersion.empty() || c.deviceVersion != c.packageVersion;
  return c;
}

}  // namespace kr7::powerqr
