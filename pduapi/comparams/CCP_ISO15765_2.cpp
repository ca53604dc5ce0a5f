/*
 * Describes the ISO 15765-2 CAN transport ComParams. kLayout is the 49-byte VCI block, and
 * kUridLayout holds nine per-response fields: the extended address, format and ID of the physical
 * request, the USDT response and the UUDT response. kDefaults gives the start values. The
 * constructor passes both layouts with kMaxUridWireEntries to AComParamSetTL. readBackValue is
 * overridden to route read-back through isoTpReadBack.
 */
#include "pduapi/comparams/CCP_ISO15765_2.h"

namespace kr7 {

namespace {

using namespace block;

// VCI block, in wire order.
constexpr BlockField kLayout[] = {
    u8(CP_RequestAddrMode),
    u8(CP_BlockSize),
    u16(CP_BlockSizeOverride),
    u32(CP_As, 100),
    u32(CP_Ar, 100),
    u32(CP_Bs, 100),
    u32(CP_Br, 100),
    u32(CP_Cs, 100),
    u32(CP_Cr, 100),
    u16(CP_StMin, 0.1),
    u32(CP_StMinOverride, 100),
    u32(CP_CanFuncReqId),
    u8(CP_CanFillerByteHandling),
    u8(CP_CanFillerByte),
    u8(CP_CanFuncReqExtAddr),
    u8(CP_CanFuncReqFormat),
    u8(CP_CanDataSizeOffset),
    u16(CP_CanMaxNumWaitFrames),
    u8(CP_SendRemoteFrame),
    u8(CP_CanFirstConsecutiveFrameValue),
    u8(CP_CANFDTxMaxDataLength),
    u8(CP_EscapeSequenceHandling),
};
// The sizes are 2 (two u8) + 2 + 24 (six u32 timers) + 2 + 8 + 5 + 2 + 4 = 49 bytes.
// BlockSizeOverride, StMin and CanMaxNumWaitFrames are the three u16 fields.
static_assert(wireSize(kLayout) == CCP_ISO15765_2::kBlockSize);

// One URID entry after its UniqueRespIdentifier.
constexpr UridField kUridLayout[] = {
    urid::u8(CP_CanPhysReqExtAddr),  urid::u8(CP_CanPhysReqFormat),  urid::u32(CP_CanPhysReqId),
    urid::u8(CP_CanRespUSDTExtAddr), urid::u8(CP_CanRespUSDTFormat), urid::u32(CP_CanRespUSDTId),
    urid::u8(CP_CanRespUUDTExtAddr), urid::u8(CP_CanRespUUDTFormat), urid::u32(CP_CanRespUUDTId),
};
// Six u8 and three u32 fields make 18 bytes. The 22 of kUridEntrySize also counts the 4-byte
// UniqueRespIdentifier that precedes them, as in the blink-code set, where 1 + 4 = 5.
static_assert(uridEntrySize(kUridLayout) == CCP_ISO15765_2::kUridEntrySize);

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_Ar, 1000000),
    dflt::num(CP_As, 1000000),
    dflt::num(CP_BlockSize, 0),
    dflt::num(CP_BlockSizeOverride, 65535),
    dflt::num(CP_Br, 10000),
    dflt::num(CP_Bs, 1000000),
    dflt::num(CP_CanDataSizeOffset, 0),
    dflt::num(CP_CanFillerByte, 85),
    dflt::num(CP_CanFillerByteHandling, 1),
    dflt::num(CP_CanFirstConsecutiveFrameValue, 1),
    dflt::num(CP_CanFuncReqExtAddr, 0),
    dflt::num(CP_CanFuncReqFormat, 5),
    dflt::num(CP_CanFuncReqId, 2015),
    dflt::num(CP_CanMaxNumWaitFrames, 255),
    dflt::num(CP_CanPhysReqExtAddr, 0),
    dflt::num(CP_CanPhysReqFormat, 5),
    dflt::num(CP_CanPhysReqId, 2016),
    dflt::num(CP_CanRespUSDTExtAddr, 0),
    dflt::num(CP_CanRespUSDTFormat, 5),
    dflt::num(CP_CanRespUSDTId, 2024),
    dflt::num(CP_CanRespUUDTExtAddr, 0),
    dflt::num(CP_CanRespUUDTFormat, 0),
    dflt::num(CP_CanRespUUDTId, -1),
    dflt::num(CP_Cr, 1000000),
    dflt::num(CP_Cs, 10000),
    dflt::num(CP_RepeatReqCountTrans, 0),
    dflt::num(CP_SendRemoteFrame, 0),
    dflt::num(CP_RequestAddrMode, 1),
    dflt::num(CP_StMin, 0),
    dflt::num(CP_StMinOverride, -1),
    dflt::num(CP_CANFDTxMaxDataLength, 0),
    dflt::num(CP_EscapeSequenceHandling, 0),
};

}  // namespace

CCP_ISO15765_2::CCP_ISO15765_2() : AComParamSetTL(kLayout, kUridLayout, kMaxUridWireEntries) {}

// kDefaults also seeds CP_RepeatReqCountTrans, which has no field in either layout.
std::span<const ComParamDefault> CCP_ISO15765_2::defaults() const noexcept { return kDefaults; }

// Forwards the id and stored value unchanged to isoTpReadBack and returns its result. Because this
// method is noexcept, an exception from isoTpReadBack would end the program.
std::uint32_t CCP_ISO15765_2::readBackValue(std::uint32_t id, std::uint32_t stored) const noexcept {
  return isoTpReadBack(id, stored);
}

}  // namespace kr7
