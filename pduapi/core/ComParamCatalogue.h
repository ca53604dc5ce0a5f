// The process-wide ComParam catalogue: one constant entry per ComParamId
// 0..239 with name, layer, class, data type and range. Built from the single
// list in ComParamList.h, so ids, names and ranges cannot drift apart.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pdu_api.h"
#include "pduapi/core/ComParamList.h"

namespace kr7 {

// Number of ComParamIds; ids at or above it are invalid everywhere.
inline constexpr std::uint32_t NUMBER_OF_COMPARAMS = 240;
static_assert(NUMBER_OF_COMPARAMS == kComParamIdCount);

// The ComParamIds by name.
#define KR7_COMPARAM_ENUM(id, name, layer, cls, type, min, max) name = id,
enum ComParamId : std::uint32_t { COM_PARAM_ID_MIN = 0, KR7_COMPARAM_LIST(KR7_COMPARAM_ENUM) };
#undef KR7_COMPARAM_ENUM

enum class ComParamLayer : std::uint32_t { None = 0, Application = 1, Protocol = 2, Physical = 3 };

// Data type used for logging an entry without a type.
inline constexpr T_PDU_PT kComParamTypeUndefined = 0xFFFFFFFFu;

struct ComParamInfo {
  std::uint32_t id;
  const char* name;
  ComParamLayer layer;
  T_PDU_PC comParamClass;
  T_PDU_PT dataType;
  std::uint32_t minimum;
  std::uint32_t maximum;  // 4294967295: no limit

  // The template item of this entry: type, id, data type and class, no value.
  PDU_PARAM_ITEM templateItem() const noexcept {
    return PDU_PARAM_ITEM{PDU_IT_PARAM, id, dataType, comParamClass, nullptr};
  }
};

// All 240 entries, indexed by ComParamId (entry 0 is COM_PARAM_ID_MIN).
std::span<const ComParamInfo, NUMBER_OF_COMPARAMS> comParamCatalogue() noexcept;

// The entry of an id, or nullptr for ids 240 and above.
const ComParamInfo* findComParam(std::uint32_t id) noexcept;

// The entry whose name matches exactly (case-sensitive), or nullptr.
// COM_PARAM_ID_MIN is not a ComParam and is not found by name.
const ComParamInfo* findComParam(std::string_view name) noexcept;

// The name printed in the log: the catalogue name, "-" for ids 240 and above.
const char* comParamLogName(std::uint32_t id) noexcept;

}  // namespace kr7
