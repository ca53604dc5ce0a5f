// What the core needs of the ComParam set classes: the sets a new link gets
// for its protocol and the physical set of a bus type. The protocol catalogue
// (pduapi/comparams) implements it; the core knows no set class by name.
#pragma once

#include <cstdint>
#include <memory>

#include "pduapi/core/AComParamSet.h"

namespace kr7 {

// The application and transport sets of a link, initialised with their defaults.
struct ComParamSets {
  std::unique_ptr<AComParamSet> application;
  std::unique_ptr<AComParamSet> transport;
};

class IComParamSetMaker {
 public:
  virtual ~IComParamSetMaker() = default;
  // Application and protocol set of a protocol (monitor: raw mode and bit 0
  // of the create flags); unknown protocols give no sets.
  virtual ComParamSets makeSets(std::uint32_t protocolId, bool monitorLink) const = 0;
  // The physical set of a bus type, or nullptr.
  virtual std::unique_ptr<AComParamSet> makePhysicalSet(std::uint32_t busTypeId) const = 0;
};

}  // namespace kr7
