/*
 * Describes the KW 71 blink-code transport ComParams. The VCI block holds a one-byte address mode
 * and eight scaled blink timings, and the URID entry holds only CP_EcuRespSourceAddress. The
 * constructor passes both layouts with kMaxUridWireEntries to AComParamSetTL, and defaults()
 * exposes their start values.
 */
#include "pduapi/comparams/CCP_KW71_BLINKCODE_2.h"

namespace kr7 {

namespace {

using namespace block;

// VCI block, in wire order.
constexpr BlockField kLayout[] = {
    u8(CP_RequestAddrMode),          u32(CPM_KW71_BlinkTr, 100),      u32(CPM_KW71_BlinkTe, 100),
    u32(CPM_KW71_BlinkTw, 100),      u32(CPM_KW71_BlinkTs1_Max, 100), u32(CPM_KW71_BlinkTs2_Max, 100),
    u32(CPM_KW71_BlinkTb1_Max, 100), u32(CPM_KW71_BlinkTb2_Max, 100), u32(CPM_KW71_BlinkT, 100),
};
// 1 + 8 × 4 = 33 bytes. At scale 100, the 11000000 default of CPM_KW71_BlinkT goes out as 110000.
static_assert(wireSize(kLayout) == CCP_KW71_BLINKCODE_2::kBlockSize);

// One URID entry after its UniqueRespIdentifier.
constexpr UridField kUridLayout[] = {
    urid::u8(CP_EcuRespSourceAddress),
};
// One u8 plus the 4-byte UniqueRespIdentifier gives kUridEntrySize 5.
static_assert(uridEntrySize(kUridLayout) == CCP_KW71_BLINKCODE_2::kUridEntrySize);

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_RequestAddrMode, 2),          dflt::num(CPM_KW71_BlinkTr, 2400000),
    dflt::num(CPM_KW71_BlinkTe, 6400000),      dflt::num(CPM_KW71_BlinkTw, 2400000),
    dflt::num(CPM_KW71_BlinkTs1_Max, 3000000), dflt::num(CPM_KW71_BlinkTs2_Max, 2600000),
    dflt::num(CPM_KW71_BlinkTb1_Max, 600000),  dflt::num(CPM_KW71_BlinkTb2_Max, 600000),
    dflt::num(CPM_KW71_BlinkT, 11000000),      dflt::num(CP_EcuRespSourceAddress, 0),
};

}  // namespace

CCP_KW71_BLINKCODE_2::CCP_KW71_BLINKCODE_2() : AComParamSetTL(kLayout, kUridLayout, kMaxUridWireEntries) {}

std::span<const ComParamDefault> CCP_KW71_BLINKCODE_2::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
