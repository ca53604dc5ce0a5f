// The VCI kinds' resource tables against the rules and names they are given by.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "pduapi/core/CResourceTable.h"
#include "pduapi/vci/VciLinkSlots.h"
#include "pduapi/vci/VciResourceTables.h"

namespace kr7 {
namespace {

// Linear scan that returns the first row whose name equals the given string, or nullptr if none
// does.
const VciResourceRow* findByName(VciModuleKind kind, const std::string& name) {
  for (const auto& row : vciResourceTable(kind))
    if (name == row.name) return &row;
  return nullptr;
}

TEST(VciResourceTables, RowCounts) {
  // Counts per kind; LXconnect's 67 is 3 CAN buses times 6 protocols, plus 2 K-lines times 2
  // protocols times 12 pins, plus one monitor row.
  EXPECT_EQ(vciResourceTable(VciModuleKind::KLUX).size(), 67u);
  EXPECT_EQ(vciResourceTable(VciModuleKind::IQAR).size(), 24u);
  EXPECT_EQ(vciResourceTable(VciModuleKind::KDT7302).size(), 29u);
  EXPECT_EQ(vciResourceTable(VciModuleKind::KR7D_VCI).size(), 29u);
  EXPECT_EQ(vciResourceTable(VciModuleKind::LM_QR).size(), 29u);
  EXPECT_EQ(vciResourceTable(VciModuleKind::LM_QR_24).size(), 32u);
  EXPECT_EQ(vciResourceTable(VciModuleKind::ZandorConnect).size(), 10u);
}

// The LXconnect table is written out row by row; here it is rebuilt from its rule.
TEST(VciResourceTables, KluxFollowsItsRule) {
  struct Can {
    unsigned controller, bus, hi, low, code;
    const char* part;
  };
  struct Kind {
    unsigned n;
    const char* name;
    unsigned protocol, group, max;
  };
  const Can cans[] = {
      {0, 0, 6, 14, 0x000, "CAN1_HS"}, {1, 0, 12, 13, 0x100, "CAN2_HS"}, {1, 1, 12, 13, 0x110, "CAN2_LS"}};
  const Kind kinds[] = {{1, "UDS", 2, 0, 100},  {2, "KWP2000", 1, 0, 100}, {3, "RAWCAN", 17, 1, 30},
                        {4, "OBD", 10, 2, 100}, {5, "TP20", 100, 3, 30},   {6, "TP16", 101, 3, 30}};
  const unsigned kPins[] = {1, 2, 3, 6, 7, 9, 10, 11, 12, 13, 14, 15};
  std::vector<VciResourceRow> expected;
  for (const auto& c : cans)
    for (const auto& k : kinds) {
      static std::vector<std::string> names;  // keep the strings alive
      names.push_back(std::string("LXCONNECT_") + k.name + "_ON_" + c.part);
      // Ids add the bus code and the protocol number to 0x30012000, so UDS on CAN2_LS is
      // 0x30012000 + 0x110 + 1 = 0x30012111.
      expected.push_back({0x30012000u + c.code + k.n,
                          nullptr,
                          static_cast<std::uint8_t>(c.controller),
                          static_cast<std::uint8_t>(k.group),
                          static_cast<std::uint16_t>(k.max),
                          c.bus,
                          k.protocol,
                          2,
                          {{{c.hi, VciPinType::kHi}, {c.low, VciPinType::kLow}}}});
      // Rows hold a bare const char*, so each name points into a string kept in the static vector.
      expected.back().name = names.back().c_str();
    }
  static std::vector<std::string> kNames;
  // The 48 K-line names fit in 64, so later pushes do not reallocate and the c_str pointers
  // already stored stay valid.
  kNames.reserve(64);
  for (unsigned line = 1; line <= 2; ++line) {
    const unsigned code = line == 1 ? 0x200 : 0x300;
    for (unsigned qb = 0; qb < 2; ++qb)
      for (unsigned i = 1; i <= 12; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "LXCONNECT_%s_ON_KLINE%u_%02u", qb ? "QB2000" : "KWP2000", line, kPins[i - 1]);
        kNames.push_back(name);
        expected.push_back({0x30012000u + code + qb * 12 + i,
                            kNames.back().c_str(),
                            static_cast<std::uint8_t>(line - 1),
                            static_cast<std::uint8_t>(qb ? 3 : 0),
                            1,
                            2,
                            qb ? 102u : 0u,
                            1,
                            {{{kPins[i - 1], VciPinType::kK}, {}}}});
      }
  }
  // The monitor row: controller 255, at most 4 links, protocol 200 and no pins.
  expected.push_back({0x3001F001, "LXCONNECT_CAN_MONITOR", 255, 0, 4, 0, 200, 0, {}});

  const auto table = vciResourceTable(VciModuleKind::KLUX);
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& a = table[i];
    const auto& e = expected[i];
    EXPECT_EQ(a.resourceId, e.resourceId) << i;
    EXPECT_STREQ(a.name, e.name) << i;
    EXPECT_EQ(a.controller, e.controller) << a.name;
    EXPECT_EQ(a.group, e.group) << a.name;
    EXPECT_EQ(a.maxLinks, e.maxLinks) << a.name;
    EXPECT_EQ(a.busType, e.busType) << a.name;
    EXPECT_EQ(a.protocol, e.protocol) << a.name;
    // ASSERT, not EXPECT, so the pin loop never indexes past a row whose pin count differs from
    // the rule.
    ASSERT_EQ(a.numPins, e.numPins) << a.name;
    for (unsigned p = 0; p < a.numPins; ++p) {
      EXPECT_EQ(a.pins[p].number, e.pins[p].number) << a.name;
      EXPECT_EQ(a.pins[p].type, e.pins[p].type) << a.name;
    }
  }
}

TEST(VciResourceTables, NamedLookups) {
  const auto* qb = findByName(VciModuleKind::KLUX, "LXCONNECT_QB2000_ON_KLINE2_15");
  ASSERT_NE(qb, nullptr);
  EXPECT_EQ(qb->resourceId, 0x30012318u);
  const auto* mon = findByName(VciModuleKind::KDT7302, "KDT7302_CAN_MONITOR");
  ASSERT_NE(mon, nullptr);
  EXPECT_EQ(mon->resourceId, 0x300BF001u);
  // LM QR 24: bus type 2, protocol 0, the single pin 11 K.
  std::vector<std::uint32_t> ids;
  // Searches LM QR 24 by properties instead of by name and expects exactly one matching id.
  for (const auto& row : vciResourceTable(VciModuleKind::LM_QR_24))
    if (row.busType == 2 && row.protocol == 0 && row.numPins == 1 && row.pins[0].number == 11 &&
        row.pins[0].type == VciPinType::kK)
      ids.push_back(row.resourceId);
  EXPECT_EQ(ids, std::vector<std::uint32_t>{0x300A020Du});
  const auto* two = findByName(VciModuleKind::KDT7302, "KDT7302_KWP2000_KLINE1_OBD7_15");
  ASSERT_NE(two, nullptr);
  ASSERT_EQ(two->numPins, 2);
  EXPECT_EQ(two->pins[1].number, 15u);
  // Two-pin K-line rows carry the second pin as type kL.
  EXPECT_EQ(two->pins[1].type, VciPinType::kL);
}

// KR7D-VCI and LM QR repeat the KDT7302 rows: same ids (LM QR in 0x3004xxxx),
// names with their own prefix.
TEST(VciResourceTables, Kdt7302FamilyRows) {
  const auto kdt = vciResourceTable(VciModuleKind::KDT7302);
  const auto kr7 = vciResourceTable(VciModuleKind::KR7D_VCI);
  const auto lm = vciResourceTable(VciModuleKind::LM_QR);
  ASSERT_EQ(kdt.size(), kr7.size());
  ASSERT_EQ(kdt.size(), lm.size());
  for (std::size_t i = 0; i < kdt.size(); ++i) {
    // substr(8) drops the eight characters of the KDT7302_ prefix.
    const std::string base = std::string(kdt[i].name).substr(8);  // after "KDT7302_"
    EXPECT_EQ(kr7[i].resourceId, kdt[i].resourceId);
    EXPECT_EQ(std::string(kr7[i].name), "KR7D_VCI_" + base);
    // Only the top half of the id changes for LM QR: 0x300BF001 becomes 0x3004F001.
    EXPECT_EQ(lm[i].resourceId, (kdt[i].resourceId & 0xFFFFu) | 0x30040000u);
    EXPECT_EQ(std::string(lm[i].name), "LM_QR_" + base);
    for (const auto* row : {&kr7[i], &lm[i]}) {
      EXPECT_EQ(row->controller, kdt[i].controller);
      EXPECT_EQ(row->group, kdt[i].group);
      EXPECT_EQ(row->maxLinks, kdt[i].maxLinks);
      EXPECT_EQ(row->busType, kdt[i].busType);
      EXPECT_EQ(row->protocol, kdt[i].protocol);
      EXPECT_EQ(row->numPins, kdt[i].numPins);
    }
  }
}

// Ids and names are unique within a table; every table ends with its monitor
// row; a group's rows agree on their maximum.
TEST(VciResourceTables, Consistency) {
  // Checks run for every kind in kVciModuleKinds.
  for (const auto kind : kVciModuleKinds) {
    const auto table = vciResourceTable(kind);
    std::set<std::uint32_t> ids;
    std::set<std::string> names;
    for (const auto& row : table) {
      EXPECT_TRUE(ids.insert(row.resourceId).second) << row.name;
      EXPECT_TRUE(names.insert(row.name).second) << row.name;
      EXPECT_LE(row.numPins, 2);
      for (const auto& other : table) {
        // Rows with one pin are compared on both pin entries, so the unused second entry must
        // match too.
        const bool samePins = row.numPins == other.numPins && row.pins[0].number == other.pins[0].number &&
                              row.pins[1].number == other.pins[1].number;
        // Every pair of rows sharing bus type, controller, group and pins must agree on maxLinks;
        // the pair scan is quadratic but the tables hold at most 67 rows.
        if (row.busType == other.busType && row.controller == other.controller && row.group == other.group &&
            samePins) {
          EXPECT_EQ(row.maxLinks, other.maxLinks) << row.name << " / " << other.name;
        }
      }
    }
    const auto& last = table.back();
    EXPECT_EQ(last.protocol, 200u);
    EXPECT_EQ(last.controller, 255);
    EXPECT_EQ(last.maxLinks, 4);
    EXPECT_EQ(last.numPins, 0);
    // Each monitor id ends in 0xF001 whatever the table's prefix.
    EXPECT_EQ(last.resourceId & 0xFFFFu, 0xF001u);
  }
}

// Through the core's resource table, as PDUGetResourceIds asks it.
TEST(VciResourceTables, FillsTheModuleResourceTable) {
  CResourceTable table;
  fillVciResourceTable(VciModuleKind::LM_QR_24, table);
  EXPECT_EQ(table.size(), 32u);
  PDU_PIN_DATA pin{11, static_cast<UNUM32>(VciPinType::kK)};
  // Bus type 2, protocol 0 and the single pin 11 of type kK select the same row found by the
  // direct table scan above.
  PDU_RSC_DATA rsc{2, 0, 1, &pin};
  EXPECT_EQ(table.matchingResourceIds(rsc), std::vector<UNUM32>{0x300A020Du});
  std::vector<std::pair<UNUM32, std::string>> names;
  table.resourceNames(names);
  ASSERT_EQ(names.size(), 32u);
  // Names come out in table order, so the last one is the monitor row.
  EXPECT_EQ(names.back(), (std::pair<UNUM32, std::string>{0x300AF001u, "LM_QR_24_CAN_MONITOR"}));
}

TEST(VciLinkSlots, Ranges) {
  struct Case {
    std::uint32_t protocol;
    std::uint8_t channel;
    bool kdt;
    std::optional<VciSlotRange> expected;
  };
  // Each range is inclusive: UDS on channel 0 gets 100 slots, 0 to 99, and RAWCAN, TP20 and TP16
  // get 30 per channel, matching the LXconnect link maximums.
  const Case cases[] = {
      {2, 0, false, VciSlotRange{0, 99}},
      {1, 1, false, VciSlotRange{100, 199}},
      {10, 1, false, VciSlotRange{100, 199}},
      {100, 0, false, VciSlotRange{200, 229}},
      {100, 1, false, VciSlotRange{230, 259}},
      {101, 0, false, VciSlotRange{260, 289}},
      {101, 1, false, VciSlotRange{290, 319}},
      {0, 0, false, VciSlotRange{320, 320}},
      {102, 1, false, VciSlotRange{321, 321}},
      {105, 0, false, VciSlotRange{320, 320}},
      {17, 0, false, VciSlotRange{322, 351}},
      {17, 1, false, VciSlotRange{352, 381}},
      {104, 0, false, VciSlotRange{387, 416}},
      {104, 1, false, VciSlotRange{417, 446}},
      {103, 1, false, VciSlotRange{386, 386}},
      {200, 255, false, VciSlotRange{382, 385}},
      {106, 0, false, std::nullopt},
      {106, 0, true, VciSlotRange{386, 386}},
      {107, 1, true, VciSlotRange{447, 447}},
      {108, 0, true, VciSlotRange{448, 448}},
      {3, 0, true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vciLinkSlotRange(c.protocol, c.channel, c.kdt), c.expected) << c.protocol;
}

}  // namespace
}  // namespace kr7
