#include "pduapi/comparams/CCP_KW71_BLINKCODE_3.h"

namespace kr7 {

namespace {

using namespace block;

// VCI block, in wire order.
constexpr BlockField kLayout[] = {
    u32(CP_P2Max, 100),
    u32(CP_RepeatReqCountApp),
};
static_assert(wireSize(kLayout) == CCP_KW71_BLINKCODE_3::kBlockSize);

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_P2Max, 1000000),
    dflt::num(CP_RepeatReqCountApp, 0),
};

}  // namespace

CCP_KW71_BLINKCODE_3::CCP_KW71_BLINKCODE_3() : AComParamSet(kLayout) {}

std::span<const ComParamDefault> CCP_KW71_BLINKCODE_3::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
