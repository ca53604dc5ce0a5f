/*
 * Describes the KW 1281 on TP 1.6 application-layer ComParams. kLayout lists the VCI block in wire
 * order, and kDefaults gives one start value per layout field in that same order. The constructor
 * passes only the block layout to AComParamSet, with no URID layout. The tester-present request
 * and expected response are each a 12-byte array followed by its used length.
 */
#include "pduapi/comparams/CCP_KW1281_TP16_3.h"

namespace kr7 {

namespace {

using namespace block;

// VCI block, in wire order.
constexpr BlockField kLayout[] = {
    u8(CP_Loopback),  // a 0/1 flag: sent unscaled, /100 would always send 0
    u32(CP_P2Max, 100),
    u32(CP_P3Min, 100),
    u32(CP_RepeatReqCountApp),
    u8(CP_StartMsgIndEnable),
    u8(CP_SuspendQueueOnError),
    byteArray(CP_TesterPresentExpPosResp, 12),
    usedLength(CP_TesterPresentExpPosResp),
    u8(CP_TesterPresentHandling),
    byteArray(CP_TesterPresentMessage, 12),
    usedLength(CP_TesterPresentMessage),
    u8(CP_TesterPresentAddrMode),
    u8(CP_TesterPresentSendType),
    u8(CP_TesterPresentReqRsp),
    u32(CP_TesterPresentTime, 100),
    u8(CP_TransmitIndEnable),
    u8(CPM_QB1281_CollectBlocksOnIdle),
    u8(CPM_QB1281_DisableBlockTitleCheck),
    u8(CPM_QB1281_GenerateHeader),
    u8(CPM_QB1281_MaxNoAck1Ecu),
    u8(CPM_QB1281_MaxNoAck1TG),
    u8(CPM_QB1281_RemoveHeader),
    u8(CPM_QB1281_RepeatLastBlock),
    u8(CPM_QB1281_RespToStopComm),
    u32(CPM_QB1281_SkipAckCompletionTimeout),
    u8(CPM_QB1281_SkipLeadingAckBlocks),
};
// Using the /100 scale described on CP_Loopback, the CP_P2Max default of 1100000 goes out as 11000
// and CP_TesterPresentTime's 1000000 as 10000. Counts and flags such as CP_RepeatReqCountApp carry
// no scale. Each {0x09} default fills one of its 12 array bytes.
static_assert(wireSize(kLayout) == CCP_KW1281_TP16_3::kBlockSize);

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_Loopback, 0),
    dflt::num(CP_P2Max, 1100000),
    dflt::num(CP_P3Min, 0),
    dflt::num(CP_RepeatReqCountApp, 2),
    dflt::num(CP_StartMsgIndEnable, 0),
    dflt::num(CP_SuspendQueueOnError, 0),
    dflt::field(CP_TesterPresentExpPosResp, {0x09}),
    dflt::num(CP_TesterPresentHandling, 1),
    dflt::field(CP_TesterPresentMessage, {0x09}),
    dflt::num(CP_TesterPresentAddrMode, 0),
    dflt::num(CP_TesterPresentSendType, 1),
    dflt::num(CP_TesterPresentReqRsp, 1),
    dflt::num(CP_TesterPresentTime, 1000000),
    dflt::num(CP_TransmitIndEnable, 0),
    dflt::num(CPM_QB1281_CollectBlocksOnIdle, 0),
    dflt::num(CPM_QB1281_DisableBlockTitleCheck, 0),
    dflt::num(CPM_QB1281_GenerateHeader, 1),
    dflt::num(CPM_QB1281_MaxNoAck1Ecu, 5),
    dflt::num(CPM_QB1281_MaxNoAck1TG, 2),
    dflt::num(CPM_QB1281_RemoveHeader, 1),
    dflt::num(CPM_QB1281_RepeatLastBlock, 0),
    dflt::num(CPM_QB1281_RespToStopComm, 0),
    dflt::num(CPM_QB1281_SkipAckCompletionTimeout, 10000000),
    dflt::num(CPM_QB1281_SkipLeadingAckBlocks, 0),
};

}  // namespace

CCP_KW1281_TP16_3::CCP_KW1281_TP16_3() : AComParamSet(kLayout) {}

// Returns a span over the static table, so the defaults are shared by every instance and every
// clone.
std::span<const ComParamDefault> CCP_KW1281_TP16_3::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
