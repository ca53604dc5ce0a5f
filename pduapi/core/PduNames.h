// Names of the D-PDU API's values for the log ("%s (0x%02X)").
//
// Each table is generated from one list of the header's own macro names, so a
// value and its printed name cannot drift apart. The ...Name() functions
// return kUnknownName for a value without a name; findPduName() returns null.
#pragma once

#include <cstdint>
#include <span>

#include "pdu_api.h"
#include "pdu_api_ext.h"

namespace kr7 {

struct PduName {
  std::uint32_t value;
  const char* name;
};

inline constexpr const char* kUnknownName = "UNKNOWN";

// The entry's name, or null when the table has no entry for the value.
const char* findPduName(std::span<const PduName> table, std::uint32_t value) noexcept;

std::span<const PduName> itemTypeNames() noexcept;       // PDU_IT_* and the internal codes PDU_ITI_*
std::span<const PduName> errorNames() noexcept;          // T_PDU_ERROR, with the internal result codes
std::span<const PduName> statusNames() noexcept;         // PDU_COPST_*, PDU_CLLST_*, PDU_MODST_*
std::span<const PduName> infoNames() noexcept;           // PDU_INFO_*
std::span<const PduName> eventErrorNames() noexcept;     // PDU_ERR_EVT_*
std::span<const PduName> paramTypeNames() noexcept;      // PDU_PT_*
std::span<const PduName> paramClassNames() noexcept;     // PDU_PC_*
std::span<const PduName> structTypeNames() noexcept;     // PDU_CPST_*
std::span<const PduName> callbackLevelNames() noexcept;  // SYSTEM, MODULE, LINK
std::span<const PduName> copTypeNames() noexcept;        // PDU_COPT_*
std::span<const PduName> eventTypeNames() noexcept;      // PDU_EVT_*
std::span<const PduName> objectTypeNames() noexcept;     // PDU_OBJT_*
std::span<const PduName> queueModeNames() noexcept;      // PDU_QUE_*
std::span<const PduName> filterTypeNames() noexcept;     // PDU_FLT_*
std::span<const PduName> ioctlNames() noexcept;          // PDU_IOCTL_* (standard and the library's)

const char* itemTypeName(T_PDU_IT value) noexcept;
const char* errorName(T_PDU_ERROR value) noexcept;
const char* statusName(T_PDU_STATUS value) noexcept;
const char* infoName(T_PDU_INFO value) noexcept;
const char* eventErrorName(T_PDU_ERR_EVT value) noexcept;
const char* paramTypeName(T_PDU_PT value) noexcept;
const char* paramClassName(T_PDU_PC value) noexcept;
const char* structTypeName(T_PDU_CPST value) noexcept;
const char* callbackLevelName(std::uint32_t value) noexcept;
const char* copTypeName(T_PDU_COPT value) noexcept;
const char* eventTypeName(T_PDU_EVT value) noexcept;
const char* objectTypeName(T_PDU_OBJT value) noexcept;
const char* queueModeName(T_PDU_QUEUE_MODE value) noexcept;
const char* filterTypeName(T_PDU_FILTER value) noexcept;
const char* ioctlName(std::uint32_t value) noexcept;

}  // namespace kr7
