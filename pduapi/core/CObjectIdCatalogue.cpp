/*
 * Maps PDU object names to ids and back. lookup first rewrites older names, then matches protocol,
 * bus type, pin type and IOCTL names case-insensitively against fixed tables; ComParams use their
 * own rename table and comParamIdByName. The name functions go the other way and return the first
 * table entry with the id, or nullptr when none has it.
 */
#include "pduapi/core/CObjectIdCatalogue.h"

#include <strings.h>

#include <cstring>
#include <iterator>

#include "pdu_api_ext.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/ComParamList.h"

namespace kr7 {

namespace {

struct NamedId {
  const char* name;
  std::uint32_t id;
};

constexpr NamedId kBusTypes[] = {
    {"ISO_11898_2_DWCAN", 0}, {"ISO_11898_3_DWFTCAN", 1},   {"ISO_9141_2_UART", 2},
    {"IEEE_802_3", 3},        {"VELKOR_ANALOG_SIGNALS", 4}, {"KW71_BLINKCODE", 5},
};

constexpr NamedId kPinTypes[] = {
    {"HI", 0},   {"LOW", 1},   {"K", 2},      {"L", 3},     {"TX", 4},   {"RX", 5},
    {"PLUS", 6}, {"MINUS", 7}, {"SINGLE", 8}, {"PROGV", 9}, {"IGN", 10},
};

constexpr NamedId kProtocols[] = {
    {"ISO_14230_3_on_ISO_14230_2", 0},
    {"ISO_14230_3_on_ISO_15765_2", 1},
    {"ISO_15765_3_on_ISO_15765_2", 2},
    {"ISO_15031_5_on_ISO_15765_4", 10},
    {"ISO_11898_RAW", 17},
    {"MSP_QB2000LP_on_TP20", 100},
    {"MSP_QB2000LP_on_TP16", 101},
    {"MSP_QB2000LP_on_ISO_14230_2", 102},
    {"MSP_KW1281_on_ISO_9141_2", 103},
    {"MSP_KW1281_on_TP16", 104},
    {"ISO_OBD_on_K_Line", 105},
    {"MSP_KW71_UART", 106},
    {"MSP_VELKOR_ANALOG_SIGNALS", 107},
    {"MSP_KW71_BLINKCODE", 108},
    {"MONITOR", 200},
    {"ISO_14229_5_on_ISO_13400_2", 260},
    // An alias; the name table for the log keeps the first name of an id.
    {"ISO_OBD_on_ISO_15765_4", 10},
};

constexpr NamedId kIoCtls[] = {
    {"PDU_IOCTL_RESET", PDU_IOCTL_RESET},
    {"PDU_IOCTL_CLEAR_TX_QUEUE", PDU_IOCTL_CLEAR_TX_QUEUE},
    {"PDU_IOCTL_SUSPEND_TX_QUEUE", PDU_IOCTL_SUSPEND_TX_QUEUE},
    {"PDU_IOCTL_RESUME_TX_QUEUE", PDU_IOCTL_RESUME_TX_QUEUE},
    {"PDU_IOCTL_CLEAR_RX_QUEUE", PDU_IOCTL_CLEAR_RX_QUEUE},
    {"PDU_IOCTL_READ_VBATT", PDU_IOCTL_READ_VBATT},
    {"PDU_IOCTL_SET_PROG_VOLTAGE", PDU_IOCTL_SET_PROG_VOLTAGE},
    {"PDU_IOCTL_READ_PROG_VOLTAGE", PDU_IOCTL_READ_PROG_VOLTAGE},
    {"PDU_IOCTL_GENERIC", PDU_IOCTL_GENERIC},
    {"PDU_IOCTL_SET_BUFFER_SIZE", PDU_IOCTL_SET_BUFFER_SIZE},
    {"PDU_IOCTL_START_MSG_FILTER", PDU_IOCTL_START_MSG_FILTER},
    {"PDU_IOCTL_STOP_MSG_FILTER", PDU_IOCTL_STOP_MSG_FILTER},
    {"PDU_IOCTL_CLEAR_MSG_FILTER", PDU_IOCTL_CLEAR_MSG_FILTER},
    {"PDU_IOCTL_SET_EVENT_QUEUE_PROPERTIES", PDU_IOCTL_SET_EVENT_QUEUE_PROPERTIES},
    {"PDU_IOCTL_GET_CABLE_ID", PDU_IOCTL_GET_CABLE_ID},
    {"PDU_IOCTL_SEND_BREAK", PDU_IOCTL_SEND_BREAK},
    {"PDU_IOCTL_READ_IGNITION_SENSE_STATE", PDU_IOCTL_READ_IGNITION_SENSE_STATE},
    {"PDU_IOCTL_VEHICLE_ID_REQUEST", PDU_IOCTL_VEHICLE_ID_REQUEST},
    {"PDU_IOCTL_GET_WLAN_STATUS", PDU_IOCTL_GET_WLAN_STATUS},
    {"PDU_IOCTL_ENABLE_MIRRORMODE", PDU_IOCTL_ENABLE_MIRRORMODE},
    {"PDU_IOCTL_DISABLE_MIRRORMODE", PDU_IOCTL_DISABLE_MIRRORMODE},
    {"PDU_IOCTL_GET_DIAGNOSTIC_POWER_MODE", PDU_IOCTL_GET_DIAGNOSTIC_POWER_MODE},
    {"PDU_IOCTL_GET_ENTITY_STATUS", PDU_IOCTL_GET_ENTITY_STATUS},
    {"PDU_IOCTL_GET_PROXY_COM_PARAMS", PDU_IOCTL_GET_PROXY_COM_PARAMS},
    {"PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG", PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG},
    {"PDU_IOCTL_SET_ETH_SWITCH_STATE", PDU_IOCTL_SET_ETH_SWITCH_STATE},
    {"PDU_IOCTL_GET_ETH_SWITCH_STATE", PDU_IOCTL_GET_ETH_SWITCH_STATE},
};

struct Rewrite {
  const char* from;
  const char* to;
};

// Matched exactly and case-sensitively before the table search, and applied to all four tables
// whatever the type: "XDE_5024_UART" asked as a protocol becomes IEEE_802_3, which kProtocols
// lacks, so lookup gives nullopt.
constexpr Rewrite kLegacyNames[] = {
    {"ISO_14230_1_UART", "ISO_9141_2_UART"},
    {"MSP_QB2000LP_on_QB_14230_2", "MSP_QB2000LP_on_ISO_14230_2"},
    {"QB2000_on_TP20", "MSP_QB2000LP_on_TP20"},
    {"XDE_5024_UART", "IEEE_802_3"},
};

constexpr Rewrite kLegacyComParams[] = {
    {"CP_DoIPNumberOfNAckRetries", "CP_DoIPNumberOfRetries"},
    {"CP_DoIPNAckRetryPeriod", "CP_DoIPRetryPeriod"},
};

// Linear scan with POSIX strcasecmp; the first entry that matches wins.
template <std::size_t N>
std::optional<std::uint32_t> findNoCase(const NamedId (&table)[N], const std::string& name) {
  for (const NamedId& e : table)
    if (::strcasecmp(e.name, name.c_str()) == 0) return e.id;
  return std::nullopt;
}

// The first entry with the id wins, so id 10 always names ISO_15031_5_on_ISO_15765_4.
template <std::size_t N>
const char* nameOf(const NamedId (&table)[N], std::uint32_t id) {
  for (const NamedId& e : table)
    if (e.id == id) return e.name;
  return nullptr;
}

}  // namespace

std::string CObjectIdCatalogue::rewriteLegacyName(const std::string& name) {
  for (const Rewrite& r : kLegacyNames) {
    if (name == r.from) {
      KLOG_INFO("-->Patch %s to %s", r.from, r.to);
      return r.to;
    }
  }
  return name;
}

// PDU_OBJT_RESOURCE counts as known here, though lookup has no table for it and gives nullopt.
bool CObjectIdCatalogue::isKnownObjectType(T_PDU_OBJT objectType) noexcept {
  switch (objectType) {
    case PDU_OBJT_PROTOCOL:
    case PDU_OBJT_BUSTYPE:
    case PDU_OBJT_IO_CTRL:
    case PDU_OBJT_COMPARAM:
    case PDU_OBJT_PINTYPE:
    case PDU_OBJT_RESOURCE:
      return true;
    default:
      return false;
  }
}

std::optional<std::uint32_t> CObjectIdCatalogue::lookup(T_PDU_OBJT objectType, const std::string& name) {
  switch (objectType) {
    case PDU_OBJT_PROTOCOL:
      return findNoCase(kProtocols, rewriteLegacyName(name));
    case PDU_OBJT_BUSTYPE:
      return findNoCase(kBusTypes, rewriteLegacyName(name));
    case PDU_OBJT_IO_CTRL:
      return findNoCase(kIoCtls, rewriteLegacyName(name));
    case PDU_OBJT_PINTYPE:
      return findNoCase(kPinTypes, rewriteLegacyName(name));
    case PDU_OBJT_COMPARAM: {
      // Older ComParam names must match exactly, case included; a match returns the id of the new
      // name.
      for (const Rewrite& r : kLegacyComParams) {
        if (name == r.from) {
          KLOG_INFO("-->Patch %s to %s", r.from, r.to);
          return static_cast<std::uint32_t>(comParamIdByName(r.to));
        }
      }
      const int id = comParamIdByName(name.c_str());
      // A negative id from comParamIdByName means the name is unknown.
      if (id < 0) return std::nullopt;
      return static_cast<std::uint32_t>(id);
    }
    default:
      return std::nullopt;
  }
}

const char* CObjectIdCatalogue::protocolName(std::uint32_t protocolId) noexcept {
  return nameOf(kProtocols, protocolId);
}
const char* CObjectIdCatalogue::busTypeName(std::uint32_t busTypeId) noexcept { return nameOf(kBusTypes, busTypeId); }
const char* CObjectIdCatalogue::pinTypeName(std::uint32_t pinTypeId) noexcept { return nameOf(kPinTypes, pinTypeId); }
const char* CObjectIdCatalogue::ioCtlName(std::uint32_t ioCtlId) noexcept { return nameOf(kIoCtls, ioCtlId); }

}  // namespace kr7
