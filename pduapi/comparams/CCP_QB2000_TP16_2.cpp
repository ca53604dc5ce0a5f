/*
 * Describes the QB 2000 on TP 1.6 transport-layer ComParams. kLayout gives the VCI block and
 * kUridLayout gives one URID entry's fields after its UniqueRespIdentifier. kDefaults holds one
 * start value per block field, then one per URID field, each in layout order. The constructor
 * passes both layouts and a text label to AComParamSetTLTPX rather than AComParamSetTL. The
 * static_asserts tie both layouts to the sizes declared in the class header.
 */
#include "pduapi/comparams/CCP_QB2000_TP16_2.h"

namespace kr7 {

namespace {

using namespace block;

// VCI block, in wire order.
constexpr BlockField kLayout[] = {
    u32(CPM_QBTP_T1, 100),
    u32(CPM_QBTP_T3, 100),
    u32(CPM_QBTP_T2, 100),
    u32(CPM_QBTP_T4, 100),
    u32(CPM_QBTP_TE, 100),
    u32(CPM_QBTP_TN, 100),
    u8(CPM_QBTP_BlockSize),
    u8(CPM_QBTP_MNTC),
    u32(CPM_QBTP_MNT),
    u8(CP_5BaudAddressPhys),
    u8(CP_EnableConcatenation),
    u8(CP_HeaderFormatKW),
    u8(CP_PhysReqFormatPriorityType),
    u8(CP_PhysReqTargetAddr),
    u8(CP_TesterSourceAddress),
    u8(CPM_QBTP_BusTypeClass),
    u8(CPM_QBTP_ChecksumCheck),
    u8(CPM_QBTP_DestAddr),
    u8(CPM_QBTP_TesterAddr),
    u8(CPM_QBTP_EOMAckHandling),
    u8(CPM_QBTP_BlockSizeOverrideHandling),
    u8(CPM_QBTP_BlockSizeOverrideValue),
    u8(CPM_QBTP_T1EcuOverrideHandling),
    u32(CPM_QBTP_T1EcuOverrideValue, 100),
    u8(CPM_QBTP_T2EcuOverrideHandling),
    u32(CPM_QBTP_T2EcuOverrideValue, 100),
    u8(CPM_QBTP_T3EcuOverrideHandling),
    u32(CPM_QBTP_T3EcuOverrideValue, 100),
    u8(CPM_QBTP_T4EcuOverrideHandling),
    u32(CPM_QBTP_T4EcuOverrideValue, 100),
    u8(CP_RequestAddrMode),
    u8(CP_5BaudAddressFunc),
    u8(CP_5BaudMode),
    u8(CP_InitializationSettings),
    u8(CPM_QBTP_5BaudAddressParity),
    u32(CPM_QBTP_DC_RequestTime, 100),
    u32(CPM_QBTP_DC_ResponseTimeout, 100),
    u8(CPM_QBTP_EnableQfMode),
    u8(CPM_QBTP_EcuAddressQfMode),
    u32(CPM_QBTP_SndTimeout, 100),
    u32(CPM_QBTP_TesterAckDelay, 100),
    u32(CPM_QBTP_TesterTEDelay, 100),
};
// Sixteen u32 fields (64 bytes) and twenty-six u8 fields give 90 bytes. The wire order puts
// CPM_QBTP_T3 before CPM_QBTP_T2, and kDefaults keeps that order. Each ECU override is a one-byte
// handling flag followed by its scaled u32 value. Override values default to the matching base
// timer; for example T1 and T1EcuOverrideValue are both 1000000, which at scale 100 goes out as
// 10000. CPM_QBTP_MNT is unscaled.
static_assert(wireSize(kLayout) == CCP_QB2000_TP16_2::kBlockSize);

// One URID entry after its UniqueRespIdentifier.
constexpr UridField kUridLayout[] = {
    urid::u8(CP_EcuRespSourceAddress), urid::u8(CP_PhysRespFormatPriorityType), urid::u8(CPM_QBTP_ComfortDiag),
    urid::u8(CPM_QBTP_PhysIdFormat),   urid::u32(CPM_QBTP_PhysReqIdCon),        urid::u32(CPM_QBTP_PhysReqIdSetup),
    urid::u32(CPM_QBTP_PhysRespIdCon), urid::u32(CPM_QBTP_PhysRespIdSetup),
};
// Four u8 and four u32 fields, 20 bytes before any identifier. The four u32 ID fields default to
// 1856, 512, 1857 and 513, the last entries of kDefaults.
static_assert(uridEntrySize(kUridLayout) == CCP_QB2000_TP16_2::kUridEntrySize);

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CPM_QBTP_T1, 1000000),
    dflt::num(CPM_QBTP_T3, 5000),
    dflt::num(CPM_QBTP_T2, 50000),
    dflt::num(CPM_QBTP_T4, 1000000),
    dflt::num(CPM_QBTP_TE, 50000),
    dflt::num(CPM_QBTP_TN, 50000),
    dflt::num(CPM_QBTP_BlockSize, 15),
    dflt::num(CPM_QBTP_MNTC, 2),
    dflt::num(CPM_QBTP_MNT, 2),
    dflt::num(CP_5BaudAddressPhys, 1),
    dflt::num(CP_EnableConcatenation, 1),
    dflt::num(CP_HeaderFormatKW, 0),
    dflt::num(CP_PhysReqFormatPriorityType, 128),
    dflt::num(CP_PhysReqTargetAddr, 16),
    dflt::num(CP_TesterSourceAddress, 241),
    dflt::num(CPM_QBTP_BusTypeClass, 0),
    dflt::num(CPM_QBTP_ChecksumCheck, 1),
    dflt::num(CPM_QBTP_DestAddr, 1),
    dflt::num(CPM_QBTP_TesterAddr, 0),
    dflt::num(CPM_QBTP_EOMAckHandling, 1),
    dflt::num(CPM_QBTP_BlockSizeOverrideHandling, 0),
    dflt::num(CPM_QBTP_BlockSizeOverrideValue, 15),
    dflt::num(CPM_QBTP_T1EcuOverrideHandling, 0),
    dflt::num(CPM_QBTP_T1EcuOverrideValue, 1000000),
    dflt::num(CPM_QBTP_T2EcuOverrideHandling, 0),
    dflt::num(CPM_QBTP_T2EcuOverrideValue, 50000),
    dflt::num(CPM_QBTP_T3EcuOverrideHandling, 0),
    dflt::num(CPM_QBTP_T3EcuOverrideValue, 5000),
    dflt::num(CPM_QBTP_T4EcuOverrideHandling, 0),
    dflt::num(CPM_QBTP_T4EcuOverrideValue, 1000000),
    dflt::num(CP_RequestAddrMode, 1),
    dflt::num(CP_5BaudAddressFunc, 51),
    dflt::num(CP_5BaudMode, 0),
    dflt::num(CP_InitializationSettings, 1),
    dflt::num(CPM_QBTP_5BaudAddressParity, 1),
    dflt::num(CPM_QBTP_DC_RequestTime, 50000),
    dflt::num(CPM_QBTP_DC_ResponseTimeout, 50000),
    dflt::num(CPM_QBTP_EnableQfMode, 0),
    dflt::num(CPM_QBTP_EcuAddressQfMode, 0),
    dflt::num(CPM_QBTP_SndTimeout, 100000),
    dflt::num(CPM_QBTP_TesterAckDelay, 0),
    dflt::num(CPM_QBTP_TesterTEDelay, 0),
    dflt::num(CP_EcuRespSourceAddress, 16),
    dflt::num(CP_PhysRespFormatPriorityType, 128),
    dflt::num(CPM_QBTP_ComfortDiag, 1),
    dflt::num(CPM_QBTP_PhysIdFormat, 0),
    dflt::num(CPM_QBTP_PhysReqIdCon, 1856),
    dflt::num(CPM_QBTP_PhysReqIdSetup, 512),
    dflt::num(CPM_QBTP_PhysRespIdCon, 1857),
    dflt::num(CPM_QBTP_PhysRespIdSetup, 513),
};

}  // namespace

// The string literal goes to AComParamSetTLTPX as given. Both layouts are namespace-scope
// constexpr arrays and so live for the whole program.
CCP_QB2000_TP16_2::CCP_QB2000_TP16_2() : AComParamSetTLTPX(kLayout, kUridLayout, "init TP16 TL CComParams") {}

// Returns a span over the static table without copying it.
std::span<const ComParamDefault> CCP_QB2000_TP16_2::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
