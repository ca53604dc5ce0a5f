/*
 * Builds at compile time the table of all ComParams from the shared list, with the placeholder
 * entry 0 before it. It checks that every entry sits at the position of its id and keeps a
 * name-sorted index for lookups by name. Lookups by id index the table directly.
 */
#include "pduapi/core/ComParamCatalogue.h"

#include <algorithm>
#include <array>

namespace kr7 {

namespace {

#define KR7_COMPARAM_ROW(id, name, layer, cls, type, min, max) \
  ComParamInfo{id, #name, static_cast<ComParamLayer>(layer), cls, type, min, max},
constexpr std::array<ComParamInfo, NUMBER_OF_COMPARAMS> kCatalogue = {
    {ComParamInfo{0, "COM_PARAM_ID_MIN", ComParamLayer::None, PDU_PC_UNDEFINED, kComParamTypeUndefined, 0u,
                  4294967295u},
     KR7_COMPARAM_LIST(KR7_COMPARAM_ROW)}};
#undef KR7_COMPARAM_ROW

constexpr bool idsMatchPositions() {
  for (std::uint32_t i = 0; i < kCatalogue.size(); ++i)
    if (kCatalogue[i].id != i) return false;
  return true;
}
static_assert(idsMatchPositions(), "the ComParam list must be dense and ordered by id");

// Positions 1..239 sorted by name, for the lookup by name.
using NameIndex = std::array<std::uint8_t, NUMBER_OF_COMPARAMS - 1>;

constexpr bool nameLess(const char* a, const char* b) { return std::string_view(a) < std::string_view(b); }

constexpr NameIndex makeNameIndex() {
  NameIndex index{};
  // Entry 0 is left out, so it cannot be found by name; each position fits in a byte since the
  // table holds 240 entries.
  for (std::uint32_t i = 0; i < index.size(); ++i) index[i] = static_cast<std::uint8_t>(i + 1);
  std::sort(index.begin(), index.end(),
            [](std::uint8_t a, std::uint8_t b) { return nameLess(kCatalogue[a].name, kCatalogue[b].name); });
  return index;
}
constexpr NameIndex kNameIndex = makeNameIndex();

}  // namespace

std::span<const ComParamInfo, NUMBER_OF_COMPARAMS> comParamCatalogue() noexcept { return kCatalogue; }

const ComParamInfo* findComParam(std::uint32_t id) noexcept {
  return id < NUMBER_OF_COMPARAMS ? &kCatalogue[id] : nullptr;
}

const ComParamInfo* findComParam(std::string_view name) noexcept {
  // Binary search over the sorted index: lower_bound gives the first name not below the wanted
  // one, and the exact check after it rejects a near match.
  const auto it = std::lower_bound(kNameIndex.begin(), kNameIndex.end(), name,
                                   [](std::uint8_t pos, std::string_view n) { return kCatalogue[pos].name < n; });
  if (it == kNameIndex.end() || kCatalogue[*it].name != name) return nullptr;
  return &kCatalogue[*it];
}

const char* comParamLogName(std::uint32_t id) noexcept { return id < NUMBER_OF_COMPARAMS ? kCatalogue[id].name : "-"; }

}  // namespace kr7
