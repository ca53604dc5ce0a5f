// The maker's exchanges over a link's DoIP connection besides diagnostics:
// mirror mode on and off, the ComParam proxy and transmitted ComParams (the
// STmin override), and the link IOCTLs built on them. Each exchange is one
// request and one awaited answer through the socket's request waiter.
#pragma once

#include <cstdint>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/doip/CDoIPChannel.h"
#include "pduapi/doip/CDoIPSocket.h"

namespace kr7 {

class CDoIPMirrorTrace;
class CUDPSocketHandler;

namespace mirror_mode {
inline constexpr std::uint32_t kResultNack = 256;     // generic header NACK
inline constexpr std::uint32_t kResultTimeout = 257;  // no answer in time
inline constexpr std::size_t kMinEnableInput = 21;
}  // namespace mirror_mode

// The acknowledge code (0..255), kResultNack or kResultTimeout.
std::uint32_t enableMirrorMode(CDoIPSocket& socket, const doip::Bytes& config, std::uint32_t timeoutUs);
std::uint32_t disableMirrorMode(CDoIPSocket& socket, std::uint32_t timeoutUs);

// 0, 1 (failed) or PDU_ERR_DOIP_RESPONSE_TIMEOUT. An ECU that answers
// "ComParam not supported" is added to the socket's set; that is no failure.
std::uint32_t TransmitComParams(CDoIPSocket& socket, std::uint16_t source, std::uint16_t target,
                                const std::vector<std::uint32_t>& pairs, std::uint32_t timeoutUs);

// Sends the link's STmin override to each ECU of the link when the socket
// still takes it and the value changed since it was last sent.
void applyStMinOverride(CDoIPSocket& socket, const DoIPChannelConfig& config);

// What a link IOCTL of this group needs from its module.
struct MirrorIoCtlContext {
  CDoIPChannel* channel = nullptr;
  CUDPSocketHandler* udp = nullptr;  // may be null: no mirror data then
  CDoIPMirrorTrace* trace = nullptr;
};

// PDU_IOCTL_ENABLE_MIRRORMODE, PDU_IOCTL_DISABLE_MIRRORMODE, PDU_IOCTL_GET_PROXY_COM_PARAMS.
T_PDU_ERROR mirrorModeIoCtl(const MirrorIoCtlContext& context, UNUM32 id, const PDU_DATA_ITEM* in, PDU_DATA_ITEM** out);

}  // namespace kr7
