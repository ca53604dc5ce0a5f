// kr7dvci-reg: reads and sets registry values, in the manner of Windows' reg.exe.
//
//   kr7dvci-reg [--file HIVE] query  KEY [/v NAME | /ve] [/s]
//   kr7dvci-reg [--file HIVE] add    KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]
//   kr7dvci-reg [--file HIVE] delete KEY [/v NAME | /ve | /va] [/f]
//   kr7dvci-reg [--file HIVE] export KEY [FILE]
//
// KEY begins with HKLM, HKEY_LOCAL_MACHINE, HKCU or HKEY_CURRENT_USER, then
// "\" and the key path. With --file the given hive file is used instead and
// the root name is optional. Options may also be written -v, -ve, ...
// REG_DWORD data is decimal or 0x-hex; REG_BINARY data is hex digits.
// Exit status: 0 success, 1 failure, 2 usage error.

#include "platform/Registry.h"

#include <strings.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace kr7::platform;

namespace {

// Prints the command synopsis to stderr and returns 2, the usage-error exit status, so callers can
// end with "return usage();".
int usage() {
  std::fputs(
      "usage:\n"
      "  kr7dvci-reg [--file HIVE] query  KEY [/v NAME | /ve] [/s]\n"
      "  kr7dvci-reg [--file HIVE] add    KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]\n"
      "  kr7dvci-reg [--file HIVE] delete KEY [/v NAME | /ve | /va] [/f]\n"
      "  kr7dvci-reg [--file HIVE] export KEY [FILE]\n"
      "KEY: HKLM\\path or HKCU\\path (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER)\n",
      stderr);
  return 2;
}

// Joins the status name with the detail text from registryErrorText, adding ": " only when that
// detail is non-empty, as in "ERROR: open key: <status>: <detail>". Always returns 1, the failure
// exit status.
int failure(const char* what, RegStatus status) {
  std::string detail = registryErrorText();
  std::fprintf(stderr, "ERROR: %s: %s%s%s\n", what, regStatusName(status), detail.empty() ? "" : ": ", detail.c_str());
  return 1;
}

// The hive file to work on, the root name used in printed key headers, and the key path inside
// that hive.
struct Target {
  std::filesystem::path file;
  std::string rootName;  // for printing
  std::string path;
};

// Matches root case-insensitively at the start of key, then requires either the end of key or a
// backslash right after it, so "HKLMX\a" is not taken as HKLM. On a match rest gets the text after
// that backslash, or is empty for a bare root: "hklm\Software\A" gives rest "Software\A".
bool startsWithRoot(const std::string& key, const char* root, std::string& rest) {
  const size_t n = std::strlen(root);
  if (key.size() < n || strncasecmp(key.c_str(), root, n) != 0) return false;
  if (key.size() > n && key[n] != '\\') return false;
  rest = key.size() > n ? key.substr(n + 1) : std::string();
  return true;
}

// A root name picks the hive through hivePath and fixes the printed root. Without one, the whole
// key is a path inside the --file hive and the file name is printed as the root. With neither, the
// key is invalid and nullopt is returned.
std::optional<Target> parseKey(const std::string& key, const std::optional<std::filesystem::path>& file) {
  Target t;
  std::string rest;
  if (startsWithRoot(key, "HKLM", rest) || startsWithRoot(key, "HKEY_LOCAL_MACHINE", rest)) {
    t.file = hivePath(Hive::LocalMachine);
    t.rootName = "HKEY_LOCAL_MACHINE";
  } else if (startsWithRoot(key, "HKCU", rest) || startsWithRoot(key, "HKEY_CURRENT_USER", rest)) {
    t.file = hivePath(Hive::CurrentUser);
    t.rootName = "HKEY_CURRENT_USER";
  } else if (file) {
    rest = key;
  } else {
    return std::nullopt;
  }
  // A given --file always replaces the hive chosen by the root name, but a root name from the key
  // is still used for printing.
  if (file) {
    t.file = *file;
    if (t.rootName.empty()) t.rootName = file->string();
  }
  t.path = rest;
  return t;
}

// Turns control bytes and DEL into '?', so a stored name or string prints on one line. Bytes from
// 0x80 up pass through unchanged.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

const char* typeName(RegType type) {
  switch (type) {
    case RegType::String:
      return "REG_SZ";
    case RegType::Dword:
      return "REG_DWORD";
    case RegType::Binary:
      return "REG_BINARY";
    default:
      return "REG_NONE";
  }
}

// A DWORD prints as lowercase 0x-hex only when exactly 4 bytes are stored, read in host byte
// order. Any other size, and binary or unknown types, fall to the hex byte dump, where bytes 01 0A
// print as "010A".
void printValue(const RegValue& v) {
  std::string data;
  if (v.type == RegType::String) {
    data = printable(v.asString());
  } else if (v.type == RegType::Dword && v.data.size() == 4) {
    uint32_t d = 0;
    std::memcpy(&d, v.data.data(), 4);
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", d);
    data = buf;
  } else {
    char buf[4];
    for (uint8_t b : v.data) {
      std::snprintf(buf, sizeof buf, "%02X", b);
      data += buf;
    }
  }
  // An empty value name is the key's default value.
  std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : printable(v.name).c_str(), typeName(v.type),
              data.c_str());
}

// Prints the key header and its values, then handles each subkey. With recursive set, the whole
// subtree is printed depth first. Without it, only each direct subkey's header is printed. The
// first status other than Ok stops the walk and is returned, and any output already printed stays.
RegStatus queryKey(const Target& t, const RegistryKey& key, bool recursive) {
  std::printf("\n%s%s%s\n", t.rootName.c_str(), key.path().empty() ? "" : "\\", key.path().c_str());
  std::vector<RegValue> values;
  if (RegStatus s = key.enumValues(values); s != RegStatus::Ok) return s;
  for (const auto& v : values) printValue(v);
  std::vector<std::string> subkeys;
  if (RegStatus s = key.enumSubKeys(subkeys); s != RegStatus::Ok) return s;
  for (const auto& name : subkeys) {
    RegistryKey sub;
    if (RegStatus s = key.openSubKey(name, sub); s != RegStatus::Ok) return s;
    if (recursive) {
      if (RegStatus s = queryKey(t, sub, true); s != RegStatus::Ok) return s;
    } else {
      std::printf("\n%s%s%s\n", t.rootName.c_str(), sub.path().empty() ? "" : "\\", sub.path().c_str());
    }
  }
  return RegStatus::Ok;
}

// Commas and spaces are dropped first, so "01,0a ff" reads as 01 0A FF, and an odd digit count
// fails. Each pair is then parsed on its own. On failure, out may hold the bytes parsed so far.
bool parseHex(const std::string& text, std::vector<uint8_t>& out) {
  std::string digits;
  for (char c : text)
    if (c != ',' && c != ' ') digits += c;
  if (digits.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = digits.substr(i, 2);
    unsigned long b = std::strtoul(pair.c_str(), &end, 16);
    // strtoul also accepts a leading sign or whitespace, as in "+1" or "\t5". The isxdigit test on
    // the first character rejects such pairs.
    if (end == nullptr || *end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    out.push_back(static_cast<uint8_t>(b));
  }
  return true;
}

// Base 0 accepts decimal, 0x-hex and also leading-zero octal, so "010" gives 8. A leading '-' is
// refused because strtoull would wrap it to a large value. errno catches overflow of unsigned long
// long, and the last test rejects values above 0xFFFFFFFF.
bool parseDword(const std::string& text, uint32_t& out) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || v > 0xffffffffull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Accepts a '/' or '-' prefix followed by the name, compared case-insensitively, so "/V", "-v" and
// "/v" are the same option. "--v" does not match "v".
bool isOption(const std::string& arg, const char* name) {
  return (arg.size() > 1 && (arg[0] == '/' || arg[0] == '-') && strcasecmp(arg.c_str() + 1, name) == 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::filesystem::path> file;
  // --file is recognised only as the very first pair of arguments.
  if (args.size() >= 2 && args[0] == "--file") {
    file = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) return usage();
  const std::string command = args[0];
  const auto target = parseKey(args[1], file);
  if (!target) {
    std::fprintf(stderr, "ERROR: invalid key name: %s\n", args[1].c_str());
    return 2;
  }

  std::optional<std::string> valueName;
  bool allValues = false;
  bool recursive = false;
  std::string type = "REG_SZ";
  std::optional<std::string> data;
  std::vector<std::string> positional;
  // After the key, options may come in any order. A later /v or /ve replaces an earlier one. Words
  // that are not options are collected as positional, and only export reads the first of them.
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next argument as this option's value by advancing the loop index. At the end of
    // the arguments it returns nullopt, and the caller reports a usage error.
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (isOption(a, "v")) {
      valueName = next();
      if (!valueName) return usage();
    } else if (isOption(a, "ve")) {
      // The empty name selects the default value; this is different from giving no /v at all.
      valueName = std::string();
    } else if (isOption(a, "va")) {
      allValues = true;
    } else if (isOption(a, "s")) {
      recursive = true;
    } else if (isOption(a, "f")) {
      // No questions are asked anyway.
    } else if (isOption(a, "t")) {
      auto t = next();
      if (!t) return usage();
      type = *t;
    } else if (isOption(a, "d")) {
      data = next();
      if (!data) return usage();
    } else {
      positional.push_back(a);
    }
  }

  if (command == "query") {
    RegistryKey key;
    if (RegStatus s = RegistryKey::open(target->file, target->path, key); s != RegStatus::Ok)
      return failure("open key", s);
    if (valueName) {
      RegValue v;
      if (RegStatus s = key.getValue(*valueName, v); s != RegStatus::Ok) return failure("query value", s);
      std::printf("\n%s%s%s\n", target->rootName.c_str(), key.path().empty() ? "" : "\\", key.path().c_str());
      printValue(v);
      return 0;
    }
    if (RegStatus s = queryKey(*target, key, recursive); s != RegStatus::Ok) return failure("query key", s);
    return 0;
  }

  // The key is created first, so "add KEY" with neither /v nor /d only creates it. /d without /v
  // sets the default value. /v without /d writes an empty REG_SZ, a REG_DWORD of 0 through the "0"
  // fallback, or zero-length binary.
  if (command == "add") {
    RegistryKey key;
    if (RegStatus s = RegistryKey::create(target->file, target->path, key); s != RegStatus::Ok)
      return failure("create key", s);
    if (!valueName && !data) return 0;
    const std::string name = valueName.value_or(std::string());
    const std::string text = data.value_or(std::string());
    RegStatus s;
    if (strcasecmp(type.c_str(), "REG_SZ") == 0) {
      s = key.setString(name, text);
    } else if (strcasecmp(type.c_str(), "REG_DWORD") == 0) {
      uint32_t d = 0;
      if (!parseDword(data.value_or("0"), d)) {
        std::fprintf(stderr, "ERROR: invalid REG_DWORD data: %s\n", text.c_str());
        return 2;
      }
      s = key.setDword(name, d);
    } else if (strcasecmp(type.c_str(), "REG_BINARY") == 0) {
      std::vector<uint8_t> bytes;
      if (!parseHex(text, bytes)) {
        std::fprintf(stderr, "ERROR: invalid REG_BINARY data: %s\n", text.c_str());
        return 2;
      }
      s = key.setBinary(name, bytes.data(), bytes.size());
    } else {
      std::fprintf(stderr, "ERROR: unsupported type: %s\n", type.c_str());
      return 2;
    }
    if (s != RegStatus::Ok) return failure("set value", s);
    return 0;
  }

  // With none of /v, /ve or /va, the key itself is removed through deleteKey. /v takes precedence
  // over /va. /va removes every value of the key and leaves its subkeys alone.
  if (command == "delete") {
    if (!valueName && !allValues) {
      if (RegStatus s = RegistryKey::deleteKey(target->file, target->path, true); s != RegStatus::Ok)
        return failure("delete key", s);
      return 0;
    }
    RegistryKey key;
    if (RegStatus s = RegistryKey::open(target->file, target->path, key); s != RegStatus::Ok)
      return failure("open key", s);
    if (valueName) {
      if (RegStatus s = key.deleteValue(*valueName); s != RegStatus::Ok) return failure("delete value", s);
      return 0;
    }
    std::vector<RegValue> values;
    if (RegStatus s = key.enumValues(values); s != RegStatus::Ok) return failure("enumerate values", s);
    // NotFound is tolerated, so a value that disappears between enumeration and deletion does not
    // fail the command.
    for (const auto& v : values)
      if (RegStatus s = key.deleteValue(v.name); s != RegStatus::Ok && s != RegStatus::NotFound)
        return failure("delete value", s);
    return 0;
  }

  if (command == "export") {
    std::string text;
    if (RegStatus s = exportHive(target->file, target->path, text); s != RegStatus::Ok) return failure("export", s);
    // With no file argument, or "-", the text goes to stdout, and the flush result decides the
    // exit status.
    if (positional.empty() || positional[0] == "-") {
      std::fwrite(text.data(), 1, text.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::ofstream out(positional[0], std::ios::binary | std::ios::trunc);
    out << text;
    // The stream is closed before it is checked, so errors that show up while flushing on close
    // are also reported.
    out.close();
    if (!out) {
      std::fprintf(stderr, "ERROR: cannot write %s\n", positional[0].c_str());
      return 1;
    }
    return 0;
  }
  // Any unknown command is a usage error.
  return usage();
}
