// The registry of module kinds: each back end registers a constructor under
// the kind names the module manager uses ("KDT7302", "LM_QR", "KR7D-VCI",
// "LM_QR_24", "iQAR", "LXconnect", "ZandorConnect", "KLUX", ...). Names
// compare case-insensitively. Each cycle's services (CPduServices) hold one,
// filled by the library's services factory or a test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kr7 {

class AModule;

struct ResourceName {
  std::uint32_t resourceId;
  std::string name;
};

struct ModuleKind {
  std::string name;
  // Makes a new, unattached module of the kind (nullptr on failure).
  std::function<std::shared_ptr<AModule>()> create;
  // Appends (ResourceId, short name) of the kind's resource table, for the
  // resource-name catalogue of PDUGetObjectId; may be empty.
  std::function<void(std::vector<ResourceName>&)> resourceNames;
};

class CModuleKindRegistry {
 public:
  // Adds or replaces the kind of that name.
  void registerKind(ModuleKind kind);
  void unregisterKind(const std::string& name);
  bool contains(const std::string& name) const;
  // A new module of the kind, or nullptr when the kind is unknown.
  std::shared_ptr<AModule> create(const std::string& name) const;
  // The resource names of every registered kind.
  std::vector<ResourceName> allResourceNames() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<ModuleKind> m_kinds;
};

}  // namespace kr7
