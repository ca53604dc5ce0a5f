// The root, module and cable description files: well-formed (xmllint) and in
// agreement with the library's own tables. The files are read with Python's
// ElementTree (description_tree.py), not with code of this project.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/CObjectIdCatalogue.h"
#include "pduapi/core/ComParamCatalogue.h"
#include "pduapi/doip/CModule_DOIP.h"
#include "pduapi/vci/VciModuleKinds.h"
#include "pduapi/vci/VciResourceTables.h"

namespace kr7 {
namespace {

// An unset variable yields an empty string rather than a null pointer, so the paths built from
// KR7_BUILD_DIR then start at "/description".
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// All three description files are looked up under the build directory's description folder, not
// where they are installed.
std::string buildDir() { return env("KR7_BUILD_DIR"); }
std::string mdfPath() { return buildDir() + "/description/PDUAPI_NORDA_K+LU_QR_MDF.xml"; }
std::string cdfPath() { return buildDir() + "/description/PDUAPI_NORDA_K+LU_QR_CDF.xml"; }
std::string rootPath() { return buildDir() + "/description/pdu_api_root.xml"; }

// status stays -1 only when popen fails. Otherwise it holds pclose's wait status, which is 0 only
// when the command exited with 0.
struct Result {
  int status = -1;
  std::string out;
};

// Only the command's standard output is collected, read in 4096-byte chunks until fread returns 0.
// Standard error reaches out only when the command redirects it, as the xmllint call does with
// 2>&1.
Result run(const std::string& command) {
  Result r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// Wraps the text in single quotes so the shell passes a path with spaces or '+' as one word.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Records of the description files: kind -> lines of the remaining words.
std::multimap<std::string, std::vector<std::string>> records() {
  // The script gets the files in the order module, cable, root. A failing script is reported with
  // its output through EXPECT rather than ASSERT, so whatever it printed is still parsed and
  // returned.
  const Result r = run("/usr/bin/python3 " + quoted(env("KR7_SOURCE_DIR") + "/tests/install/description_tree.py") +
                       " " + quoted(mdfPath()) + " " + quoted(cdfPath()) + " " + quoted(rootPath()));
  EXPECT_EQ(r.status, 0) << r.out;
  std::multimap<std::string, std::vector<std::string>> out;
  std::istringstream in(r.out);
  std::string line;
  // Each output line is split on whitespace. For example, "REF ISO_15765_3_on_ISO_15765_2
  // CP_CanPhysReqId 2016" becomes kind REF with the rest {protocol, ComParam, default}.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, w;
    words >> kind;
    std::vector<std::string> rest;
    while (words >> w) rest.push_back(w);
    // A multimap keeps every record, repeats included, so callers can count them.
    out.emplace(kind, rest);
  }
  return out;
}

// Takes word index of every record of that kind and skips records too short to have it. Repeats
// collapse in the set, so comparing columns checks which names occur, not how often.
std::set<std::string> column(const std::multimap<std::string, std::vector<std::string>>& recs, const std::string& kind,
                             std::size_t index) {
  std::set<std::string> out;
  auto [b, e] = recs.equal_range(kind);
  for (auto it = b; it != e; ++it) {
    if (it->second.size() > index) out.insert(it->second[index]);
  }
  return out;
}

// What the library's sets hold, as the description file names it.
std::set<std::string> comParamsOfTheLibrary() {
  std::set<std::string> names;
  auto take = [&names](const AComParamSet* set) {
    if (set == nullptr) return;
    for (const ComParam& p : set->parameters()) names.insert(findComParam(p.id)->name);
  };
  for (const ProtocolEntry& e : protocolCatalogue()) {
    const ComParamSets sets = makeComParamSets(e.protocolId, false);
    take(sets.application.get());
    take(sets.transport.get());
  }
  // The transport set built for protocol id 0 with the second argument true is added on top of the
  // per-protocol sets.
  take(makeComParamSets(0, true).transport.get());
  // Physical sets of buses 0 to 5, six in all.
  for (std::uint32_t bus = 0; bus < 6; ++bus) take(makePhysicalComParamSet(bus).get());
  return names;
}

TEST(DescriptionFiles, AreWellFormed) {
  for (const std::string& file : {mdfPath(), cdfPath(), rootPath()}) {
    const Result r = run("xmllint --noout " + quoted(file) + " 2>&1");
    EXPECT_EQ(r.status, 0) << file << ": " << r.out;
  }
}

// In PROTOCOL records, word 0 is the object id and word 1 the name. The names must match the
// catalogue exactly, and each id must be the one CObjectIdCatalogue assigns, compared as decimal
// text.
TEST(DescriptionFiles, ProtocolsAreThoseOfTheCatalogue) {
  const auto recs = records();
  std::set<std::string> expected;
  for (const ProtocolEntry& e : protocolCatalogue()) expected.insert(e.name);
  EXPECT_EQ(column(recs, "PROTOCOL", 1), expected);
  auto [b, e] = recs.equal_range("PROTOCOL");
  for (auto it = b; it != e; ++it) {
    const auto id = CObjectIdCatalogue::lookup(PDU_OBJT_PROTOCOL, it->second[1]);
    ASSERT_TRUE(id.has_value()) << it->second[1];
    EXPECT_EQ(std::to_string(*id), it->second[0]) << it->second[1];
  }
}

// COMPARAM records follow the same layout as PROTOCOL records, with id first and name second.
TEST(DescriptionFiles, ComParamsAreThoseTheLibraryHolds) {
  const auto recs = records();
  EXPECT_EQ(column(recs, "COMPARAM", 1), comParamsOfTheLibrary());
  auto [b, e] = recs.equal_range("COMPARAM");
  for (auto it = b; it != e; ++it) {
    const auto id = CObjectIdCatalogue::lookup(PDU_OBJT_COMPARAM, it->second[1]);
    ASSERT_TRUE(id.has_value()) << it->second[1];
    EXPECT_EQ(std::to_string(*id), it->second[0]) << it->second[1];
  }
  // Every reference names a ComParam the file describes.
  const std::set<std::string> described = column(recs, "COMPARAM", 1);
  for (const std::string& name : column(recs, "REF", 1)) EXPECT_TRUE(described.count(name)) << name;
}

// In REF records, word 0 is the protocol, word 1 the ComParam and word 2 its default. Each
// protocol must list exactly the union of its application and transport sets.
TEST(DescriptionFiles, EachProtocolListsItsSetsWithTheirDefaults) {
  const auto recs = records();
  for (const ProtocolEntry& p : protocolCatalogue()) {
    std::set<std::string> expected;
    const ComParamSets sets = makeComParamSets(p.protocolId, false);
    for (const AComParamSet* s : {sets.application.get(), sets.transport.get()}) {
      if (s == nullptr) continue;
      for (const ComParam& c : s->parameters()) expected.insert(findComParam(c.id)->name);
    }
    std::set<std::string> listed;
    auto [b, e] = recs.equal_range("REF");
    for (auto it = b; it != e; ++it) {
      if (it->second[0] == p.name) listed.insert(it->second[1]);
    }
    EXPECT_EQ(listed, expected) << p.name;
  }
  // A known default: UDS on CAN requests go to 0x7E0.
  bool found = false;
  auto [b, e] = recs.equal_range("REF");
  for (auto it = b; it != e; ++it) {
    if (it->second[0] == "ISO_15765_3_on_ISO_15765_2" && it->second[1] == "CP_CanPhysReqId") {
      found = true;
      // A REF without a default compares as an empty string and fails. Defaults are written in
      // decimal, so 0x7E0 appears as 2016.
      EXPECT_EQ(it->second.size() > 2 ? it->second[2] : "", "2016");
    }
  }
  EXPECT_TRUE(found);
}

// A resource is identified by id, name and module kind together. The set comparison ignores
// repeats, so the count check against rows is what catches an extra or duplicated RESOURCE record.
TEST(DescriptionFiles, ResourcesAreThoseOfTheModuleKinds) {
  const auto recs = records();
  std::set<std::string> expected;
  std::size_t rows = 0;
  for (const VciModuleKindInfo& k : vciModuleKindInfos()) {
    for (const VciResourceRow& r : vciResourceTable(k.kind)) {
      char id[16];
      // "0x" plus eight uppercase hex digits plus the terminator needs 11 bytes, within the 16
      // given. For example, 0x30012001 prints unchanged.
      std::snprintf(id, sizeof id, "0x%08X", r.resourceId);
      expected.insert(std::string(id) + " " + r.name + " " + k.name);
      ++rows;
    }
  }
  // One DoIP resource is expected for each kind number 0 to 3, named by kindName.
  for (int kind = 0; kind <= 3; ++kind) {
    expected.insert(std::string("0x30070001 ") + CModule_DOIP::kResourceName + " " + CDoIPModuleBase::kindName(kind));
    ++rows;
  }
  std::set<std::string> listed;
  auto [b, e] = recs.equal_range("RESOURCE");
  std::size_t count = 0;
  for (auto it = b; it != e; ++it, ++count) listed.insert(it->second[0] + " " + it->second[1] + " " + it->second[2]);
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(count, rows);
  // column returns a set, so this count is 0 or 1 and checks only that some MODULE_TYPE record
  // names the module type in word 1.
  EXPECT_EQ(column(recs, "MODULE_TYPE", 1).count("KR7D-VCI"), 1u);
}

// Word 0 of the CABLE records must be exactly the two fixed cable ids, in decimal.
TEST(DescriptionFiles, CablesOfTheFixedCableIds) {
  const auto recs = records();
  EXPECT_EQ(column(recs, "CABLE", 0),
            (std::set<std::string>{std::to_string(kIqarCableId), std::to_string(kKdt7302CableId)}));
}

// In ROOT records, word 0 is the key and word 1 the URI. A later record with the same key
// overwrites the earlier one, and a missing key reads as an empty string through operator[] and
// fails.
TEST(DescriptionFiles, RootFileNamesTheInstalledFiles) {
  const auto recs = records();
  std::map<std::string, std::string> uri;
  auto [b, e] = recs.equal_range("ROOT");
  for (auto it = b; it != e; ++it) uri[it->second[0]] = it->second[1];
  EXPECT_EQ(uri["LIBRARY_FILE"], "file:///usr/lib/kr7dvci/PDUAPI_NORDA_K+LU_QR.so");
  EXPECT_EQ(uri["MODULE_DESCRIPTION"], "file:///usr/share/kr7dvci/PDUAPI_NORDA_K+LU_QR_MDF.xml");
  EXPECT_EQ(uri["CABLE_DESCRIPTION"], "file:///usr/share/kr7dvci/PDUAPI_NORDA_K+LU_QR_CDF.xml");
}

}  // namespace
}  // namespace kr7
