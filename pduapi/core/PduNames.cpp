// Value -> name tables of the D-PDU API, one X-macro list per table.
#include "pduapi/core/PduNames.h"

#include <array>

namespace kr7 {
namespace {

// Each list passes every enumerator token to the macro X, so one list gives both the numeric value
// and its spelled name. This list puts the PDU_IT_* and PDU_ITI_* names into one 40-entry table.
// Because lookup stops at the first match, any two names here with the same numeric value would
// both print as the earlier one.
#define KR7_ITEM_TYPE_LIST(X)       \
  X(PDU_IT_IO_UNUM32)               \
  X(PDU_IT_IO_PROG_VOLTAGE)         \
  X(PDU_IT_IO_BYTEARRAY)            \
  X(PDU_IT_IO_FILTER)               \
  X(PDU_IT_IO_EVENT_QUEUE_PROPERTY) \
  X(PDU_IT_RSC_STATUS)              \
  X(PDU_IT_PARAM)                   \
  X(PDU_IT_RESULT)                  \
  X(PDU_IT_STATUS)                  \
  X(PDU_IT_ERROR)                   \
  X(PDU_IT_INFO)                    \
  X(PDU_IT_RSC_ID)                  \
  X(PDU_IT_RSC_CONFLICT)            \
  X(PDU_IT_MODULE_ID)               \
  X(PDU_IT_UNIQUE_RESP_ID_TABLE)    \
  X(PDU_IT_IO_VEHICLE_ID_REQUEST)   \
  X(PDU_IT_IO_ETH_SWITCH_STATE)     \
  X(PDU_IT_IO_ENTITY_ADDRESS)       \
  X(PDU_IT_IO_ENTITY_STATUS)        \
  X(PDU_IT_IO_GET_PROXY_COM_PARAMS) \
  X(PDU_IT_IO_PROXY_COM_PARAM)      \
  X(PDU_ITI_BYTE_ARRAY)             \
  X(PDU_ITI_UNUM32_ARRAY)           \
  X(PDU_ITI_TEXT)                   \
  X(PDU_ITI_PROG_VOLTAGE_DATA)      \
  X(PDU_ITI_BYTEARRAY_DATA)         \
  X(PDU_ITI_FILTER_LIST)            \
  X(PDU_ITI_FILTER_DATA_ARRAY)      \
  X(PDU_ITI_RSC_STATUS_DATA_ARRAY)  \
  X(PDU_ITI_FLAG_DATA)              \
  X(PDU_ITI_EXTRA_INFO)             \
  X(PDU_ITI_RSC_ID_ITEM_DATA)       \
  X(PDU_ITI_RSC_CONFLICT_DATA)      \
  X(PDU_ITI_MODULE_DATA)            \
  X(PDU_ITI_COP_CTRL_DATA)          \
  X(PDU_ITI_EXP_RESP_DATA)          \
  X(PDU_ITI_RSC_DATA)               \
  X(PDU_ITI_PIN_DATA)               \
  X(PDU_ITI_RSC_TABLE_ENTRY)        \
  X(PDU_ITI_ECU_UNIQUE_RESP_DATA)

// Order matters only when values coincide: findPduName scans from the top, so the earlier name is
// the one printed. The last line of every list has no backslash, which ends the macro. A name
// added after it needs a backslash on the line above.
#define KR7_ERROR_LIST(X)                                     \
  X(PDU_STATUS_NOERROR)                                       \
  X(PDU_ERR_FCT_FAILED)                                       \
  X(PDU_ERR_COMM_PC_TO_VCI_FAILED)                            \
  X(PDU_ERR_DEVICE_NOT_CONNECTED)                             \
  X(PDU_ERR_PDUAPI_NOT_CONSTRUCTED)                           \
  X(PDU_ERR_SHARING_VIOLATION)                                \
  X(PDU_ERR_RESOURCE_BUSY)                                    \
  X(PDU_ERR_RESOURCE_TABLE_CHANGED)                           \
  X(PDU_ERR_RESOURCE_ERROR)                                   \
  X(PDU_ERR_CLL_NOT_CONNECTED)                                \
  X(PDU_ERR_CLL_NOT_STARTED)                                  \
  X(PDU_ERR_INVALID_PARAMETERS)                               \
  X(PDU_ERR_INVALID_HANDLE)                                   \
  X(PDU_ERR_VALUE_NOT_SUPPORTED)                              \
  X(PDU_ERR_ID_NOT_SUPPORTED)                                 \
  X(PDU_ERR_COMPARAM_NOT_SUPPORTED)                           \
  X(PDU_ERR_COMPARAM_LOCKED)                                  \
  X(PDU_ERR_TX_QUEUE_FULL)                                    \
  X(PDU_ERR_EVENT_QUEUE_EMPTY)                                \
  X(PDU_ERR_VOLTAGE_NOT_SUPPORTED)                            \
  X(PDU_ERR_MUX_RSC_NOT_SUPPORTED)                            \
  X(PDU_ERR_CABLE_UNKNOWN)                                    \
  X(PDU_ERR_NO_CABLE_DETECTED)                                \
  X(PDU_ERR_CLL_CONNECTED)                                    \
  X(PDU_ERR_TEMPPARAM_NOT_ALLOWED)                            \
  X(PDU_ERR_RSC_LOCKED)                                       \
  X(PDU_ERR_RSC_LOCKED_BY_OTHER_CLL)                          \
  X(PDU_ERR_RSC_NOT_LOCKED)                                   \
  X(PDU_ERR_MODULE_NOT_CONNECTED)                             \
  X(PDU_ERR_API_SW_OUT_OF_DATE)                               \
  X(PDU_ERR_MODULE_FW_OUT_OF_DATE)                            \
  X(PDU_ERR_PIN_NOT_CONNECTED)                                \
  X(PDU_ERR_IP_PROTOCOL_NOT_SUPPORTED)                        \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_FAILED)                   \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_AUTHENTICATION_FAILED)    \
  X(PDU_ERR_DOIP_AMBIGUOUS_LOGICAL_ADDRESS)                   \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_INVALID_SOURCE_ADDRESS)   \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_NO_DATA_SOCKET_AVAILABLE) \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_SOURCE_ADDRESS_CHANGED)   \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_SOURCE_ADDRESS_IN_USE)    \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_CONFIRMATION_REJECTED)    \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_TYPE_UNSUPPORTED)         \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_RESPONSE_CODE_UNKNOWN)    \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_RESPONSE_TIMEOUT)         \
  X(PDU_ERR_DOIP_RESPONSE_TIMEOUT)                            \
  X(PDU_ERR_ROUTING_ACTIVATION_DENIED_NO_RESOURCES_BY_DOIP_ENTITY)

// Three state families share one table, so statusName answers for copy-operation, link and module
// states alike. If a value appears in two families, the family listed first gives the name.
#define KR7_STATUS_LIST(X)  \
  X(PDU_COPST_IDLE)         \
  X(PDU_COPST_EXECUTING)    \
  X(PDU_COPST_FINISHED)     \
  X(PDU_COPST_CANCELLED)    \
  X(PDU_COPST_WAITING)      \
  X(PDU_CLLST_OFFLINE)      \
  X(PDU_CLLST_ONLINE)       \
  X(PDU_CLLST_COMM_STARTED) \
  X(PDU_MODST_READY)        \
  X(PDU_MODST_NOT_READY)    \
  X(PDU_MODST_NOT_AVAIL)    \
  X(PDU_MODST_AVAIL)

// Only three entries, so any PDU_INFO_* value not listed here prints as kUnknownName rather than
// as null.
#define KR7_INFO_LIST(X)      \
  X(PDU_INFO_MODULE_LIST_CHG) \
  X(PDU_INFO_RSC_LOCK_CHG)    \
  X(PDU_INFO_PHYS_COMPARAM_CHG)

// The event errors are kept in their own table apart from kErrors, so eventErrorName never returns
// a result-code name, even when the two numbers are equal.
#define KR7_EVENT_ERROR_LIST(X)       \
  X(PDU_ERR_EVT_NOERROR)              \
  X(PDU_ERR_EVT_FRAME_STRUCT)         \
  X(PDU_ERR_EVT_TX_ERROR)             \
  X(PDU_ERR_EVT_TESTER_PRESENT_ERROR) \
  X(PDU_ERR_EVT_RX_TIMEOUT)           \
  X(PDU_ERR_EVT_RX_ERROR)             \
  X(PDU_ERR_EVT_PROT_ERR)             \
  X(PDU_ERR_EVT_LOST_COMM_TO_VCI)     \
  X(PDU_ERR_EVT_VCI_HARDWARE_FAULT)   \
  X(PDU_ERR_EVT_INIT_ERROR)           \
  X(PDU_ERR_EVT_RSC_LOCKED)

// PDU_PT_UNDEFINED is an ordinary entry: its value prints as its own spelled name, not as
// kUnknownName.
#define KR7_PARAM_TYPE_LIST(X) \
  X(PDU_PT_UNUM8)              \
  X(PDU_PT_SNUM8)              \
  X(PDU_PT_UNUM16)             \
  X(PDU_PT_SNUM16)             \
  X(PDU_PT_UNUM32)             \
  X(PDU_PT_SNUM32)             \
  X(PDU_PT_BYTEFIELD)          \
  X(PDU_PT_STRUCTFIELD)        \
  X(PDU_PT_LONGFIELD)          \
  X(PDU_PT_UNDEFINED)

// PDU_PC_UNDEFINED likewise gets its own name, so only values missing from all eight entries fall
// back to kUnknownName.
#define KR7_PARAM_CLASS_LIST(X) \
  X(PDU_PC_UNDEFINED)           \
  X(PDU_PC_TIMING)              \
  X(PDU_PC_INIT)                \
  X(PDU_PC_COM)                 \
  X(PDU_PC_ERRHDL)              \
  X(PDU_PC_BUSTYPE)             \
  X(PDU_PC_UNIQUE_ID)           \
  X(PDU_PC_TESTER_PRESENT)

#define KR7_STRUCT_TYPE_LIST(X) \
  X(PDU_CPST_SESSION_TIMING)    \
  X(PDU_CPST_ACCESS_TIMING)

// The six operation types become kCopTypes. Appending a name here is all it takes for copTypeName
// to print it.
#define KR7_COP_TYPE_LIST(X) \
  X(PDU_COPT_STARTCOMM)      \
  X(PDU_COPT_STOPCOMM)       \
  X(PDU_COPT_UPDATEPARAM)    \
  X(PDU_COPT_SENDRECV)       \
  X(PDU_COPT_DELAY)          \
  X(PDU_COPT_RESTORE_PARAM)

#define KR7_EVENT_TYPE_LIST(X) \
  X(PDU_EVT_DATA_AVAILABLE)    \
  X(PDU_EVT_DATA_LOST)

// These six names become kObjectTypes. A value outside them is reported as kUnknownName.
#define KR7_OBJECT_TYPE_LIST(X) \
  X(PDU_OBJT_PROTOCOL)          \
  X(PDU_OBJT_BUSTYPE)           \
  X(PDU_OBJT_IO_CTRL)           \
  X(PDU_OBJT_COMPARAM)          \
  X(PDU_OBJT_PINTYPE)           \
  X(PDU_OBJT_RESOURCE)

#define KR7_QUEUE_MODE_LIST(X) \
  X(PDU_QUE_UNLIMITED)         \
  X(PDU_QUE_LIMITED)           \
  X(PDU_QUE_CIRCULAR)

// The four filter kinds map one to one to table entries, in this order.
#define KR7_FILTER_TYPE_LIST(X) \
  X(PDU_FLT_PASS)               \
  X(PDU_FLT_BLOCK)              \
  X(PDU_FLT_PASS_UUDT)          \
  X(PDU_FLT_BLOCK_UUDT)

// These 27 names feed ioctlName, which takes a plain uint32_t rather than an enum type, so any
// command number can be passed. Numbers not in this list print as kUnknownName.
#define KR7_IOCTL_LIST(X)                 \
  X(PDU_IOCTL_RESET)                      \
  X(PDU_IOCTL_CLEAR_TX_QUEUE)             \
  X(PDU_IOCTL_SUSPEND_TX_QUEUE)           \
  X(PDU_IOCTL_RESUME_TX_QUEUE)            \
  X(PDU_IOCTL_CLEAR_RX_QUEUE)             \
  X(PDU_IOCTL_READ_VBATT)                 \
  X(PDU_IOCTL_SET_PROG_VOLTAGE)           \
  X(PDU_IOCTL_READ_PROG_VOLTAGE)          \
  X(PDU_IOCTL_GENERIC)                    \
  X(PDU_IOCTL_SET_BUFFER_SIZE)            \
  X(PDU_IOCTL_START_MSG_FILTER)           \
  X(PDU_IOCTL_STOP_MSG_FILTER)            \
  X(PDU_IOCTL_CLEAR_MSG_FILTER)           \
  X(PDU_IOCTL_SET_EVENT_QUEUE_PROPERTIES) \
  X(PDU_IOCTL_GET_CABLE_ID)               \
  X(PDU_IOCTL_SEND_BREAK)                 \
  X(PDU_IOCTL_READ_IGNITION_SENSE_STATE)  \
  X(PDU_IOCTL_VEHICLE_ID_REQUEST)         \
  X(PDU_IOCTL_GET_WLAN_STATUS)            \
  X(PDU_IOCTL_ENABLE_MIRRORMODE)          \
  X(PDU_IOCTL_DISABLE_MIRRORMODE)         \
  X(PDU_IOCTL_GET_DIAGNOSTIC_POWER_MODE)  \
  X(PDU_IOCTL_GET_ENTITY_STATUS)          \
  X(PDU_IOCTL_GET_PROXY_COM_PARAMS)       \
  X(PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG)  \
  X(PDU_IOCTL_SET_ETH_SWITCH_STATE)       \
  X(PDU_IOCTL_GET_ETH_SWITCH_STATE)

// Unlike the other lists, this one gives X a second argument, the printed text, so it must be
// expanded with KR7_NAMED_ENTRY. Expanding it with KR7_NAME_ENTRY would pass two arguments to a
// one-parameter macro and fail to compile.
#define KR7_CALLBACK_LEVEL_LIST(X) \
  X(PDU_CB_LEVEL_SYSTEM, "SYSTEM") \
  X(PDU_CB_LEVEL_MODULE, "MODULE") \
  X(PDU_CB_LEVEL_LINK, "LINK")

// The # operator turns the argument token into a string as written, so
// KR7_NAME_ENTRY(PDU_QUE_LIMITED) becomes PduName{static_cast<std::uint32_t>(PDU_QUE_LIMITED),
// "PDU_QUE_LIMITED"},. The trailing comma lets a whole list expand inside braces, where a final
// comma is allowed. The cast stores every value as uint32_t, whatever the enum's type, matching
// what findPduName compares.
#define KR7_NAME_ENTRY(value) PduName{static_cast<std::uint32_t>(value), #value},
// Same entry shape, but the name is the given text rather than the token's spelling, so
// PDU_CB_LEVEL_SYSTEM prints as SYSTEM.
#define KR7_NAMED_ENTRY(value, text) PduName{static_cast<std::uint32_t>(value), text},

// Class template argument deduction sets each array's element type to PduName and its size to the
// entry count, here 40. Because the arrays are constexpr, they are constant-initialized, so they
// are filled in before any dynamic initialization that might look up a name.
constexpr std::array kItemTypes{KR7_ITEM_TYPE_LIST(KR7_NAME_ENTRY)};
constexpr std::array kErrors{KR7_ERROR_LIST(KR7_NAME_ENTRY)};
constexpr std::array kStatus{KR7_STATUS_LIST(KR7_NAME_ENTRY)};
constexpr std::array kInfos{KR7_INFO_LIST(KR7_NAME_ENTRY)};
constexpr std::array kEventErrors{KR7_EVENT_ERROR_LIST(KR7_NAME_ENTRY)};
constexpr std::array kParamTypes{KR7_PARAM_TYPE_LIST(KR7_NAME_ENTRY)};
constexpr std::array kParamClasses{KR7_PARAM_CLASS_LIST(KR7_NAME_ENTRY)};
constexpr std::array kStructTypes{KR7_STRUCT_TYPE_LIST(KR7_NAME_ENTRY)};
// This is the only table built with KR7_NAMED_ENTRY, because its list supplies explicit text.
// Every other table uses the spelled token.
constexpr std::array kCallbackLevels{KR7_CALLBACK_LEVEL_LIST(KR7_NAMED_ENTRY)};
constexpr std::array kCopTypes{KR7_COP_TYPE_LIST(KR7_NAME_ENTRY)};
constexpr std::array kEventTypes{KR7_EVENT_TYPE_LIST(KR7_NAME_ENTRY)};
constexpr std::array kObjectTypes{KR7_OBJECT_TYPE_LIST(KR7_NAME_ENTRY)};
// With three entries, queueModeName on any other value scans all three, gets null and returns
// kUnknownName.
constexpr std::array kQueueModes{KR7_QUEUE_MODE_LIST(KR7_NAME_ENTRY)};
constexpr std::array kFilterTypes{KR7_FILTER_TYPE_LIST(KR7_NAME_ENTRY)};
constexpr std::array kIoctls{KR7_IOCTL_LIST(KR7_NAME_ENTRY)};

// Helper behind every typed ...Name() function. It turns findPduName's null for a missing value
// into kUnknownName, so those functions never return null and their result can go straight into a
// %s format.
const char* nameOr(std::span<const PduName> table, std::uint32_t value) noexcept {
  const char* name = findPduName(table, value);
  return name != nullptr ? name : kUnknownName;
}

}  // namespace

// Scans the table in list order and returns the first entry whose value matches; an empty table or
// an unlisted value gives nullptr. The returned pointers point to string literals, which have
// static storage duration, so they stay valid for the whole program. The cost is linear in the
// table size on every call.
const char* findPduName(std::span<const PduName> table, std::uint32_t value) noexcept {
  for (const PduName& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return nullptr;
}

// Each accessor returns a whole table as a read-only span, so a caller can iterate every name. The
// span cannot dangle, because it views a static array.
std::span<const PduName> itemTypeNames() noexcept { return kItemTypes; }
std::span<const PduName> errorNames() noexcept { return kErrors; }
std::span<const PduName> statusNames() noexcept { return kStatus; }
std::span<const PduName> infoNames() noexcept { return kInfos; }
std::span<const PduName> eventErrorNames() noexcept { return kEventErrors; }
std::span<const PduName> paramTypeNames() noexcept { return kParamTypes; }
std::span<const PduName> paramClassNames() noexcept { return kParamClasses; }
std::span<const PduName> structTypeNames() noexcept { return kStructTypes; }
std::span<const PduName> callbackLevelNames() noexcept { return kCallbackLevels; }
std::span<const PduName> copTypeNames() noexcept { return kCopTypes; }
std::span<const PduName> eventTypeNames() noexcept { return kEventTypes; }
std::span<const PduName> objectTypeNames() noexcept { return kObjectTypes; }
std::span<const PduName> queueModeNames() noexcept { return kQueueModes; }
std::span<const PduName> filterTypeNames() noexcept { return kFilterTypes; }
std::span<const PduName> ioctlNames() noexcept { return kIoctls; }

// Each typed lookup converts its argument to uint32_t when calling nameOr. The table entries got
// the same conversion, so an enumerator and its entry compare equal.
const char* itemTypeName(T_PDU_IT value) noexcept { return nameOr(kItemTypes, value); }
const char* errorName(T_PDU_ERROR value) noexcept { return nameOr(kErrors, value); }
const char* statusName(T_PDU_STATUS value) noexcept { return nameOr(kStatus, value); }
const char* infoName(T_PDU_INFO value) noexcept { return nameOr(kInfos, value); }
const char* eventErrorName(T_PDU_ERR_EVT value) noexcept { return nameOr(kEventErrors, value); }
const char* paramTypeName(T_PDU_PT value) noexcept { return nameOr(kParamTypes, value); }
const char* paramClassName(T_PDU_PC value) noexcept { return nameOr(kParamClasses, value); }
const char* structTypeName(T_PDU_CPST value) noexcept { return nameOr(kStructTypes, value); }
// Takes a plain uint32_t, so any number is accepted. Only the three listed levels give SYSTEM,
// MODULE or LINK; every other value gives UNKNOWN.
const char* callbackLevelName(std::uint32_t value) noexcept { return nameOr(kCallbackLevels, value); }
const char* copTypeName(T_PDU_COPT value) noexcept { return nameOr(kCopTypes, value); }
const char* eventTypeName(T_PDU_EVT value) noexcept { return nameOr(kEventTypes, value); }
const char* objectTypeName(T_PDU_OBJT value) noexcept { return nameOr(kObjectTypes, value); }
const char* queueModeName(T_PDU_QUEUE_MODE value) noexcept { return nameOr(kQueueModes, value); }
const char* filterTypeName(T_PDU_FILTER value) noexcept { return nameOr(kFilterTypes, value); }
// Each call scans up to all 27 entries before falling back to kUnknownName.
const char* ioctlName(std::uint32_t value) noexcept { return nameOr(kIoctls, value); }

}  // namespace kr7
