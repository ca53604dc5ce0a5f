/*
 * Reads and writes the registry hive text format. parse goes through the text line by line: the
 * header must come first, each section line selects its key (creating it and its parents through
 * splitKeyPath and findOrAdd), and each value line is decoded by readQuoted and parseData into the
 * key selected last. serialize walks the tree back out through serializeTree and serializeValue,
 * quoting names and strings with regQuote in the escapes that readQuoted accepts. Keys and values
 * sit in maps ordered by RegNameLess, so lookups ignore ASCII case and output comes out in
 * case-insensitive order.
 */
#include "platform/RegistryHive.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace kr7::platform {

namespace {

// Only A-Z are folded; bytes from 0x80 up stay as they are, so non-ASCII names compare byte for
// byte.
inline unsigned char lower(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// C0 controls and DEL, the bytes the format never stores unescaped.
bool isControl(unsigned char c) noexcept { return c < 0x20 || c == 0x7f; }

constexpr char kHex[] = "0123456789abcdef";

// Reads a quoted text starting at text[pos] == '"'. On success pos is just
// past the closing quote.
bool readQuoted(std::string_view text, size_t& pos, std::string& out, std::string& error) {
  out.clear();
  // Skips the opening quote; callers only call this with text[pos] == '"'.
  ++pos;
  while (pos < text.size()) {
    char c = text[pos++];
    if (c == '"') return true;
    if (c == '\\') {
      // A backslash as the last byte leaves the loop and ends as "unterminated text".
      if (pos >= text.size()) break;
      char e = text[pos++];
      switch (e) {
        case '\\':
          out.push_back('\\');
          break;
        case '"':
          out.push_back('"');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'x': {
          // Exactly two hex digits must follow, e.g. "\x1b" gives byte 1*16 + 11 = 27.
          if (pos + 2 > text.size() || hexDigit(text[pos]) < 0 || hexDigit(text[pos + 1]) < 0) {
            error = "bad \\x escape";
            return false;
          }
          out.push_back(static_cast<char>(hexDigit(text[pos]) * 16 + hexDigit(text[pos + 1])));
          pos += 2;
          break;
        }
        default:
          error = "unknown escape";
          return false;
      }
      continue;
    }
    // A raw tab is accepted although regQuote writes it as \t; every other control byte must be
    // escaped.
    if (isControl(static_cast<unsigned char>(c)) && c != '\t') {
      error = "control character in text";
      return false;
    }
    out.push_back(c);
    // Quoted value names pass through here too; validValueName later narrows them to
    // kRegMaxValueNameLength.
    if (out.size() > kRegMaxValueSize) {
      error = "text too long";
      return false;
    }
  }
  error = "unterminated text";
  return false;
}

// True at or past the end, so trailing spaces and tabs after data are allowed.
bool onlySpaceFrom(std::string_view text, size_t pos) noexcept {
  for (; pos < text.size(); ++pos)
    if (text[pos] != ' ' && text[pos] != '\t') return false;
  return true;
}

// Gets everything after '=', with no leading blanks allowed; the prefix chooses the type, and
// value.name is left untouched.
bool parseData(std::string_view text, RegValue& value, std::string& error) {
  size_t pos = 0;
  if (!text.empty() && text[0] == '"') {
    std::string s;
    if (!readQuoted(text, pos, s, error)) return false;
    if (!onlySpaceFrom(text, pos)) {
      error = "text after value";
      return false;
    }
    value.type = RegType::String;
    value.data.assign(s.begin(), s.end());
    return true;
  }
  constexpr std::string_view kDword = "dword:";
  constexpr std::string_view kBinary = "hex:";
  // The prefixes are case-sensitive: "DWORD:1" is an unknown value type.
  if (text.substr(0, kDword.size()) == kDword) {
    pos = kDword.size();
    uint32_t v = 0;
    size_t digits = 0;
    // At most 8 digits, so v cannot overflow 32 bits; "dword:000003e8" gives 1000, stored in host
    // order by the memcpy below.
    while (pos < text.size() && hexDigit(text[pos]) >= 0) {
      if (++digits > 8) {
        error = "dword longer than 8 digits";
        return false;
      }
      v = v * 16 + static_cast<uint32_t>(hexDigit(text[pos++]));
    }
    // Rejects "dword:" with no digits and trailing junk such as "dword:12z".
    if (digits == 0 || !onlySpaceFrom(text, pos)) {
      error = "bad dword";
      return false;
    }
    value.type = RegType::Dword;
    value.data.resize(4);
    std::memcpy(value.data.data(), &v, 4);
    return true;
  }
  if (text.substr(0, kBinary.size()) == kBinary) {
    pos = kBinary.size();
    value.type = RegType::Binary;
    value.data.clear();
    // "hex:" alone is a valid empty binary value.
    if (onlySpaceFrom(text, pos)) return true;
    for (;;) {
      // Each byte is two digits with commas and no blanks between them: "hex:4b,52" gives 2 bytes,
      // while "hex:4b, 52" and "hex:4b," fail here.
      if (pos + 2 > text.size() || hexDigit(text[pos]) < 0 || hexDigit(text[pos + 1]) < 0) {
        error = "bad hex byte";
        return false;
      }
      // Checked before the push, so at most kRegMaxValueSize bytes are kept.
      if (value.data.size() >= kRegMaxValueSize) {
        error = "binary value too long";
        return false;
      }
      value.data.push_back(static_cast<uint8_t>(hexDigit(text[pos]) * 16 + hexDigit(text[pos + 1])));
      pos += 2;
      if (pos < text.size() && text[pos] == ',') {
        ++pos;
        continue;
      }
      if (!onlySpaceFrom(text, pos)) {
        error = "bad hex list";
        return false;
      }
      return true;
    }
  }
  error = "unknown value type";
  return false;
}

// The empty name is written as @, which parse reads back as the empty name; Binary and any other
// non-String, non-Dword type are written as a hex: list.
void serializeValue(std::string& out, const RegValue& v) {
  out += v.name.empty() ? std::string("@") : regQuote(v.name);
  out += '=';
  switch (v.type) {
    case RegType::String:
      out += regQuote(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size()));
      break;
    case RegType::Dword: {
      uint32_t d = 0;
      // Copies at most 4 bytes into a zeroed word; shorter data leaves the remaining bytes zero.
      std::memcpy(&d, v.data.data(), v.data.size() < 4 ? v.data.size() : 4);
      char buf[16];
      // Always 8 lowercase digits (1000 gives dword:000003e8), within the 8-digit limit parseData
      // enforces.
      std::snprintf(buf, sizeof buf, "dword:%08x", d);
      out += buf;
      break;
    }
    default:
      out += "hex:";
      for (size_t i = 0; i < v.data.size(); ++i) {
        if (i != 0) out += ',';
        out += kHex[v.data[i] >> 4];
        out += kHex[v.data[i] & 15];
      }
      break;
  }
  out += '\n';
}

// Sections are written for keys with values and for non-root leaf keys, so empty leaves survive a
// round trip; the root with values gets "[]", which parse maps back to the root.
void serializeTree(std::string& out, const RegistryHiveKey& key, const std::string& path, bool isRoot) {
  // A key without values that has subkeys is implied by their sections.
  if (!key.values.empty() || (!isRoot && key.subkeys.empty())) {
    out += '\n';
    out += '[';
    out += path;
    out += "]\n";
    for (const auto& [name, value] : key.values) serializeValue(out, value);
  }
  // Recurses in map order and builds each full path by joining with a backslash.
  for (const auto& [name, sub] : key.subkeys)
    serializeTree(out, *sub, path.empty() ? sub->name : path + '\\' + sub->name, false);
}

}  // namespace

// "Abc" and "aBC" are equivalent, so a map keeps whichever string was inserted first; a shorter
// common prefix sorts first ("abc" before "ABCD").
bool RegNameLess::operator()(const std::string& a, const std::string& b) const noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = lower(static_cast<unsigned char>(a[i]));
    unsigned char y = lower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool regNameEqual(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// unique_ptr cannot be copied, so subkeys are copied deeply one by one.
RegistryHiveKey::RegistryHiveKey(const RegistryHiveKey& other) : name(other.name), values(other.values) {
  for (const auto& [n, sub] : other.subkeys) subkeys.emplace(n, std::make_unique<RegistryHiveKey>(*sub));
}

RegistryHiveKey* RegistryHiveKey::find(std::string_view n) noexcept {
  // The comparator takes std::string, so the lookup builds one.
  auto it = subkeys.find(std::string(n));
  return it == subkeys.end() ? nullptr : it->second.get();
}

const RegistryHiveKey* RegistryHiveKey::find(std::string_view n) const noexcept {
  auto it = subkeys.find(std::string(n));
  return it == subkeys.end() ? nullptr : it->second.get();
}

RegistryHiveKey& RegistryHiveKey::findOrAdd(std::string_view n, bool* created) {
  // An existing key matched without regard to case is returned with its stored name:
  // findOrAdd("SOFTWARE") after "Software" yields the same key, still named "Software".
  auto [it, inserted] = subkeys.try_emplace(std::string(n));
  if (inserted) {
    it->second = std::make_unique<RegistryHiveKey>();
    it->second->name = std::string(n);
  }
  if (created != nullptr) *created = inserted;
  return *it->second;
}

bool validKeyName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kRegMaxKeyNameLength) return false;
  for (char c : name)
    if (c == '\\' || isControl(static_cast<unsigned char>(c))) return false;
  return true;
}

// Only the length is checked; the empty name is the default value.
bool validValueName(std::string_view name) noexcept { return name.size() <= kRegMaxValueNameLength; }

RegStatus splitKeyPath(std::string_view path, std::vector<std::string>& parts) noexcept {
  parts.clear();
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  while (!path.empty()) {
    size_t sep = path.find('\\');
    std::string_view part = path.substr(0, sep);
    // Checked before each push, so a path of more than kRegMaxKeyDepth parts fails.
    if (!validKeyName(part) || parts.size() >= kRegMaxKeyDepth) return RegStatus::InvalidName;
    parts.emplace_back(part);
    if (sep == std::string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  return RegStatus::Ok;
}

// Bytes from 0x80 up pass unchanged; other control bytes become \xHH in lowercase, e.g. byte 1
// gives \x01.
std::string regQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (isControl(static_cast<unsigned char>(c))) {
          out += "\\x";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[static_cast<unsigned char>(c) & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// root and line are reset first, so on failure line names the failing line; blank and comment
// lines are counted too.
bool RegistryHive::parse(std::string_view text, size_t& line, std::string& error) {
  root = RegistryHiveKey();
  line = 0;
  if (text.size() > kRegMaxHiveSize) {
    error = "hive larger than the maximum";
    return false;
  }
  RegistryHiveKey* current = nullptr;
  bool sawHeader = false;
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos < text.size()) {
    ++line;
    size_t end = text.find('\n', pos);
    // A last line without a newline is still read.
    std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view s = raw;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Only whole lines can be comments; a ';' after content is not one.
    if (s.empty() || s.front() == ';') continue;
    // The first line with content must equal kHeader once trailing blanks are trimmed.
    if (!sawHeader) {
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      if (s != kHeader) {
        error = "missing header \"" + std::string(kHeader) + "\"";
        return false;
      }
      sawHeader = true;
      continue;
    }
    if (s.front() == '[') {
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      if (s.size() < 2 || s.back() != ']') {
        error = "section without closing ']'";
        return false;
      }
      std::string_view path = s.substr(1, s.size() - 2);
      if (splitKeyPath(path, parts) != RegStatus::Ok) {
        error = "bad key path";
        return false;
      }
      current = &root;
      // A section repeated later selects the same key again (case-insensitively) and adds to it.
      for (const auto& part : parts) current = &current->findOrAdd(part, nullptr);
      continue;
    }
    if (s.front() != '"' && s.front() != '@') {
      error = "unrecognised line";
      return false;
    }
    // There is no implicit root: a value line before any section fails.
    if (current == nullptr) {
      error = "value line without key";
      return false;
    }
    RegValue value;
    size_t p = 0;
    // '@' must be followed directly by '='; "@ =" fails the check below.
    if (s.front() == '@') {
      p = 1;
    } else if (!readQuoted(s, p, value.name, error)) {
      return false;
    }
    if (!validValueName(value.name)) {
      error = "value name too long";
      return false;
    }
    // No blanks are allowed before '='.
    if (p >= s.size() || s[p] != '=') {
      error = "expected '=' after value name";
      return false;
    }
    if (!parseData(s.substr(p + 1), value, error)) return false;
    // The check ignores case and spans repeated sections of one key, so "A" and "a" collide.
    if (current->values.count(value.name) != 0) {
      error = "duplicate value";
      return false;
    }
    // Copies the name because the value it is moved with keeps its own copy.
    std::string key = value.name;
    current->values.emplace(std::move(key), std::move(value));
  }
  // A file of only blank lines and comments is an empty hive.
  return true;
}

// A hive with no values and no subkeys serialises as the header line alone.
std::string RegistryHive::serialize() const {
  std::string out(kHeader);
  out += '\n';
  serializeTree(out, root, "", true);
  return out;
}

std::string RegistryHive::serializeKey(const RegistryHiveKey& key, const std::string& path) {
  std::string out(kHeader);
  out += '\n';
  // isRoot only for the empty path, so an exported non-root key without values or subkeys still
  // gets its section.
  serializeTree(out, key, path, path.empty());
  return out;
}

// Each part is looked up case-insensitively; an empty vector gives the root.
RegistryHiveKey* RegistryHive::findKey(const std::vector<std::string>& parts) noexcept {
  RegistryHiveKey* k = &root;
  for (const auto& part : parts) {
    k = k->find(part);
    if (k == nullptr) return nullptr;
  }
  return k;
}

const RegistryHiveKey* RegistryHive::findKey(const std::vector<std::string>& parts) const noexcept {
  const RegistryHiveKey* k = &root;
  for (const auto& part : parts) {
    k = k->find(part);
    if (k == nullptr) return nullptr;
  }
  return k;
}

}  // namespace kr7::platform
