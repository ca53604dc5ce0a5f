/*
 * Maps ComParam ids 1..239 to names and back, using a table built from the shared list that leaves
 * out id 0.
 */
#include "pduapi/core/ComParamList.h"

#include <cstring>

namespace kr7 {

namespace {
struct NameEntry {
  unsigned id;
  const char* name;
};
#define KR7_COMPARAM_NAME(id, name, layer, cls, type, min, max) {id, #name},
constexpr NameEntry kNames[] = {KR7_COMPARAM_LIST(KR7_COMPARAM_NAME)};
#undef KR7_COMPARAM_NAME
}  // namespace

const char* comParamName(unsigned id) noexcept {
  if (id == 0 || id >= kComParamIdCount) return nullptr;
  // The list is dense and ordered by id.
  return kNames[id - 1].name;
}

int comParamIdByName(const char* name) noexcept {
  if (name == nullptr) return -1;
  // Linear scan with an exact, case-sensitive match; null or unknown names give -1.
  for (const NameEntry& e : kNames)
    if (std::strcmp(e.name, name) == 0) return static_cast<int>(e.id);
  return -1;
}

static_assert(sizeof(kNames) / sizeof(kNames[0]) == kComParamIdCount - 1, "ComParam list must hold ids 1..239");

}  // namespace kr7
