/*
 * Describes the KWP 2000 application-layer ComParams: the VCI block layout and the defaults in
 * creation order. Some block fields get a constant wire value through chained always() or zero()
 * calls. kDefaults has no entry for those fields, and it includes some ComParams that have no
 * block field. The constructor gives the block layout alone to AComParamSet.
 */
#include "pduapi/comparams/CCP_QB2000_3.h"

namespace kr7 {

namespace {

using namespace block;

// VCI block, in wire order.
constexpr BlockField kLayout[] = {
    u32(CP_P2Max, 100),
    u32(CP_P2Min, 100),
    u32(CP_P2Star, 100),
    u32(CP_P3Func, 100).always(0xFFFFFFFF),
    u32(CP_P3Phys, 100).always(0xFFFFFFFF),
    u32(CP_P3Min, 100),
    u32(CP_RC21CompletionTimeout, 100),
    u8(CP_RC21Handling),
    u32(CP_RC21RequestTime, 100),
    u32(CP_RC23CompletionTimeout, 100),
    u8(CP_RC23Handling),
    u32(CP_RC23RequestTime, 100),
    u32(CP_RC78CompletionTimeout, 100),
    u8(CP_RC78Handling),
    u32(CP_RCByteOffset),
    u8(CP_StartMsgIndEnable),
    u32(CP_TesterPresentTime, 100),
    u8(CP_TesterPresentHandling),
    u8(CP_TesterPresentReqRsp),
    byteArray(CP_TesterPresentMessage, 12),
    usedLength(CP_TesterPresentMessage),
    u8(CP_TesterPresentAddrMode),
    u8(CP_TesterPresentSendType),
    byteArray(CP_TesterPresentExpPosResp, 12),
    usedLength(CP_TesterPresentExpPosResp),
    byteArray(CP_TesterPresentExpNegResp, 12),
    usedLength(CP_TesterPresentExpNegResp),
    u32(CP_CyclicRespTimeout, 100),
    u8(CP_ModifyTiming),
    u32(CP_CanTransmissionTime, 100).always(0),
    u8(CP_TransmitIndEnable),
    u32(CP_RepeatReqCountApp),
    structArray(CP_SessionTimingOverride, 4).zero(),
    entryCount(CP_SessionTimingOverride).zero(),
    byteArray(CP_ChangeSpeedMessage, 12),
    usedLength(CP_ChangeSpeedMessage),
    u32(CP_ChangeSpeedRate),
    u32(CP_ChangeSpeedTxDelay, 100),
    u8(CP_ChangeSpeedCtrl),
    u8(CP_ChangeSpeedResCtrl),
    u8(CP_SuspendQueueOnError),
    constU8(0),
};
// The fields with chained calls are CP_P3Func and CP_P3Phys (0xFFFFFFFF), CP_CanTransmissionTime
// (0), and CP_SessionTimingOverride with its entry count (zero). None of them has a default below.
// CP_EnablePerformanceTest, CP_Loopback and CP_SwCan_HighVoltage have defaults but no block field.
// At scale 100, CP_P2Star's 5000000 goes out as 50000. CP_RCByteOffset is unscaled and defaults to
// -1.
static_assert(wireSize(kLayout) == CCP_QB2000_3::kBlockSize);

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_ChangeSpeedCtrl, 0),
    dflt::field(CP_ChangeSpeedMessage, {}),
    dflt::num(CP_ChangeSpeedRate, 0),
    dflt::num(CP_ChangeSpeedResCtrl, 0),
    dflt::num(CP_ChangeSpeedTxDelay, 0),
    dflt::num(CP_CyclicRespTimeout, 0),
    dflt::num(CP_EnablePerformanceTest, 0),
    dflt::num(CP_Loopback, 0),
    dflt::num(CP_ModifyTiming, 0),
    dflt::num(CP_P2Max, 50000),
    dflt::num(CP_P2Min, 25000),
    dflt::num(CP_P2Star, 5000000),
    dflt::num(CP_P3Min, 55000),
    dflt::num(CP_RC21CompletionTimeout, 30000000),
    dflt::num(CP_RC21Handling, 1),
    dflt::num(CP_RC21RequestTime, 100000),
    dflt::num(CP_RC23CompletionTimeout, 30000000),
    dflt::num(CP_RC23Handling, 1),
    dflt::num(CP_RC23RequestTime, 100000),
    dflt::num(CP_RC78CompletionTimeout, 30000000),
    dflt::num(CP_RC78Handling, 1),
    dflt::num(CP_RCByteOffset, -1),
    dflt::num(CP_RepeatReqCountApp, 2),
    dflt::num(CP_StartMsgIndEnable, 0),
    dflt::num(CP_SuspendQueueOnError, 0),
    dflt::num(CP_SwCan_HighVoltage, 0),
    dflt::num(CP_TesterPresentAddrMode, 0),
    dflt::field(CP_TesterPresentExpPosResp, {0x7E}),
    dflt::field(CP_TesterPresentExpNegResp, {0x7F, 0x3E}),
    dflt::num(CP_TesterPresentHandling, 1),
    dflt::field(CP_TesterPresentMessage, {0x3E}),
    dflt::num(CP_TesterPresentReqRsp, 1),
    dflt::num(CP_TesterPresentSendType, 1),
    dflt::num(CP_TesterPresentTime, 4750000),
    dflt::num(CP_TransmitIndEnable, 0),
};

}  // namespace

CCP_QB2000_3::CCP_QB2000_3() : AComParamSet(kLayout) {}

// Returns a span over the static table. Its order, not the wire order, is the creation order.
std::span<const ComParamDefault> CCP_QB2000_3::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
