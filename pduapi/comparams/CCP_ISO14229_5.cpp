/*
 * Supplies the starting values of the UDS-on-IP application set, a plain AComParamSet with no VCI
 * block, so each ComParam listed here lives only in the set.
 */
#include "pduapi/comparams/CCP_ISO14229_5.h"

namespace kr7 {

namespace {

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_CyclicRespTimeout, 0),
    dflt::num(CP_P6Max, 1000000),
    dflt::num(CP_P6Star, 10000000),
    dflt::num(CP_P3Func, 50000),
    dflt::num(CP_P3Phys, 50000),
    dflt::num(CP_RC21CompletionTimeout, 1300000),
    dflt::num(CP_RC21Handling, 0),
    dflt::num(CP_RC21RequestTime, 200000),
    dflt::num(CP_RC23CompletionTimeout, 0),
    dflt::num(CP_RC23Handling, 0),
    dflt::num(CP_RC23RequestTime, 200000),
    dflt::num(CP_RC78CompletionTimeout, 25000000),
    dflt::num(CP_RC78Handling, 2),
    dflt::num(CP_RepeatReqCountApp, 0),
    dflt::num(CP_ModifyTiming, 0),
    dflt::num(CP_TesterPresentAddrMode, 1),
    dflt::field(CP_TesterPresentExpPosResp, {}),
    dflt::field(CP_TesterPresentExpNegResp, {}),
    dflt::num(CP_TesterPresentHandling, 1),
    dflt::field(CP_TesterPresentMessage, {0x3E, 0x80}),
    dflt::num(CP_TesterPresentReqRsp, 0),
    dflt::num(CP_TesterPresentSendType, 0),
    dflt::num(CP_TesterPresentTime, 2000000),
    dflt::num(CP_NetworkTransmissionTime, 100000),
    dflt::num(CP_RCByteOffset, -1),
    dflt::num(CPM_QB_TesterPresentGrouping, 0),
    dflt::num(CP_DoIPConnectionCloseDelay, 0),
};

}  // namespace

// The empty layout means nothing is packed into a block. The expected positive and negative
// tester-present responses start as empty fields, while CP_TesterPresentMessage starts with two
// bytes.
CCP_ISO14229_5::CCP_ISO14229_5() : AComParamSet({}) {}

std::span<const ComParamDefault> CCP_ISO14229_5::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
