// Texts for people: ISO 14229-1 service, negative response and DTC status
// names, D-PDU API result and event names, hex in and out, and the
// key='value' lists of a module's vendor texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kr7::pductl {

using Bytes = std::vector<std::uint8_t>;

const char* udsServiceName(std::uint8_t sid);             // "ReadDataByIdentifier", or ""
const char* negativeResponseName(std::uint8_t nrc);       // "requestOutOfRange", or "ISOSAEReserved"
const char* diagnosticSessionName(std::uint8_t session);  // "extendedDiagnosticSession", or ""
const char* resetTypeName(std::uint8_t type);             // "hardReset", or ""
// The names of the set bits of a DTC status byte.
std::vector<std::string> dtcStatusNames(std::uint8_t status);

const char* pduErrorName(std::uint32_t code);       // "PDU_ERR_FCT_FAILED", or "PDU_ERR_?"
const char* pduEventErrorName(std::uint32_t code);  // "PDU_ERR_EVT_RX_TIMEOUT", or "PDU_ERR_EVT_?"
const char* pduStatusName(std::uint32_t code);      // "PDU_MODST_READY", or "PDU_STATUS_?"

// Hex bytes of one or more words ("22F190", "22 f1 90", "0x22", "22:F1:90");
// nullopt on anything else, *bad naming the first word that is not hex.
std::optional<Bytes> parseHexWords(const std::vector<std::string>& words, std::string* bad);
std::string toHex(const std::uint8_t* data, std::size_t size);  // "62 F1 90"
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

// A whole number in decimal or 0x-hex within [min, max].
std::optional<std::int64_t> parseNumber(const std::string& text, std::int64_t min, std::int64_t max);

// key='value' pairs of a vendor text.
std::map<std::string, std::string> parseVendorText(const std::string& text);

// Printable ASCII of answer bytes, '.' for the rest.
std::string printable(const std::uint8_t* data, std::size_t size);

}  // namespace kr7::pductl
