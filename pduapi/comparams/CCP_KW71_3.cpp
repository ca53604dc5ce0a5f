/*
 * Describes the KW 71 application-layer ComParams: the VCI block layout and its defaults, which
 * follow the layout field for field. It matches the KW 1281 TP 1.6 application set in shape, with
 * three differences. It has no CP_Loopback or tester-present address mode and send type, it adds
 * CPM_QB1281_P2Max_SGID and CPM_QB1281_DisableBlockCounterCheck, and it puts CP_RepeatReqCountApp
 * last. The constructor gives AComParamSet the block layout only.
 */
#include "pduapi/comparams/CCP_KW71_3.h"

namespace kr7 {

namespace {

using namespace block;

// VCI block, in wire order.
constexpr BlockField kLayout[] = {
    u32(CP_P2Max, 100),
    u32(CP_P3Min, 100),
    u8(CP_StartMsgIndEnable),
    u8(CP_SuspendQueueOnError),
    byteArray(CP_TesterPresentExpPosResp, 12),
    usedLength(CP_TesterPresentExpPosResp),
    u8(CP_TesterPresentHandling),
    byteArray(CP_TesterPresentMessage, 12),
    usedLength(CP_TesterPresentMessage),
    u8(CP_TesterPresentReqRsp),
    u32(CP_TesterPresentTime, 100),
    u8(CP_TransmitIndEnable),
    u8(CPM_QB1281_CollectBlocksOnIdle),
    u8(CPM_QB1281_DisableBlockTitleCheck),
    u8(CPM_QB1281_GenerateHeader),
    u8(CPM_QB1281_MaxNoAck1Ecu),
    u8(CPM_QB1281_MaxNoAck1TG),
    u32(CPM_QB1281_P2Max_SGID, 100),
    u8(CPM_QB1281_RemoveHeader),
    u8(CPM_QB1281_RepeatLastBlock),
    u8(CPM_QB1281_RespToStopComm),
    u32(CPM_QB1281_SkipAckCompletionTimeout, 100),
    u8(CPM_QB1281_SkipLeadingAckBlocks),
    u8(CPM_QB1281_DisableBlockCounterCheck),
    u32(CP_RepeatReqCountApp),
};
// At scale 100, CP_P2Max 1000000 goes out as 10000, CP_P3Min 1000 as 10, CPM_QB1281_P2Max_SGID
// 230000 as 2300 and the skip-ack timeout 10000000 as 100000. CP_RepeatReqCountApp is unscaled and
// sits at the very end of the block.
static_assert(wireSize(kLayout) == CCP_KW71_3::kBlockSize);

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_P2Max, 1000000),
    dflt::num(CP_P3Min, 1000),
    dflt::num(CP_StartMsgIndEnable, 0),
    dflt::num(CP_SuspendQueueOnError, 0),
    dflt::field(CP_TesterPresentExpPosResp, {0x09}),
    dflt::num(CP_TesterPresentHandling, 1),
    dflt::field(CP_TesterPresentMessage, {0x09}),
    dflt::num(CP_TesterPresentReqRsp, 1),
    dflt::num(CP_TesterPresentTime, 900000),
    dflt::num(CP_TransmitIndEnable, 0),
    dflt::num(CPM_QB1281_CollectBlocksOnIdle, 0),
    dflt::num(CPM_QB1281_DisableBlockTitleCheck, 1),
    dflt::num(CPM_QB1281_GenerateHeader, 1),
    dflt::num(CPM_QB1281_MaxNoAck1Ecu, 5),
    dflt::num(CPM_QB1281_MaxNoAck1TG, 2),
    dflt::num(CPM_QB1281_P2Max_SGID, 230000),
    dflt::num(CPM_QB1281_RemoveHeader, 1),
    dflt::num(CPM_QB1281_RepeatLastBlock, 0),
    dflt::num(CPM_QB1281_RespToStopComm, 1),
    dflt::num(CPM_QB1281_SkipAckCompletionTimeout, 10000000),
    dflt::num(CPM_QB1281_SkipLeadingAckBlocks, 0),
    dflt::num(CPM_QB1281_DisableBlockCounterCheck, 1),
    dflt::num(CP_RepeatReqCountApp, 2),
};

}  // namespace

CCP_KW71_3::CCP_KW71_3() : AComParamSet(kLayout) {}

// Returns a span over the namespace-scope table; no allocation or copy per call.
std::span<const ComParamDefault> CCP_KW71_3::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
