/*
 * Tests the file-backed registry. Keys and values written through RegistryKey are stored in a
 * per-hive text file under the fixture's temporary root. They are read back both through the API
 * and by parsing that file with RegistryHive. The tests cover awkward bytes, type checks,
 * case-insensitive names that keep their first spelling, enumeration order, recursive deletion,
 * name checks, refusing damaged files, several processes writing at once, and a command-line tool
 * sharing the same files. A hive file appears only after a first write, and failures are explained
 * by registryErrorText.
 */
#include "platform/Registry.h"

#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/RegistryHive.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kr7::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Backslashes separate levels as on Windows, so this path is four keys deep under its hive.
const char* const kKey = "Software\\NORDA K+LU GmbH\\KR7D-VCI\\Settings";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders so a hive file can be planted before the registry has made them, and
// truncates so no earlier text survives.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

RegValue makeValue(std::string name, RegType type, std::vector<uint8_t> data) {
  RegValue v;
  v.name = std::move(name);
  v.type = type;
  v.data = std::move(data);
  return v;
}

// Copies the characters byte for byte with no terminating NUL, the form string data is compared
// in.
std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Four bytes in host byte order; the raw-data comparison only holds if the registry stores DWORDs
// in this same order.
std::vector<uint8_t> dword(uint32_t d) {
  std::vector<uint8_t> v(4);
  std::memcpy(v.data(), &d, 4);
  return v;
}

class RegistryTest : public ::testing::Test {
 protected:
  test::TempRoot m_root;
};

TEST_F(RegistryTest, ValuesSurviveTheFileInBothHives) {
  // All 256 byte values, 0 through 255, so binary data must survive every possible byte.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  // Each entry tests one edge of the file format: the empty default name, quotes, backslashes and
  // control characters needing escapes, empty data, bytes above 127, an embedded NUL, both DWORD
  // extremes, and a name that looks like a section header.
  const std::vector<RegValue> table = {
      makeValue("Library", RegType::String, bytes("/opt/kr7dvci/KR7DVCILocate64.so")),
      makeValue("", RegType::String, bytes("default value")),
      makeValue("Quotes \"and\" \\slashes\\", RegType::String, bytes("a\"b\\c\n\r\t\x01\x7f end")),
      makeValue("Empty", RegType::String, {}),
      makeValue("High bytes \xc3\xa4", RegType::String, bytes("\xe4\xf6\xfc")),
      makeValue("Embedded NUL", RegType::String, {'a', 0, 'b'}),
      makeValue("Zero", RegType::Dword, dword(0)),
      makeValue("Max", RegType::Dword, dword(0xffffffffu)),
      makeValue("Time Init Wait", RegType::Dword, dword(1000)),
      makeValue("Pairing Data", RegType::Binary, all),
      makeValue("No bytes", RegType::Binary, {}),
      makeValue(std::string("[section-like]=\"x\""), RegType::String, bytes("[Software]")),
  };
  // Both hives receive the same table, so each must round-trip on its own file.
  for (Hive hive : {Hive::LocalMachine, Hive::CurrentUser}) {
    RegistryKey key;
    bool created = false;
    // In a fresh root every level of the path is missing, so created must come back true.
    ASSERT_EQ(RegistryKey::create(hive, kKey, key, &created), RegStatus::Ok) << registryErrorText();
    EXPECT_TRUE(created);
    for (const auto& v : table) ASSERT_EQ(key.setValue(v), RegStatus::Ok) << v.name << ": " << registryErrorText();

    // Read back through the API and through a fresh parse of the file.
    RegistryHive parsed;
    // On failure parse reports the line number and a message, which are printed with the
    // assertion.
    size_t line = 0;
    std::string error;
    ASSERT_TRUE(parsed.parse(readFile(hivePath(hive)), line, error)) << line << ": " << error;
    std::vector<std::string> parts;
    // splitKeyPath yields the per-level names that findKey walks down the parsed tree.
    ASSERT_EQ(splitKeyPath(kKey, parts), RegStatus::Ok);
    const RegistryHiveKey* node = parsed.findKey(parts);
    ASSERT_NE(node, nullptr);
    for (const auto& v : table) {
      RegValue got;
      ASSERT_EQ(key.getValue(v.name, got), RegStatus::Ok) << v.name;
      EXPECT_EQ(got.type, v.type) << v.name;
      EXPECT_EQ(got.data, v.data) << v.name;
      // Looks up the exact name written, so the file must keep each name as given, the empty one
      // included.
      auto it = node->values.find(v.name);
      ASSERT_NE(it, node->values.end()) << v.name;
      EXPECT_EQ(it->second.data, v.data) << v.name;
    }
  }
  // The two hives are separate files; the user's is private.
  EXPECT_EQ(hivePath(Hive::LocalMachine), m_root.path() / "var/lib/kr7dvci/registry/machine.reg");
  EXPECT_EQ(hivePath(Hive::CurrentUser), m_root.configHome() / "kr7dvci/registry/user.reg");
  // The user's hive must carry only owner read and write bits, 0600, with nothing for group or
  // others.
  EXPECT_EQ(fs::status(hivePath(Hive::CurrentUser)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RegistryTest, TypedGettersCheckTheType) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, kKey, key), RegStatus::Ok);
  // The explicit length passes all seven bytes, NUL included, to setString.
  ASSERT_EQ(key.setString("S", std::string_view("abc\0def", 7)), RegStatus::Ok);
  ASSERT_EQ(key.setDword("D", 42), RegStatus::Ok);
  const uint8_t raw[] = {1, 2, 3};
  ASSERT_EQ(key.setBinary("B", raw, sizeof raw), RegStatus::Ok);

  std::string s;
  uint32_t d = 0;
  std::vector<uint8_t> b;
  EXPECT_EQ(key.getString("S", s), RegStatus::Ok);
  EXPECT_EQ(s, "abc");  // a string ends at its first NUL
  EXPECT_EQ(key.getDword("D", d), RegStatus::Ok);
  EXPECT_EQ(d, 42u);
  EXPECT_EQ(key.getBinary("B", b), RegStatus::Ok);
  EXPECT_EQ(b, std::vector<uint8_t>({1, 2, 3}));
  // A mismatched type gives WrongType instead of a conversion; NotFound is kept for a name that
  // does not exist.
  EXPECT_EQ(key.getDword("S", d), RegStatus::WrongType);
  EXPECT_EQ(key.getString("D", s), RegStatus::WrongType);
  EXPECT_EQ(key.getBinary("D", b), RegStatus::WrongType);
  EXPECT_EQ(key.getDword("missing", d), RegStatus::NotFound);
}

TEST_F(RegistryTest, NamesCompareWithoutCase) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, "Software\\NORDA K+LU GmbH\\KR7D-VCI", key), RegStatus::Ok);
  ASSERT_EQ(key.setString("Library", "/a.so"), RegStatus::Ok);

  RegistryKey other;
  // Every level is spelled in another case, so lookup must ignore case at each level.
  ASSERT_EQ(RegistryKey::open(Hive::LocalMachine, "SOFTWARE\\norda k+lu gmbh\\kr7d-vci", other), RegStatus::Ok);
  std::string s;
  ASSERT_EQ(other.getString("LIBRARY", s), RegStatus::Ok);
  EXPECT_EQ(s, "/a.so");
  // Writing through another spelling changes the value, not its name.
  ASSERT_EQ(other.setString("library", "/b.so"), RegStatus::Ok);
  // Exactly one value remains, under its first spelling and holding the new data.
  std::vector<RegValue> values;
  ASSERT_EQ(key.enumValues(values), RegStatus::Ok);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "Library");
  EXPECT_EQ(values[0].asString(), "/b.so");
  // Creating an existing key under another spelling creates nothing.
  bool created = true;
  RegistryKey again;
  // Both existing levels are given in other spellings: created turns false and no sibling key
  // appears, as the listing of Software confirms.
  ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, "software\\NORDA K+LU GMBH", again, &created), RegStatus::Ok);
  EXPECT_FALSE(created);
  RegistryKey software;
  ASSERT_EQ(RegistryKey::open(Hive::LocalMachine, "Software", software), RegStatus::Ok);
  std::vector<std::string> names;
  ASSERT_EQ(software.enumSubKeys(names), RegStatus::Ok);
  EXPECT_EQ(names, std::vector<std::string>({"NORDA K+LU GmbH"}));
}

TEST_F(RegistryTest, EnumeratesAndDeletes) {
  RegistryKey base;
  ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, "Software\\NORDA K+LU GmbH", base), RegStatus::Ok);
  // Names are inserted out of order and in mixed case so the listing has to sort without regard to
  // case.
  for (const char* name : {"zeta", "Alpha", "QR_D_PDU_API_b", "qr_d_pdu_api_A"}) {
    RegistryKey sub;
    ASSERT_EQ(base.createSubKey(name, sub), RegStatus::Ok);
    ASSERT_EQ(sub.setString("LocalPath", name), RegStatus::Ok);
  }
  std::vector<std::string> names;
  ASSERT_EQ(base.enumSubKeys(names), RegStatus::Ok);
  // Sorted ignoring case but listed in each key's own spelling; the two qr names differ only in
  // their final letter, a before b.
  EXPECT_EQ(names, std::vector<std::string>({"Alpha", "qr_d_pdu_api_A", "QR_D_PDU_API_b", "zeta"}));

  RegistryKey deep;
  ASSERT_EQ(RegistryKey::create(Hive::LocalMachine, "Software\\NORDA K+LU GmbH\\zeta\\1.0.0", deep), RegStatus::Ok);
  // zeta has a child key, so a plain delete gives NotEmpty; passing true deletes the whole
  // subtree, and the spelling ZETA still matches.
  EXPECT_EQ(base.deleteSubKey("zeta"), RegStatus::NotEmpty);
  EXPECT_EQ(base.deleteSubKey("ZETA", true), RegStatus::Ok);
  EXPECT_EQ(deep.setString("x", "y"), RegStatus::NotFound);  // its key is gone
  // Once the key is gone, deleting it again gives NotFound instead of success.
  EXPECT_EQ(base.deleteSubKey("zeta"), RegStatus::NotFound);

  RegistryKey alpha;
  ASSERT_EQ(base.openSubKey("alpha", alpha), RegStatus::Ok);
  // Value deletion also ignores case, and a second attempt under the original spelling finds
  // nothing.
  EXPECT_EQ(alpha.deleteValue("localpath"), RegStatus::Ok);
  EXPECT_EQ(alpha.deleteValue("LocalPath"), RegStatus::NotFound);
  std::vector<RegValue> values;
  ASSERT_EQ(alpha.enumValues(values), RegStatus::Ok);
  EXPECT_TRUE(values.empty());
  // A recursive delete of the top key removes everything below it, after which it can no longer be
  // opened.
  EXPECT_EQ(RegistryKey::deleteKey(Hive::LocalMachine, "Software", true), RegStatus::Ok);
  EXPECT_EQ(RegistryKey::open(Hive::LocalMachine, "Software", base), RegStatus::NotFound);
}

TEST_F(RegistryTest, MissingHiveIsEmptyAndBadNamesAreRefused) {
  RegistryKey key;
  EXPECT_EQ(RegistryKey::open(Hive::LocalMachine, kKey, key), RegStatus::NotFound);
  // An empty path opens the hive's root; with no file present, the hive reads as empty and the
  // call succeeds.
  ASSERT_EQ(RegistryKey::open(Hive::CurrentUser, "", key), RegStatus::Ok);
  std::vector<std::string> names;
  EXPECT_EQ(key.enumSubKeys(names), RegStatus::Ok);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(fs::exists(hivePath(Hive::CurrentUser)));  // reading writes nothing

  // Refused names: an empty level from a doubled backslash, a control character, and a single
  // 256-character level.
  for (const std::string& bad : {std::string("a\\\\b"), std::string("a\\b\x01"), std::string(256, 'k')})
    EXPECT_EQ(RegistryKey::create(Hive::LocalMachine, bad, key), RegStatus::InvalidName) << bad;
  // Leading and trailing backslashes are trimmed instead of refused, and path() reports the
  // trimmed form.
  EXPECT_EQ(RegistryKey::create(Hive::LocalMachine, "\\Software\\X\\", key), RegStatus::Ok);
  EXPECT_EQ(key.path(), "Software\\X");
  // One byte over kRegMaxValueSize is enough to get TooLarge.
  EXPECT_EQ(key.setBinary("big", std::vector<uint8_t>(kRegMaxValueSize + 1).data(), kRegMaxValueSize + 1),
            RegStatus::TooLarge);
}

TEST_F(RegistryTest, DamagedHiveIsReportedWithItsLineAndNeverRewritten) {
  struct Case {
    const char* text;
    int line;
  };
  // Each damaged text is paired with the line its error must name: no header, a value before any
  // key, an unclosed key, a nine-digit dword, a malformed hex list, an unterminated string with
  // CRLF endings, a name repeated in another case, an empty key level, an unknown escape and an
  // unknown type.
  const Case cases[] = {
      {"no header here\n", 1},
      {"KR7DVCI Registry Hive 1\n\n\"v\"=\"no key\"\n", 3},
      {"KR7DVCI Registry Hive 1\n[Software\n", 2},
      {"KR7DVCI Registry Hive 1\n[A]\n\"x\"=dword:123456789\n", 3},
      {"KR7DVCI Registry Hive 1\n[A]\n\"x\"=hex:1,2\n", 3},
      {"KR7DVCI Registry Hive 1\r\n[A]\r\n\"x\"=\"unterminated\r\n", 3},
      {"KR7DVCI Registry Hive 1\n[A]\n; fine\n\"x\"=\"1\"\n\"X\"=\"2\"\n", 5},
      {"KR7DVCI Registry Hive 1\n[A\\\\B]\n", 2},
      {"KR7DVCI Registry Hive 1\n[A]\n\"x\"=\"bad \\q escape\"\n", 3},
      {"KR7DVCI Registry Hive 1\n[A]\n\"x\"=qword:1\n", 3},
  };
  const fs::path file = hivePath(Hive::LocalMachine);
  // For each case, open, create and deleteKey must all give BadHive, and the file must stay byte
  // for byte as planted, so a damaged hive is never rewritten.
  for (const auto& c : cases) {
    writeFile(file, c.text);
    RegistryKey key;
    EXPECT_EQ(RegistryKey::open(Hive::LocalMachine, "A", key), RegStatus::BadHive) << c.text;
    // The error text must start with the path, a colon, the line and a colon; rfind at position 0
    // works as a starts-with test.
    const std::string where = file.string() + ":" + std::to_string(c.line) + ":";
    EXPECT_EQ(registryErrorText().rfind(where, 0), 0u) << registryErrorText();
    EXPECT_EQ(RegistryKey::create(Hive::LocalMachine, "B", key), RegStatus::BadHive);
    EXPECT_EQ(RegistryKey::deleteKey(Hive::LocalMachine, "A", true), RegStatus::BadHive);
    EXPECT_EQ(readFile(file), c.text);
  }
  // Blank lines, comments and CRLF are fine.
  writeFile(file, "; made by hand\r\n\r\nKR7DVCI Registry Hive 1\r\n  [A]\r\n  \"x\"=dword:7  \r\n");
  RegistryKey key;
  // Comments and blank lines before the header, indentation and trailing spaces are all accepted,
  // and case-insensitive lookup finds key a and value X.
  ASSERT_EQ(RegistryKey::open(Hive::LocalMachine, "a", key), RegStatus::Ok) << registryErrorText();
  uint32_t d = 0;
  EXPECT_EQ(key.getDword("X", d), RegStatus::Ok);
  EXPECT_EQ(d, 7u);
}

// Several processes add values to one hive at once; every value must arrive.
TEST_F(RegistryTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
  constexpr int kProcesses = 3;
  constexpr int kValues = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Each forked child has its own copy of the process state, so the hive file is the only thing
    // the writers share.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      // A fresh key object is created for every value, so key creation and value writes interleave
      // across the processes.
      for (int i = 0; i < kValues; ++i) {
        RegistryKey key;
        const std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
        // Keys are created by several writers at once too.
        if (RegistryKey::create(Hive::LocalMachine, kKey, key) != RegStatus::Ok ||
            key.setDword(name, static_cast<uint32_t>(i)) != RegStatus::Ok)
          ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    // A child exits with 1 if any create or set failed; the 60 s limit allows for heavy
    // contention.
    auto st = waitProcess(pid, 60s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 0);
  }
  RegistryKey key;
  ASSERT_EQ(RegistryKey::open(Hive::LocalMachine, kKey, key), RegStatus::Ok);
  std::vector<RegValue> values;
  ASSERT_EQ(key.enumValues(values), RegStatus::Ok);
  // 3 processes times 40 values make 120; any fewer means one writer's save dropped another's
  // values.
  EXPECT_EQ(values.size(), static_cast<size_t>(kProcesses * kValues));
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kValues; ++i) {
      uint32_t d = 0;
      EXPECT_EQ(key.getDword("p" + std::to_string(p) + "_" + std::to_string(i), d), RegStatus::Ok);
      EXPECT_EQ(d, static_cast<uint32_t>(i));
    }
  }
  // No temporary file may be left beside the hive once all writers have finished.
  EXPECT_FALSE(fs::exists(hivePath(Hive::LocalMachine).string() + ".tmp"));
}

// kr7dvci-reg and the library read and write the same hives.
class RegistryToolTest : public RegistryTest {
 protected:
  // Runs the registry tool with its output in tool.out and returns its exit code, or -1 if it
  // could not start, exceeded 30 s or did not exit normally.
  int run(const std::vector<std::string>& args, std::string* output = nullptr) {
    const fs::path out = m_root.base() / "tool.out";
    SpawnOptions options;
    options.outputFile = out;
    pid_t pid = 0;
    if (spawnProcess(KR7_REG_TOOL, args, pid, options) != 0) return -1;
    auto st = waitProcess(pid, std::chrono::seconds(30));
    if (!st || !st->exited) return -1;
    if (output != nullptr) *output = readFile(out);
    return st->code;
  }
};

TEST_F(RegistryToolTest, AddQueryDeleteExport) {
  // The tool names the hive by an HKLM or HKCU prefix, while the library takes a Hive value and
  // the bare path.
  const std::string key = std::string("HKLM\\") + kKey;
  ASSERT_EQ(run({"add", key, "/v", "Name", "/d", "a \"quoted\" text"}), 0);
  // 0x3e8 is 1000, which the library reads back below.
  ASSERT_EQ(run({"add", key, "/v", "Count", "/t", "REG_DWORD", "/d", "0x3e8"}), 0);
  // The hex text 00ff10 becomes the three bytes 0x00, 0xff and 0x10.
  ASSERT_EQ(run({"add", "HKCU\\Software\\X", "/v", "Pairing Data", "/t", "REG_BINARY", "/d", "00ff10"}), 0);
  // /ve sets the default value, the one with an empty name.
  ASSERT_EQ(run({"add", key, "/ve", "/d", "default"}), 0);
  // A DWORD that does not parse makes the tool exit with 2, as an unknown hive prefix does at the
  // end.
  EXPECT_EQ(run({"add", key, "/v", "Bad", "/t", "REG_DWORD", "/d", "x12"}), 2);

  RegistryKey k;
  ASSERT_EQ(RegistryKey::open(Hive::LocalMachine, kKey, k), RegStatus::Ok);
  std::string s;
  uint32_t d = 0;
  EXPECT_EQ(k.getString("name", s), RegStatus::Ok);
  EXPECT_EQ(s, "a \"quoted\" text");
  EXPECT_EQ(k.getString("", s), RegStatus::Ok);
  EXPECT_EQ(s, "default");
  EXPECT_EQ(k.getDword("Count", d), RegStatus::Ok);
  EXPECT_EQ(d, 1000u);
  RegistryKey user;
  std::vector<uint8_t> b;
  ASSERT_EQ(RegistryKey::open(Hive::CurrentUser, "software\\x", user), RegStatus::Ok);
  EXPECT_EQ(user.getBinary("pairing data", b), RegStatus::Ok);
  EXPECT_EQ(b, std::vector<uint8_t>({0x00, 0xff, 0x10}));

  // A value the library writes after the tool's writes must appear in the tool's query, so both
  // use the same file.
  ASSERT_EQ(k.setDword("FromLibrary", 7), RegStatus::Ok);
  std::string out;
  // The long hive alias and the upper-case path are accepted too; each value prints as four
  // spaces, name, type and data joined by four spaces, DWORDs as lowercase 0x hex and binary as
  // uppercase hex.
  ASSERT_EQ(run({"query", "hkey_local_machine\\SOFTWARE", "/s"}, &out), 0);
  EXPECT_NE(out.find("    FromLibrary    REG_DWORD    0x7\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    Count    REG_DWORD    0x3e8\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    (Default)    REG_SZ    default\n"), std::string::npos) << out;
  ASSERT_EQ(run({"query", "HKCU\\Software\\X", "/v", "PAIRING DATA"}, &out), 0);
  EXPECT_NE(out.find("    Pairing Data    REG_BINARY    00FF10\n"), std::string::npos) << out;

  // The export is a hive file of its own that the library reads back.
  const fs::path exported = m_root.base() / "export.reg";
  // The export goes to a separate file, which RegistryKey::open reads directly by path.
  ASSERT_EQ(run({"export", "HKLM\\Software", exported.string()}), 0);
  RegistryKey fromExport;
  ASSERT_EQ(RegistryKey::open(exported, kKey, fromExport), RegStatus::Ok) << registryErrorText();
  EXPECT_EQ(fromExport.getDword("FromLibrary", d), RegStatus::Ok);
  EXPECT_EQ(d, 7u);
  // --file points the tool at an explicit hive file instead of the standard one.
  ASSERT_EQ(run({"--file", exported.string(), "query", kKey, "/v", "Name"}, &out), 0);
  EXPECT_NE(out.find("a \"quoted\" text"), std::string::npos) << out;

  // /f deletes without asking, and the name matches regardless of case; afterwards a query for
  // that value exits with 1.
  ASSERT_EQ(run({"delete", key, "/v", "NAME", "/f"}), 0);
  EXPECT_EQ(k.getString("Name", s), RegStatus::NotFound);
  EXPECT_EQ(run({"query", key, "/v", "Name"}), 1);
  ASSERT_EQ(run({"delete", "HKLM\\Software", "/f"}), 0);
  EXPECT_EQ(RegistryKey::open(Hive::LocalMachine, "Software", k), RegStatus::NotFound);
  EXPECT_EQ(run({"query", "HKXX\\Software"}), 2);
}

}  // namespace
}  // namespace kr7::platform
