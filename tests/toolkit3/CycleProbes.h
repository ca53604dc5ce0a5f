// What the bridge tests read off a running cycle and the process: the listed
// modules and the thread count (a cycle that ends leaves no thread behind).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pdu_api.h"

namespace kr7::test {

// Threads of this process now.
inline int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// One entry of PDUGetModuleIds.
struct ListedModule {
  UNUM32 hMod = 0;
  std::string info;  // its additional information
};

// The modules the running cycle lists now.
inline std::vector<ListedModule> listedModules() {
  std::vector<ListedModule> out;
  PDU_MODULE_ITEM* mods = nullptr;
  if (PDUGetModuleIds(&mods) != PDU_STATUS_NOERROR || mods == nullptr) return out;
  for (UNUM32 i = 0; i < mods->NumEntries; ++i) {
    const char* info = mods->pModuleData[i].pVendorAdditionalInfo;
    out.push_back({mods->pModuleData[i].hMod, info != nullptr ? info : ""});
  }
  (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(mods));
  return out;
}

}  // namespace kr7::test
