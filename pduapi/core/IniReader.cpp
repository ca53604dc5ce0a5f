/*
 * Scans INI text one line at a time for a single key in a single section. The only state kept
 * between lines is whether the section is open, and the scan returns at the first non-empty match.
 * nextLine splits long lines so that no line is longer than kIniLineMax - 1 characters.
 */
#include "pduapi/core/IniReader.h"

#include <strings.h>

namespace kr7 {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) noexcept {
  // strncasecmp with length 0 compares equal, so an empty key matches any line that begins with
  // '='.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Next line of at most kIniLineMax - 1 characters without its line end;
// false at the end of the input.
bool nextLine(std::istream& in, std::string& line) {
  line.clear();
  char c = 0;
  bool any = false;
  // The loop stops at the limit before it reads the next character. A line of exactly kIniLineMax
  // - 1 characters therefore leaves its '\n' behind, and that '\n' is read as an empty next line.
  while (line.size() < kIniLineMax - 1 && in.get(c)) {
    any = true;
    if (c == '\n') return true;
    line.push_back(c);
  }
  // A last line with no '\n' still counts. The result is false only when not a single character
  // could be read.
  return any;
}

}  // namespace

std::string trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  // Input made only of blanks gives an empty text. For example, "  a b\t" gives "a b".
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

std::string readIniValue(std::istream& in, std::string_view section, std::string_view key) {
  std::string header;
  header.reserve(section.size() + 2);
  header.append("[").append(section).append("]");
  bool inSection = false;
  std::string line;
  while (nextLine(in, line)) {
    std::string_view view(line);
    if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
    // The header is matched anywhere in the line and with case kept, unlike the key. A later
    // header line opens the section again.
    if (view.find(header) != std::string_view::npos) {
      inSection = true;
      continue;
    }
    if (!inSection) continue;
    const auto eq = view.find('=');
    if (eq != std::string_view::npos && view.find('=', eq + 1) == std::string_view::npos &&
        equalsNoCase(view.substr(0, eq), key)) {
      std::string value = trimBlanks(view.substr(eq + 1));
      if (!value.empty()) return value;
      // An empty value does not end the search; later lines of the same section are still
      // examined.
      continue;
    }
    if (!view.empty() && view.front() == ';') continue;
    // This test comes after the key test, so a key line whose value contains '[' still counts and
    // does not close the section.
    if (view.find('[') != std::string_view::npos) inSection = false;
  }
  return {};
}

}  // namespace kr7
