/*
 * Defines the K-Line physical-layer ComParam set: a VCI block of one u32 baud rate and three u8
 * fields, and four numeric defaults, handed to AComParamSet through the constructor and
 * defaults().
 */
#include "pduapi/comparams/CCP_ISO14230_1.h"

namespace kr7 {

namespace {

using namespace block;

// VCI block, in wire order.
constexpr BlockField kLayout[] = {
    u32(CP_Baudrate),
    u8(CP_UartConfig),
    u8(CP_K_L_LineInit),
    u8(CP_K_LinePullup),
};
// 4 + 1 + 1 + 1 = 7 bytes, which must equal kBlockSize.
static_assert(wireSize(kLayout) == CCP_ISO14230_1::kBlockSize);

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_Baudrate, 10400),
    dflt::num(CP_K_L_LineInit, 0),
    dflt::num(CP_K_LinePullup, 0),
    dflt::num(CP_UartConfig, 6),
};

}  // namespace

CCP_ISO14230_1::CCP_ISO14230_1() : AComParamSet(kLayout) {}

std::span<const ComParamDefault> CCP_ISO14230_1::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
