/*
 * Turns protocol codes into readable names and parses user text into bytes and numbers. Each code
 * table is one X-macro list; a case macro expands it inside a switch, so every lookup is a switch
 * over the listed values with a fallback for anything else. Hex words, numbers and the vendor's
 * key='value' texts are parsed strictly: on bad input the whole parse fails, and no partial result
 * is returned.
 */
#include "tools/pductl/UdsText.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pdu_api.h"

namespace kr7::pductl {

namespace {

// clang-format off
#define KR7_UDS_SERVICES(X)                                                                                        \
  X(0x10, DiagnosticSessionControl) X(0x11, ECUReset) X(0x14, ClearDiagnosticInformation)                          \
  X(0x19, ReadDTCInformation) X(0x22, ReadDataByIdentifier) X(0x23, ReadMemoryByAddress)                           \
  X(0x24, ReadScalingDataByIdentifier) X(0x27, SecurityAccess) X(0x28, CommunicationControl)                       \
  X(0x29, Authentication) X(0x2A, ReadDataByPeriodicIdentifier) X(0x2C, DynamicallyDefineDataIdentifier)           \
  X(0x2E, WriteDataByIdentifier) X(0x2F, InputOutputControlByIdentifier) X(0x31, RoutineControl)                   \
  X(0x34, RequestDownload) X(0x35, RequestUpload) X(0x36, TransferData) X(0x37, RequestTransferExit)               \
  X(0x38, RequestFileTransfer) X(0x3D, WriteMemoryByAddress) X(0x3E, TesterPresent)                                \
  X(0x83, AccessTimingParameter) X(0x84, SecuredDataTransmission) X(0x85, ControlDTCSetting)                       \
  X(0x86, ResponseOnEvent) X(0x87, LinkControl)

// Negative response codes with their names; negativeResponseName falls back to a range check for
// values not listed here.
#define KR7_UDS_NRCS(X)                                                                                            \
  X(0x10, generalReject) X(0x11, serviceNotSupported) X(0x12, subFunctionNotSupported)                             \
  X(0x13, incorrectMessageLengthOrInvalidFormat) X(0x14, responseTooLong) X(0x21, busyRepeatRequest)               \
  X(0x22, conditionsNotCorrect) X(0x24, requestSequenceError) X(0x25, noResponseFromSubnetComponent)               \
  X(0x26, failurePreventsExecutionOfRequestedAction) X(0x31, requestOutOfRange) X(0x33, securityAccessDenied)      \
  X(0x34, authenticationRequired) X(0x35, invalidKey) X(0x36, exceedNumberOfAttempts)                              \
  X(0x37, requiredTimeDelayNotExpired) X(0x38, secureDataTransmissionRequired)                                     \
  X(0x39, secureDataTransmissionNotAllowed) X(0x3A, secureDataVerificationFailed)                                  \
  X(0x50, certificateVerificationFailedInvalidTimePeriod) X(0x51, certificateVerificationFailedInvalidSignature)   \
  X(0x52, certificateVerificationFailedInvalidChainOfTrust) X(0x53, certificateVerificationFailedInvalidType)      \
  X(0x54, certificateVerificationFailedInvalidFormat) X(0x55, certificateVerificationFailedInvalidContent)         \
  X(0x56, certificateVerificationFailedInvalidScope) X(0x57, certificateVerificationFailedInvalidCertificate)      \
  X(0x58, ownershipVerificationFailed) X(0x59, challengeCalculationFailed) X(0x5A, settingAccessRightsFailed)      \
  X(0x5B, sessionKeyCreationDerivationFailed) X(0x5C, configurationDataUsageFailed)                                \
  X(0x5D, deAuthenticationFailed) X(0x70, uploadDownloadNotAccepted) X(0x71, transferDataSuspended)               \
  X(0x72, generalProgrammingFailure) X(0x73, wrongBlockSequenceCounter)                                            \
  X(0x78, requestCorrectlyReceivedResponsePending) X(0x7E, subFunctionNotSupportedInActiveSession)                 \
  X(0x7F, serviceNotSupportedInActiveSession) X(0x81, rpmTooHigh) X(0x82, rpmTooLow) X(0x83, engineIsRunning)      \
  X(0x84, engineIsNotRunning) X(0x85, engineRunTimeTooLow) X(0x86, temperatureTooHigh)                             \
  X(0x87, temperatureTooLow) X(0x88, vehicleSpeedTooHigh) X(0x89, vehicleSpeedTooLow)                              \
  X(0x8A, throttlePedalTooHigh) X(0x8B, throttlePedalTooLow) X(0x8C, transmissionRangeNotInNeutral)                \
  X(0x8D, transmissionRangeNotInGear) X(0x8F, brakeSwitchesNotClosed) X(0x90, shifterLeverNotInPark)              \
  X(0x91, torqueConverterClutchLocked) X(0x92, voltageTooHigh) X(0x93, voltageTooLow)                              \
  X(0x94, resourceTemporarilyNotAvailable)

// Sub-function values of DiagnosticSessionControl.
#define KR7_UDS_SESSIONS(X)                                                                                        \
  X(0x01, defaultSession) X(0x02, programmingSession) X(0x03, extendedDiagnosticSession)                           \
  X(0x04, safetySystemDiagnosticSession)

// Sub-function values of ECUReset.
#define KR7_UDS_RESETS(X)                                                                                          \
  X(0x01, hardReset) X(0x02, keyOffOnReset) X(0x03, softReset) X(0x04, enableRapidPowerShutDown)                   \
  X(0x05, disableRapidPowerShutDown)

// Each entry is a single-bit mask, tested independently by dtcStatusNames, so several names can
// apply to one status byte.
#define KR7_DTC_STATUS_BITS(X)                                                                                     \
  X(0x01, testFailed) X(0x02, testFailedThisOperationCycle) X(0x04, pendingDTC) X(0x08, confirmedDTC)              \
  X(0x10, testNotCompletedSinceLastClear) X(0x20, testFailedSinceLastClear)                                        \
  X(0x40, testNotCompletedThisOperationCycle) X(0x80, warningIndicatorRequested)

// Only the constant names from pdu_api.h are listed; KR7_CONSTANT_CASE uses each name both as the
// case value and, through stringizing, as the returned text.
#define KR7_PDU_ERRORS(X)                                                                                          \
  X(PDU_STATUS_NOERROR) X(PDU_ERR_FCT_FAILED) X(PDU_ERR_COMM_PC_TO_VCI_FAILED) X(PDU_ERR_DEVICE_NOT_CONNECTED)     \
  X(PDU_ERR_PDUAPI_NOT_CONSTRUCTED) X(PDU_ERR_SHARING_VIOLATION) X(PDU_ERR_RESOURCE_BUSY)                          \
  X(PDU_ERR_RESOURCE_TABLE_CHANGED) X(PDU_ERR_RESOURCE_ERROR) X(PDU_ERR_CLL_NOT_CONNECTED)                         \
  X(PDU_ERR_CLL_NOT_STARTED) X(PDU_ERR_INVALID_PARAMETERS) X(PDU_ERR_INVALID_HANDLE)                               \
  X(PDU_ERR_VALUE_NOT_SUPPORTED) X(PDU_ERR_ID_NOT_SUPPORTED) X(PDU_ERR_COMPARAM_NOT_SUPPORTED)                     \
  X(PDU_ERR_COMPARAM_LOCKED) X(PDU_ERR_TX_QUEUE_FULL) X(PDU_ERR_EVENT_QUEUE_EMPTY)                                 \
  X(PDU_ERR_VOLTAGE_NOT_SUPPORTED) X(PDU_ERR_MUX_RSC_NOT_SUPPORTED) X(PDU_ERR_CABLE_UNKNOWN)                       \
  X(PDU_ERR_NO_CABLE_DETECTED) X(PDU_ERR_CLL_CONNECTED) X(PDU_ERR_TEMPPARAM_NOT_ALLOWED) X(PDU_ERR_RSC_LOCKED)     \
  X(PDU_ERR_RSC_LOCKED_BY_OTHER_CLL) X(PDU_ERR_RSC_NOT_LOCKED) X(PDU_ERR_MODULE_NOT_CONNECTED)                     \
  X(PDU_ERR_API_SW_OUT_OF_DATE) X(PDU_ERR_MODULE_FW_OUT_OF_DATE) X(PDU_ERR_PIN_NOT_CONNECTED)                      \
  X(PDU_ERR_IP_PROTOCOL_NOT_SUPPORTED) X(PDU_ERR_DOIP_ROUTING_ACTIVATION_FAILED)                                   \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_AUTHENTICATION_FAILED) X(PDU_ERR_DOIP_AMBIGUOUS_LOGICAL_ADDRESS)               \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_INVALID_SOURCE_ADDRESS)                                                         \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_NO_DATA_SOCKET_AVAILABLE)                                                      \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_SOURCE_ADDRESS_CHANGED) X(PDU_ERR_DOIP_ROUTING_ACTIVATION_SOURCE_ADDRESS_IN_USE) \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_CONFIRMATION_REJECTED) X(PDU_ERR_DOIP_ROUTING_ACTIVATION_TYPE_UNSUPPORTED)     \
  X(PDU_ERR_DOIP_ROUTING_ACTIVATION_RESPONSE_CODE_UNKNOWN) X(PDU_ERR_DOIP_ROUTING_ACTIVATION_RESPONSE_TIMEOUT)     \
  X(PDU_ERR_DOIP_RESPONSE_TIMEOUT)

#define KR7_PDU_EVENT_ERRORS(X)                                                                                    \
  X(PDU_ERR_EVT_NOERROR) X(PDU_ERR_EVT_FRAME_STRUCT) X(PDU_ERR_EVT_TX_ERROR) X(PDU_ERR_EVT_TESTER_PRESENT_ERROR)   \
  X(PDU_ERR_EVT_RX_TIMEOUT) X(PDU_ERR_EVT_RX_ERROR) X(PDU_ERR_EVT_PROT_ERR) X(PDU_ERR_EVT_LOST_COMM_TO_VCI)        \
  X(PDU_ERR_EVT_VCI_HARDWARE_FAULT) X(PDU_ERR_EVT_INIT_ERROR) X(PDU_ERR_EVT_RSC_LOCKED)

#define KR7_PDU_STATUSES(X)                                                                                        \
  X(PDU_COPST_IDLE) X(PDU_COPST_EXECUTING) X(PDU_COPST_FINISHED) X(PDU_COPST_CANCELLED) X(PDU_COPST_WAITING)       \
  X(PDU_CLLST_OFFLINE) X(PDU_CLLST_ONLINE) X(PDU_CLLST_COMM_STARTED) X(PDU_MODST_READY) X(PDU_MODST_NOT_READY)     \
  X(PDU_MODST_NOT_AVAIL) X(PDU_MODST_AVAIL)
// clang-format on

#define KR7_NAMED_CASE(value, name) \
  case value:                       \
    return #name;
// Stringizes the identifier itself, so the returned name is exactly the constant's spelling.
#define KR7_CONSTANT_CASE(name) \
  case name:                    \
    return #name;

}  // namespace

// Only request service IDs are listed, so a positive-response SID such as 0x62 gives an empty
// string.
const char* udsServiceName(std::uint8_t sid) {
  switch (sid) {
    KR7_UDS_SERVICES(KR7_NAMED_CASE)
    default:
      return "";
  }
}

// An unlisted code in 0xF0..0xFE is reported as manufacturer specific; any other unlisted code,
// e.g. 0x15, is reported as reserved.
const char* negativeResponseName(std::uint8_t nrc) {
  switch (nrc) {
    KR7_UDS_NRCS(KR7_NAMED_CASE)
    default:
      return nrc >= 0xF0 && nrc <= 0xFE ? "vehicleManufacturerSpecific" : "ISOSAEReserved";
  }
}

const char* diagnosticSessionName(std::uint8_t session) {
  switch (session) {
    KR7_UDS_SESSIONS(KR7_NAMED_CASE)
    default:
      return "";
  }
}

const char* resetTypeName(std::uint8_t type) {
  switch (type) {
    KR7_UDS_RESETS(KR7_NAMED_CASE)
    default:
      return "";
  }
}

// Names come out in ascending bit order, e.g. status 0x09 gives testFailed then confirmedDTC; 0
// gives an empty vector.
std::vector<std::string> dtcStatusNames(std::uint8_t status) {
  std::vector<std::string> names;
#define KR7_STATUS_BIT(bit, name) \
  if (status & (bit)) names.emplace_back(#name);
  KR7_DTC_STATUS_BITS(KR7_STATUS_BIT)
#undef KR7_STATUS_BIT
  return names;
}

// Codes not in the table give a placeholder rather than an empty string, so a message always shows
// something.
const char* pduErrorName(std::uint32_t code) {
  switch (code) {
    KR7_PDU_ERRORS(KR7_CONSTANT_CASE)
    default:
      return "PDU_ERR_?";
  }
}

const char* pduEventErrorName(std::uint32_t code) {
  switch (code) {
    KR7_PDU_EVENT_ERRORS(KR7_CONSTANT_CASE)
    default:
      return "PDU_ERR_EVT_?";
  }
}

const char* pduStatusName(std::uint32_t code) {
  switch (code) {
    KR7_PDU_STATUSES(KR7_CONSTANT_CASE)
    default:
      return "PDU_STATUS_?";
  }
}

// Each word may start with 0x or 0X and may contain spaces, colons, dashes or commas, which are
// dropped. The remaining characters must be an even, non-zero count of hex digits, e.g.
// "0x22,F1-90" becomes 22 F1 90. On the first bad word, that word is stored in bad (when given)
// and nullopt is returned. An empty word list gives empty Bytes.
std::optional<Bytes> parseHexWords(const std::vector<std::string>& words, std::string* bad) {
  Bytes out;
  for (const std::string& word : words) {
    std::string digits;
    // rfind with position 0 is a starts-with test; the prefix is skipped only at the start of the
    // word.
    std::size_t i = (word.rfind("0x", 0) == 0 || word.rfind("0X", 0) == 0) ? 2 : 0;
    for (; i < word.size(); ++i) {
      const char c = word[i];
      if (c == ' ' || c == ':' || c == '-' || c == ',') continue;
      digits.push_back(c);
    }
    // An odd count such as "ABC", or an empty word, is rejected rather than padded.
    bool ok = !digits.empty() && digits.size() % 2 == 0;
    for (const char c : digits) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
    if (!ok) {
      if (bad != nullptr) *bad = word;
      return std::nullopt;
    }
    for (std::size_t k = 0; k < digits.size(); k += 2)
      out.push_back(static_cast<std::uint8_t>(std::strtoul(digits.substr(k, 2).c_str(), nullptr, 16)));
  }
  return out;
}

// Uppercase pairs separated by single spaces, e.g. {0x22, 0xF1} gives "22 F1"; a buffer of 4 fits
// a space, two digits and the terminator.
std::string toHex(const std::uint8_t* data, std::size_t size) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", data[i]);
    s += b;
  }
  return s;
}

// Accepts decimal or 0x-prefixed hex, with an optional leading '-', and returns nullopt unless the
// value lies in [min, max]. For example, "-0x10" gives body "0x10", which parses as 16 and returns
// -16. The magnitude is capped at INT64_MAX, so INT64_MIN itself cannot be entered.
std::optional<std::int64_t> parseNumber(const std::string& text, std::int64_t min, std::int64_t max) {
  if (text.empty() || text.size() > 24) return std::nullopt;
  const bool negative = text[0] == '-';
  const std::string body = negative ? text.substr(1) : text;
  // The body must start with a digit, so strtoull never gets to skip leading whitespace or accept
  // a second sign.
  if (body.empty() || !std::isdigit(static_cast<unsigned char>(body[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v =
      std::strtoull(body.c_str(), &end, body.rfind("0x", 0) == 0 || body.rfind("0X", 0) == 0 ? 16 : 10);
  // ERANGE catches overflow, and the end check rejects trailing text such as "12k"; a bare "0x"
  // parses only the "0" and is rejected because end stops at the 'x'.
  if (errno != 0 || end == nullptr || *end != '\0' || v > 0x7FFFFFFFFFFFFFFFull) return std::nullopt;
  const std::int64_t value = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  if (value < min || value > max) return std::nullopt;
  return value;
}

// Collects key='value' pairs. A value runs to the next single quote, with no escaping, and may
// contain spaces. For example, "Name='VCI 1' Serial='42'" gives Name = "VCI 1" and Serial = "42".
// A missing "='" or a missing closing quote ends the scan, keeping only the pairs found so far.
std::map<std::string, std::string> parseVendorText(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t p = 0;
  while (p < text.size()) {
    const std::size_t eq = text.find("='", p);
    if (eq == std::string::npos) break;
    std::size_t keyStart = text.find_last_of(" \t", eq);
    // Blank characters are searched backwards from the "=", but one found before p lies inside the
    // previous value, so the key then starts at p.
    keyStart = keyStart == std::string::npos || keyStart < p ? p : keyStart + 1;
    const std::size_t end = text.find('\'', eq + 2);
    if (end == std::string::npos) break;
    const std::string key = text.substr(keyStart, eq - keyStart);
    // For a duplicate key the first value is kept; an empty key, as in "='x'", is skipped.
    if (!key.empty() && out.count(key) == 0) out[key] = text.substr(eq + 2, end - eq - 2);
    p = end + 1;
  }
  return out;
}

// Bytes outside 0x20..0x7E become '.', so the result has exactly one character per input byte.
std::string printable(const std::uint8_t* data, std::size_t size) {
  std::string s;
  for (std::size_t i = 0; i < size; ++i)
    s.push_back(data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '.');
  return s;
}

}  // namespace kr7::pductl
