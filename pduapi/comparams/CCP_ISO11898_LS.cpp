/*
 * Describes the physical-layer set of low-speed CAN: kLayout gives the fields of the 68-byte VCI
 * block in wire order and kDefaults the starting values, both handed to AComParamSet.
 */
#include "pduapi/comparams/CCP_ISO11898_LS.h"

namespace kr7 {

namespace {

using namespace block;

// VCI block, in wire order.
constexpr BlockField kLayout[] = {
    fillerU8(),
    u32(CP_Baudrate),
    u16(CP_BitSamplePoint),
    u16(CP_SyncJumpWidth),
    u8(CP_SamplesPerBit),
    u8(CP_ListenOnly),
    usedLength(CP_CanBaudrateRecord),
    longArray(CP_CanBaudrateRecord, 12),
    u32(CP_CANFDBaudrate),
    u16(CP_CANFDBitSamplePoint),
    u16(CP_CANFDSyncJumpWidth),
};
// Fails the build if the layout and kBlockSize drift apart.
static_assert(wireSize(kLayout) == CCP_ISO11898_LS::kBlockSize);

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_Baudrate, 125000),       dflt::field(CP_CanBaudrateRecord, {}), dflt::num(CP_BitSamplePoint, 80),
    dflt::num(CP_ListenOnly, 0),          dflt::num(CP_SamplesPerBit, 0),        dflt::num(CP_SyncJumpWidth, 15),
    dflt::num(CP_TerminationType, 0),     dflt::num(CP_CANFDBaudrate, 0),        dflt::num(CP_CANFDBitSamplePoint, 80),
    dflt::num(CP_CANFDSyncJumpWidth, 15),
};

}  // namespace

CCP_ISO11898_LS::CCP_ISO11898_LS() : AComParamSet(kLayout) {}

// CP_TerminationType has a default but no field in kLayout, so it is kept in the set and never
// written into the block.
std::span<const ComParamDefault> CCP_ISO11898_LS::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
