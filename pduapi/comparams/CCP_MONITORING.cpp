/*
 * Describes the monitor and trace-link ComParams: packet size, collect timeout, monitored channels
 * and two CAN filter arrays, plus their defaults. The constructor gives AComParamSetTL no URID
 * layout, a count of 0 and UridPolicy::Refused.
 */
#include "pduapi/comparams/CCP_MONITORING.h"

namespace kr7 {

namespace {

using namespace block;

// VCI block, in wire order.
constexpr BlockField kLayout[] = {
    u32(CP_DataPacketSize),         u32(CP_CollectTimeout, 0.1),
    u8(CP_MonitoredChannels),       longArray(CP_SetCanFilterBits, 2),
    usedLength(CP_SetCanFilterIds), longArray(CP_SetCanFilterIds, 100),
};
// Unlike the other layouts, the used length of CP_SetCanFilterIds comes before its 100-element
// array. CP_SetCanFilterBits has no length field.
static_assert(wireSize(kLayout) == CCP_MONITORING::kBlockSize);

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_DataPacketSize, 512),   dflt::num(CP_CollectTimeout, 100),        dflt::num(CP_MonitoredChannels, 0),
    dflt::field(CP_SetCanFilterIds, {}), dflt::field(CP_SetCanFilterBits, {0, 0}),
};

}  // namespace

CCP_MONITORING::CCP_MONITORING() : AComParamSetTL(kLayout, {}, 0, UridPolicy::Refused) {}

std::span<const ComParamDefault> CCP_MONITORING::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
