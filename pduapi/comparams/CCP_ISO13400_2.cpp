/*
 * Supplies the defaults of the DoIP transport set, which has no VCI block; its values are read
 * directly by the DoIP back end.
 */
#include "pduapi/comparams/CCP_ISO13400_2.h"

namespace kr7 {

namespace {

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_DoIPLogicalGatewayAddress, 1),
    dflt::num(CP_DoIPLogicalTesterAddress, 3584),
    dflt::num(CP_DoIPLogicalEcuAddress, 1),
    dflt::num(CP_DoIPSecondaryLogicalECUResponseAddress, 0),
    dflt::num(CP_DoIPLogicalFunctionalAddress, 58368),
    dflt::num(CP_DoIPNumberOfRetries, 0),
    dflt::num(CP_DoIPCtrlTimeout, 2000000),
    dflt::num(CP_DoIPTCPAliveCheckTime, 20000),
    dflt::num(CP_DoIPDiagnosticAckTimeout, 2000000),
    dflt::num(CP_RepeatReqCountTrans, 0),
    dflt::num(CP_DoIPRetryPeriod, 1000000),
    dflt::num(CP_DoIPProcessingTime, 2000000),
    dflt::num(CP_DoIPRoutingActivationType, 0),
    dflt::num(CP_DoIPRoutingActivationTimeout, 1000000),
    dflt::num(CP_RequestAddrMode, 1),
    dflt::num(CP_StMinOverride, -1),
};

}  // namespace

// Empty block and URID layouts with kUridNoLimit (-2) as the maximum, so the URID table has no
// entry limit; CP_StMinOverride defaults to -1, which is 0xFFFFFFFF as an unsigned 32-bit value.
CCP_ISO13400_2::CCP_ISO13400_2() : AComParamSetTL({}, {}, kUridNoLimit) {}

std::span<const ComParamDefault> CCP_ISO13400_2::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
