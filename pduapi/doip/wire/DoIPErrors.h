// Result codes of the DoIP back end (values of T_PDU_ERROR).
#pragma once

#include <cstdint>

namespace kr7::doip {

inline constexpr std::uint32_t kOk = 0x00;
inline constexpr std::uint32_t kErrFctFailed = 0x01;                         // PDU_ERR_FCT_FAILED
inline constexpr std::uint32_t kErrCommPcToVciFailed = 0x11;                 // PDU_ERR_COMM_PC_TO_VCI_FAILED
inline constexpr std::uint32_t kErrInvalidParameters = 0x50;                 // PDU_ERR_INVALID_PARAMETERS
inline constexpr std::uint32_t kErrIdNotSupported = 0x62;                    // PDU_ERR_ID_NOT_SUPPORTED
inline constexpr std::uint32_t kErrRoutingActivationFailed = 0xB1;           // PDU_ERR_DOIP_ROUTING_ACTIVATION_FAILED
inline constexpr std::uint32_t kErrRoutingActivationAuthFailed = 0xB2;       // ..._AUTHENTICATION_FAILED
inline constexpr std::uint32_t kErrAmbiguousLogicalAddress = 0xB3;           // PDU_ERR_DOIP_AMBIGUOUS_LOGICAL_ADDRESS
inline constexpr std::uint32_t kErrRoutingActivationResponseTimeout = 0xBB;  // ..._RESPONSE_TIMEOUT
inline constexpr std::uint32_t kErrResponseTimeout = 0xBC;                   // PDU_ERR_DOIP_RESPONSE_TIMEOUT
// Internal marker: the entity has no free resources (routing code 0xE0).
inline constexpr std::uint32_t kRoutingNoResourcesMarker = 0xF0000000u;

}  // namespace kr7::doip
