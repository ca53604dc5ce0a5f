#include "pduapi/comparams/CCP_KW71_2.h"

namespace kr7 {

namespace {

using namespace block;

// VCI block, in wire order.
constexpr BlockField kLayout[] = {
    u8(CP_5BaudAddressPhys),
    u8(CP_EnableConcatenation),
    u32(CP_P1Max, 100),
    u32(CP_P4Min, 100),
    u32(CP_TIdle, 100),
    u32(CP_W1Max, 100),
    u32(CP_W2Max, 100),
    u32(CP_W3Max, 100),
    u32(CP_W4Max, 100),
    u32(CP_W4Min, 100),
    u8(CPM_QB1281_5BaudCombiInitialization),
    u32(CPM_QB1281_P1Slow, 100),
    u8(CPM_QBTP_5BaudAddressParity),
    u8(CPM_QBTP_ChecksumCheck),
    byteArray(CPM_KW71_ResponseSeparator, 12),
    usedLength(CPM_KW71_ResponseSeparator),
    u8(CPM_KW71_AcknowledgeEOM),
};
static_assert(wireSize(kLayout) == CCP_KW71_2::kBlockSize);

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_5BaudAddressPhys, 1),
    dflt::num(CP_EnableConcatenation, 1),
    dflt::num(CP_P1Max, 100000),
    dflt::num(CP_P4Min, 1000),
    dflt::num(CP_TIdle, 2000000),
    dflt::num(CP_W1Max, 2000000),
    dflt::num(CP_W2Max, 50000),
    dflt::num(CP_W3Max, 30000),
    dflt::num(CP_W4Max, 50000),
    dflt::num(CP_W4Min, 10000),
    dflt::num(CPM_QB1281_5BaudCombiInitialization, 0),
    dflt::num(CPM_QB1281_P1Slow, 230000),
    dflt::num(CPM_QBTP_5BaudAddressParity, 1),
    dflt::num(CPM_QBTP_ChecksumCheck, 1),
    dflt::field(CPM_KW71_ResponseSeparator, {}),
    dflt::num(CPM_KW71_AcknowledgeEOM, 1),
};

}  // namespace

CCP_KW71_2::CCP_KW71_2() : AComParamSetTL(kLayout, {}, 1, UridPolicy::FixedEmpty) {}

std::span<const ComParamDefault> CCP_KW71_2::defaults() const noexcept { return kDefaults; }

// The W1 default of KW 71 (2 s) lies beyond the catalogue maximum of 1 s; it is kept as the
// protocol needs it, so that one value passes the range check.
bool CCP_KW71_2::acceptsBeyondRange(std::uint32_t id, std::uint32_t value) const noexcept {
  return id == CP_W1Max && value == 2000000;
}

}  // namespace kr7
