// Resource tables of the maker's VCI module kinds: constant rows in the
// order the module kinds enter them into their module's resource table and
// into the resource-name catalogue. ResourceIds and names are part of what
// applications see.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kr7 {

// DLC pin types by their object ids (PDU_OBJT_PINTYPE catalogue).
enum class VciPinType : std::uint32_t { kHi = 0, kLow = 1, kK = 2, kL = 3 };

struct VciPin {
  std::uint32_t number = 0;
  VciPinType type = VciPinType::kHi;
};

struct VciResourceRow {
  std::uint32_t resourceId;
  const char* name;
  std::uint8_t controller;  // VCI channel; 255 for the monitor resource
  std::uint8_t group;       // resources with equal bus type, pins, controller and group share capacity
  std::uint16_t maxLinks;
  std::uint32_t busType;   // 0 ISO_11898_2_DWCAN, 1 ISO_11898_3_DWFTCAN, 2 ISO_9141_2_UART, 4, 5
  std::uint32_t protocol;  // protocol number (2 UDS on CAN, 200 monitor, ...)
  std::uint8_t numPins;
  std::array<VciPin, 2> pins;
};

enum class VciModuleKind {
  KLUX,
  IQAR,
  KDT7302,
  KR7D_VCI,
  LM_QR,
  LM_QR_24,
  ZandorConnect,
};

// The rows of a module kind, in table order.
std::span<const VciResourceRow> vciResourceTable(VciModuleKind kind) noexcept;

class CResourceTable;

// Enters the rows of a module kind into a module's resource table, in order.
void fillVciResourceTable(VciModuleKind kind, CResourceTable& table);

// Every module kind, for walking all tables (resource-name catalogue).
inline constexpr VciModuleKind kVciModuleKinds[] = {
    VciModuleKind::KLUX,  VciModuleKind::IQAR,     VciModuleKind::KDT7302,      VciModuleKind::KR7D_VCI,
    VciModuleKind::LM_QR, VciModuleKind::LM_QR_24, VciModuleKind::ZandorConnect};

}  // namespace kr7
