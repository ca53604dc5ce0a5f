// The short-name catalogues behind PDUGetObjectId: bus types, pin types,
// protocols and IO controls (case-insensitive), ComParams (case-sensitive),
// with the rewrites of legacy names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pdu_api.h"

namespace kr7 {

class CObjectIdCatalogue {
 public:
  // A legacy name of the protocol, bus type, IO control and pin type tables is
  // replaced by its current name; the rewrite is logged at INFO.
  static std::string rewriteLegacyName(const std::string& name);

  // The id of a name in the table of the object type, or nullopt when the
  // table has no such name. Only the four case-insensitive tables and
  // PDU_OBJT_COMPARAM; legacy rewrites included.
  static std::optional<std::uint32_t> lookup(T_PDU_OBJT objectType, const std::string& name);

  // Whether the object type is one PDUGetObjectId knows.
  static bool isKnownObjectType(T_PDU_OBJT objectType) noexcept;

  // The protocol's name ("ISO_15765_3_on_ISO_15765_2"), or nullptr.
  static const char* protocolName(std::uint32_t protocolId) noexcept;
  static const char* busTypeName(std::uint32_t busTypeId) noexcept;
  static const char* pinTypeName(std::uint32_t pinTypeId) noexcept;
  static const char* ioCtlName(std::uint32_t ioCtlId) noexcept;
};

}  // namespace kr7
