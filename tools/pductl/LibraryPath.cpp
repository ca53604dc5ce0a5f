/*
 * Finds the D-PDU API library path by plain text search over the root description, not a full XML
 * parse. The path comes from the LIBRARY_FILE of the first MVCI_PDU_API element, through its URI
 * attribute or its text. defaultLibrary tries that file first, then paths relative to the running
 * program found through /proc/self/exe, and takes the first readable one. Each step gives "" when
 * it finds nothing.
 */
#include "tools/pductl/LibraryPath.h"

#include <unistd.h>

#include <cctype>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kr7::pductl {

namespace {

namespace fs = std::filesystem;

// A longer root description file is read only up to this size, so anything past it is not seen.
constexpr std::size_t kRootFileMax = 1024 * 1024;

// The start of element `name` at or after `from` (not a longer name).
std::size_t findElement(const std::string& xml, const std::string& name, std::size_t from) {
  const std::string open = "<" + name;
  // Each hit is checked for what follows the name, so a search for "<LIBRARY_FILE" skips
  // "<LIBRARY_FILEX" and goes on to the next occurrence.
  for (std::size_t at = xml.find(open, from); at != std::string::npos; at = xml.find(open, at + 1)) {
    const std::size_t after = at + open.size();
    if (after < xml.size() &&
        (xml[after] == '>' || xml[after] == '/' || std::isspace(static_cast<unsigned char>(xml[after]))))
      return at;
  }
  return std::string::npos;
}

std::string trim(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string attribute(const std::string& tag, const std::string& name) {
  // The name must start the tag or follow whitespace, and must be followed by '=' and a single or
  // double quote, so "XURI=" and "URIX=" are both skipped; an unclosed quote gives "".
  for (std::size_t at = tag.find(name); at != std::string::npos; at = tag.find(name, at + 1)) {
    if (at > 0 && !std::isspace(static_cast<unsigned char>(tag[at - 1]))) continue;
    std::size_t p = tag.find_first_not_of(" \t\r\n", at + name.size());
    if (p == std::string::npos || tag[p] != '=') continue;
    p = tag.find_first_not_of(" \t\r\n", p + 1);
    if (p == std::string::npos || (tag[p] != '"' && tag[p] != '\'')) continue;
    const std::size_t end = tag.find(tag[p], p + 1);
    if (end == std::string::npos) return {};
    return tag.substr(p + 1, end - p - 1);
  }
  return {};
}

std::string withoutFileScheme(std::string uri) {
  if (uri.rfind("file://", 0) == 0) uri.erase(0, 7);
  return uri;
}

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(kRootFileMax, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

std::string libraryFromRootDescription(const std::string& xml) {
  const std::size_t entry = findElement(xml, "MVCI_PDU_API", 0);
  if (entry == std::string::npos) return {};
  const std::size_t entryEnd = xml.find("</MVCI_PDU_API>", entry);
  const std::size_t file = findElement(xml, "LIBRARY_FILE", entry);
  // A LIBRARY_FILE after the entry's closing tag belongs to a later element and is ignored; if
  // there is no closing tag, any later LIBRARY_FILE is accepted.
  if (file == std::string::npos || (entryEnd != std::string::npos && file > entryEnd)) return {};
  const std::size_t tagEnd = xml.find('>', file);
  if (tagEnd == std::string::npos) return {};
  const std::string tag = xml.substr(file, tagEnd - file);
  std::string uri = attribute(tag, "URI");
  if (uri.empty() && xml[tagEnd - 1] != '/') {
    const std::size_t close = xml.find("</LIBRARY_FILE>", tagEnd);
    if (close != std::string::npos) uri = trim(xml.substr(tagEnd + 1, close - tagEnd - 1));
  }
  return withoutFileScheme(uri);
}

std::string rootDescriptionPath() {
  const char* root = std::getenv("KR7DVCI_ROOT");
  // An unset or empty KR7DVCI_ROOT gives /etc/pdu_api_root.xml.
  fs::path base = (root != nullptr && *root != '\0') ? fs::path(root) : fs::path("/");
  return (base / "etc" / "pdu_api_root.xml").string();
}

std::vector<std::string> librariesBesideProgram(const std::string& programDir) {
  const fs::path dir = programDir;
  return {(dir / kLibraryFileName).string(), (dir / "../lib/kr7dvci" / kLibraryFileName).string(),
          (dir / "../lib" / kLibraryFileName).string(), (dir / "../../pduapi" / kLibraryFileName).string()};
}

std::string defaultLibrary() {
  const std::string fromRoot = libraryFromRootDescription(readSmallFile(rootDescriptionPath()));
  if (!fromRoot.empty()) return fromRoot;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // If the program's own path cannot be read, no candidate beside it is tried.
  if (ec) return {};
  for (const std::string& candidate : librariesBesideProgram(self.parent_path().string())) {
    // Candidates are tried in the order librariesBesideProgram lists them; the first readable one
    // is returned with ".." parts resolved.
    if (::access(candidate.c_str(), R_OK) == 0) return fs::weakly_canonical(candidate, ec).string();
  }
  return {};
}

}  // namespace kr7::pductl
