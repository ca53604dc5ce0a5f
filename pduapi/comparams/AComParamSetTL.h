// Base of the transport-layer sets: adds the link's URID table and its
// conversion into the VCI's URID entries.
#pragma once

#include <map>

#include "pduapi/core/AComParamSet.h"

namespace kr7 {

// UniqueRespIdentifier of the initial entry.
inline constexpr std::uint32_t kUridUndefined = 0xFFFFFFFEu;
// Maximum entries meaning "no limit".
inline constexpr std::int32_t kUridNoLimit = -2;
// Most entries a URID table sent to the VCI can hold: one count byte precedes them.
inline constexpr std::int32_t kMaxUridWireEntries = 255;

// ISO-TP sets: CP_StMinOverride "none" (0xFFFFFFFF) returns from the VCI's 0.1 ms
// units as 0xFFFFFFA0 and reads as 0xFFFFFFFF again.
constexpr std::uint32_t isoTpReadBack(std::uint32_t id, std::uint32_t stored) noexcept {
  return id == CP_StMinOverride && stored == 0xFFFFFFA0u ? 0xFFFFFFFFu : stored;
}

struct UridEntry {
  std::uint32_t uniqueRespIdentifier = kUridUndefined;
  std::vector<ComParam> params;
};

class AComParamSetTL : public AComParamSet {
 public:
  // How a set treats its URID table.
  enum class UridPolicy {
    Table,       // a table of entries, checked and kept
    FixedEmpty,  // reads back as one entry -2 without ComParams; setting changes nothing
    Refused,     // no table: reading or setting fails with PDU_ERR_FCT_FAILED
  };

  ComParamLayer layer() const noexcept override { return ComParamLayer::Protocol; }
  void initialise() override;

  bool copyAllFrom(const AComParamSet& other) override;
  T_PDU_ERROR getUniqueRespIdTable(PDU_UNIQUE_RESP_ID_TABLE_ITEM** out) const override;
  T_PDU_ERROR setUniqueRespIdTable(const PDU_UNIQUE_RESP_ID_TABLE_ITEM* table) override;
  std::uint32_t mapURIDTable(std::vector<std::uint8_t>& out) const override;
  std::uint32_t uridEntryCount() const noexcept override { return static_cast<std::uint32_t>(m_uridTable.size()); }
  std::uint32_t uridEntrySize() const noexcept override { return m_uridEntrySize; }
  bool equals(const AComParamSet& other) const override;

  // Copies the stored item into the caller's item: the caller's value record
  // must have the stored data type (fields: enough room for the used part).
  T_PDU_ERROR peekComParam(std::uint32_t id, PDU_PARAM_ITEM& item) const;
  // Validates like setComParam (unique-id ComParams allowed) and stores
  // without marking anything changed.
  T_PDU_ERROR storeComParam(const PDU_PARAM_ITEM* item);

  // The table as kept (for the DoIP back end).
  const std::vector<UridEntry>& uridTable() const noexcept { return m_uridTable; }
  std::int32_t maximumEntries() const noexcept { return m_maxEntries; }
  std::span<const UridField> uridLayout() const noexcept { return m_uridLayout; }
  // Ids of the set's unique-id ComParams, ascending.
  const std::map<std::uint32_t, std::uint32_t>& uniqueIdMap() const noexcept { return m_uniqueIds; }

 protected:
  AComParamSetTL(std::span<const BlockField> layout, std::span<const UridField> uridLayout, std::int32_t maxEntries,
                 UridPolicy policy = UridPolicy::Table) noexcept;

  // Builds a C table from entries (views into them) and copies it out.
  static T_PDU_ERROR copyTableOut(const std::vector<UridEntry>& table, PDU_UNIQUE_RESP_ID_TABLE_ITEM** out);
  // Writes one entry of the URID layout; missing ComParams take the set's value.
  void writeUridEntry(const UridEntry& entry, std::vector<std::uint8_t>& out) const;
  // The initial table: one entry holding every unique-id ComParam.
  UridEntry uniqueIdEntry(std::uint32_t uniqueRespIdentifier) const;
  static bool sameTable(const std::vector<UridEntry>& a, const std::vector<UridEntry>& b);

  UridPolicy m_policy;
  std::vector<UridEntry> m_uridTable;
  std::int32_t m_maxEntries;
  std::uint32_t m_uridEntrySize;
  std::span<const UridField> m_uridLayout;
  std::map<std::uint32_t, std::uint32_t> m_uniqueIds;  // ComParamId -> position
};

}  // namespace kr7
