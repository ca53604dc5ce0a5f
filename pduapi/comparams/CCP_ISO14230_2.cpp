/*
 * Describes the KWP 2000 K-Line transport-layer ComParams as data. kLayout gives the VCI block
 * field by field, kUridLayout gives the per-response fields stored after each
 * UniqueRespIdentifier, and kDefaults gives the start values in creation order, which follows
 * neither layout. The constructor hands both layouts and kMaxUridWireEntries to AComParamSetTL,
 * and defaults() exposes kDefaults. The static_asserts stop the build when a layout edit changes a
 * size without the matching header constant.
 */
#include "pduapi/comparams/CCP_ISO14230_2.h"

namespace kr7 {

namespace {

using namespace block;

// VCI block, in wire order.
constexpr BlockField kLayout[] = {
    u8(CP_5BaudAddressFunc),
    u8(CP_5BaudAddressPhys),
    u8(CP_5BaudMode),
    u8(CP_FillerByte),
    u8(CP_FillerByteHandling),
    u8(CP_FillerByteLength),
    u8(CP_FuncReqTargetAddr),
    u8(CP_HeaderFormatKW),
    u8(CP_InitializationSettings),
    u32(CP_P1Max, 100),
    u32(CP_P4Min, 100),
    u8(CP_PhysReqTargetAddr),
    u8(CP_RequestAddrMode),
    u8(CP_TesterSourceAddress),
    u32(CP_TIdle, 100),
    u32(CP_TInil, 100),
    u32(CP_TWup, 100),
    u32(CP_W1Max, 100),
    u32(CP_W2Max, 100),
    u32(CP_W3Max, 100),
    u32(CP_W4Max, 100),
    u32(CP_W4Min, 100),
    constU8(0),
    u32(CP_AccessTimingOverride),
    u32(CP_ExtendedTiming),
    u32(CP_P1Min, 100),
    u32(CP_P4Max, 100),
    u32(CP_W1Min, 100),
    u32(CP_W2Min, 100),
    u32(CP_W3Min, 100),
    u8(CP_EnableConcatenation),
    u8(CP_FuncReqFormatPriorityType),
    u8(CP_PhysReqFormatPriorityType),
    u8(CP_RepeatReqCountTrans),
    u8(CPM_QB2000_5BaudFlashProgInit),
    u8(CPM_QBTP_5BaudAddressParity),
    constU8(0),
    constU8(0),
    constU8(0),
};
// There are twenty-two one-byte fields, counting the four constU8 pads, and seventeen u32 fields,
// so 22 + 68 = 90 bytes. Timing fields carry a scale of 100, so the 300000 default of CP_TIdle
// goes out as 3000.
static_assert(wireSize(kLayout) == CCP_ISO14230_2::kBlockSize);

// One URID entry after its UniqueRespIdentifier.
constexpr UridField kUridLayout[] = {
    urid::u8(CP_EcuRespSourceAddress),
    urid::u8(CP_FuncRespFormatPriorityType),
    urid::u8(CP_FuncRespTargetAddr),
    urid::u8(CP_PhysRespFormatPriorityType),
};
// Only four u8 fields. Their defaults, such as 16 for CP_EcuRespSourceAddress, sit in kDefaults
// next to the block defaults rather than in a separate table.
static_assert(uridEntrySize(kUridLayout) == CCP_ISO14230_2::kUridEntrySize);

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_5BaudAddressFunc, 51),
    dflt::num(CP_5BaudAddressPhys, 1),
    dflt::num(CP_5BaudMode, 0),
    dflt::accessTiming(CP_AccessTimingOverride, 8),
    dflt::num(CP_EcuRespSourceAddress, 16),
    dflt::num(CP_EnableConcatenation, 0),
    dflt::accessTiming(CP_ExtendedTiming, 1),
    dflt::num(CP_FillerByte, 0),
    dflt::num(CP_FillerByteHandling, 0),
    dflt::num(CP_FillerByteLength, 0),
    dflt::num(CP_FuncReqFormatPriorityType, 192),
    dflt::num(CP_FuncReqTargetAddr, 51),
    dflt::num(CP_FuncRespFormatPriorityType, 192),
    dflt::num(CP_FuncRespTargetAddr, 241),
    dflt::num(CP_HeaderFormatKW, 0),
    dflt::num(CP_InitializationSettings, 2),
    dflt::num(CP_P1Max, 20000),
    dflt::num(CP_P1Min, 0),
    dflt::num(CP_P4Max, 20000),
    dflt::num(CP_P4Min, 5000),
    dflt::num(CP_PhysReqFormatPriorityType, 128),
    dflt::num(CP_PhysReqTargetAddr, 16),
    dflt::num(CP_PhysRespFormatPriorityType, 128),
    dflt::num(CP_RepeatReqCountTrans, 0),
    dflt::num(CP_RequestAddrMode, 1),
    dflt::num(CP_TesterSourceAddress, 241),
    dflt::num(CP_TIdle, 300000),
    dflt::num(CP_TInil, 25000),
    dflt::num(CP_TWup, 50000),
    dflt::num(CP_W1Max, 300000),
    dflt::num(CP_W1Min, 60000),
    dflt::num(CP_W2Max, 20000),
    dflt::num(CP_W2Min, 5000),
    dflt::num(CP_W3Max, 20000),
    dflt::num(CP_W3Min, 0),
    dflt::num(CP_W4Max, 50000),
    dflt::num(CP_W4Min, 25000),
    dflt::num(CPM_QB2000_5BaudFlashProgInit, 0),
    dflt::num(CPM_QBTP_5BaudAddressParity, 1),
};

}  // namespace

CCP_ISO14230_2::CCP_ISO14230_2() : AComParamSetTL(kLayout, kUridLayout, kMaxUridWireEntries) {}

// Returns a span over the namespace-scope table, so nothing is copied or allocated per call.
std::span<const ComParamDefault> CCP_ISO14230_2::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
