// Reading one value out of INI text, by the rules of the configuration file:
// a line containing "[<section>]" opens the section; in it a line with
// exactly one "=" whose left side equals the key (any case, blanks kept) gives
// its right side, blank-trimmed; the first non-empty value wins; lines that
// begin with ";" are comments; any other line with "[" ends the section.
// CR before the line end is ignored.
#pragma once

#include <istream>
#include <string>
#include <string_view>

namespace kr7 {

// Longest line examined; the rest of a longer line is read as further lines.
inline constexpr std::size_t kIniLineMax = 4096;

// The value, or an empty text when the section, the key or a non-empty value is missing.
std::string readIniValue(std::istream& in, std::string_view section, std::string_view key);

// Blank-trimmed copy (spaces, tabs, CR, LF).
std::string trimBlanks(std::string_view text);

}  // namespace kr7
