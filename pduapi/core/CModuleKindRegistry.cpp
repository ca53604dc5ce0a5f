/*
 * Keeps the module kinds in a vector behind one mutex and finds each entry by a case-insensitive
 * name, so registering "lm_qr" replaces an existing "LM_QR". create() and allResourceNames() copy
 * the kind's functions while locked and call them only after the guard is released.
 */
#include "pduapi/core/CModuleKindRegistry.h"

#include <strings.h>

#include <algorithm>

namespace kr7 {

// The name test is the same strcasecmp as in every lookup, so at most one entry per name exists
// and create() finds a single match.
void CModuleKindRegistry::registerKind(ModuleKind kind) {
  std::lock_guard<std::mutex> guard(m_mutex);
  auto it = std::find_if(m_kinds.begin(), m_kinds.end(),
                         [&](const ModuleKind& k) { return ::strcasecmp(k.name.c_str(), kind.name.c_str()) == 0; });
  if (it != m_kinds.end())
    *it = std::move(kind);
  else
    m_kinds.push_back(std::move(kind));
}

void CModuleKindRegistry::unregisterKind(const std::string& name) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_kinds.erase(std::remove_if(m_kinds.begin(), m_kinds.end(),
                               [&](const ModuleKind& k) { return ::strcasecmp(k.name.c_str(), name.c_str()) == 0; }),
                m_kinds.end());
}

bool CModuleKindRegistry::contains(const std::string& name) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return std::any_of(m_kinds.begin(), m_kinds.end(),
                     [&](const ModuleKind& k) { return ::strcasecmp(k.name.c_str(), name.c_str()) == 0; });
}

std::shared_ptr<AModule> CModuleKindRegistry::create(const std::string& name) const {
  std::function<std::shared_ptr<AModule>()> make;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const ModuleKind& k : m_kinds)
      if (::strcasecmp(k.name.c_str(), name.c_str()) == 0) make = k.create;
  }
  // Called after the guard is gone, so a constructor that uses the registry itself does not block
  // on the non-recursive mutex.
  return make ? make() : nullptr;
}

std::vector<ResourceName> CModuleKindRegistry::allResourceNames() const {
  std::vector<std::function<void(std::vector<ResourceName>&)>> fns;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const ModuleKind& k : m_kinds)
      if (k.resourceNames) fns.push_back(k.resourceNames);
  }
  std::vector<ResourceName> out;
  // The callbacks run in registration order and all append to the same vector, unlocked.
  for (auto& f : fns) f(out);
  return out;
}

}  // namespace kr7
