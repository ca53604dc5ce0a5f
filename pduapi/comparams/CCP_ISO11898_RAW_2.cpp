/*
 * Describes the raw-CAN transport set: an 8-byte VCI block of a constant word and four byte
 * fields, plus a URID table whose entries each hold a UniqueRespIdentifier and the addressing
 * ComParams of kUridLayout.
 */
#include "pduapi/comparams/CCP_ISO11898_RAW_2.h"

namespace kr7 {

namespace {

using namespace block;

// VCI block, in wire order.
constexpr BlockField kLayout[] = {
    constU32(0x2710),       u8(CP_CanFillerByte),        u8(CP_CanFillerByteHandling),
    u8(CP_SendRemoteFrame), u8(CP_CANFDTxMaxDataLength),
};
// The constant word and the four u8 fields together must make up kBlockSize.
static_assert(wireSize(kLayout) == CCP_ISO11898_RAW_2::kBlockSize);

// One URID entry after its UniqueRespIdentifier.
constexpr UridField kUridLayout[] = {
    urid::u8(CP_CanPhysReqExtAddr),  urid::u8(CP_CanPhysReqFormat),  urid::u32(CP_CanPhysReqId),
    urid::u8(CP_CanRespUUDTExtAddr), urid::u8(CP_CanRespUUDTFormat), urid::u32(CP_CanRespUUDTId),
};
// The entry size counts the identifier too: 4 + (1 + 1 + 4 + 1 + 1 + 4) = 16.
static_assert(uridEntrySize(kUridLayout) == CCP_ISO11898_RAW_2::kUridEntrySize);

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_CanFillerByte, 0),        dflt::num(CP_CanFillerByteHandling, 0), dflt::num(CP_CanPhysReqExtAddr, 0),
    dflt::num(CP_CanPhysReqFormat, 5),     dflt::num(CP_CanPhysReqId, 2016),       dflt::num(CP_CanRespUUDTExtAddr, 0),
    dflt::num(CP_CanRespUUDTFormat, 0),    dflt::num(CP_CanRespUUDTId, -1),        dflt::num(CP_SendRemoteFrame, 0),
    dflt::num(CP_CANFDTxMaxDataLength, 0),
};

}  // namespace

// The table may hold up to kMaxUridWireEntries (255) entries, the most a one-byte count can
// announce, under the default Table policy.
CCP_ISO11898_RAW_2::CCP_ISO11898_RAW_2() : AComParamSetTL(kLayout, kUridLayout, kMaxUridWireEntries) {}

std::span<const ComParamDefault> CCP_ISO11898_RAW_2::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
