/*
 * Describes the raw-CAN application set: kLayout fixes the 45-byte VCI block in wire order and
 * kDefaults the starting values in creation order, both handed to AComParamSet.
 */
#include "pduapi/comparams/CCP_ISO11898_RAW_3.h"

namespace kr7 {

namespace {

using namespace block;

// VCI block, in wire order.
constexpr BlockField kLayout[] = {
    u32(CP_CyclicRespTimeout, 100),
    u32(CP_P2Max, 100),
    u32(CP_P3Phys, 100),
    u32(CP_P3Func, 100),
    u8(CP_SwCan_HighVoltage),
    u32(CP_RepeatReqCountApp),
    u8(CP_RawCanSequenceHandling),
    byteArray(CP_ChangeSpeedMessage, 12),
    usedLength(CP_ChangeSpeedMessage),
    u32(CP_ChangeSpeedRate),
    u32(CP_ChangeSpeedTxDelay, 100),
    u8(CP_ChangeSpeedCtrl),
    u8(CP_ChangeSpeedResCtrl),
};
// Ties the layout to kBlockSize at compile time; adding or widening a field must update both. Here
// the used length of CP_ChangeSpeedMessage follows its array, unlike the low-speed set.
static_assert(wireSize(kLayout) == CCP_ISO11898_RAW_3::kBlockSize);

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_ChangeSpeedCtrl, 0),
    dflt::field(CP_ChangeSpeedMessage, {}),
    dflt::num(CP_ChangeSpeedRate, 0),
    dflt::num(CP_ChangeSpeedResCtrl, 0),
    dflt::num(CP_ChangeSpeedTxDelay, 0),
    dflt::num(CP_CyclicRespTimeout, 0),
    dflt::num(CP_EnablePerformanceTest, 0),
    dflt::num(CP_Loopback, 0),
    dflt::num(CP_P2Max, 50000),
    dflt::num(CP_P2Min, 0),
    dflt::num(CP_P3Func, 0),
    dflt::num(CP_P3Phys, 0),
    dflt::num(CP_RepeatReqCountApp, 0),
    dflt::num(CP_SwCan_HighVoltage, 0),
    dflt::num(CP_TransmitIndEnable, 0),
    dflt::num(CP_RawCanSequenceHandling, 0),
    dflt::num(CPM_SFTG_ExtendedMonitorSettings, 0),
};

}  // namespace

// Several defaulted ComParams, such as CP_P2Min, CP_Loopback and CP_TransmitIndEnable, have no
// field in kLayout and so are kept only in the set, not in the block.
CCP_ISO11898_RAW_3::CCP_ISO11898_RAW_3() : AComParamSet(kLayout) {}

std::span<const ComParamDefault> CCP_ISO11898_RAW_3::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
