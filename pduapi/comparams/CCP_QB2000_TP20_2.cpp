/*
 * Defines the QB2000 ComParam set for the TP 2.0 transport layer. It holds three constant tables:
 * the 72-byte VCI block layout, the layout of one unique response ID entry, and the default
 * values. Both layouts go to the AComParamSetTLTPX constructor. AComParamSet writes and reads a
 * block by walking its layout in order, so moving a row in kLayout moves that field on the wire;
 * the static_asserts catch any change in total size. Defaults are applied only later, when
 * initialise() runs.
 */
#include "pduapi/comparams/CCP_QB2000_TP20_2.h"

namespace kr7 {

namespace {

using namespace block;

// VCI block, in wire order.
constexpr BlockField kLayout[] = {
    u8(CP_EnableConcatenation),
    u8(CPM_QBTP_ApplicationType),
    u8(CPM_QBTP_BlockSize),
    u8(CPM_QBTP_ConnectionTestMode),
    u8(CPM_QBTP_DestAddr),
    u8(CPM_QBTP_EOMAckHandling),
    u16(CPM_QBTP_MNCT),
    u16(CPM_QBTP_MNT),
    u16(CPM_QBTP_MNTB),
    u8(CPM_QBTP_MNTC),
    u32(CPM_QBTP_T_CT, 100),
    u32(CPM_QBTP_T_Wait, 100),
    u32(CPM_QBTP_T1, 100),
    u32(CPM_QBTP_T3, 100),
    u32(CPM_QBTP_TE, 100),
    u32(CPM_QBTP_TN, 100),
    u8(CPM_QBTP_TesterAddr),
    u32(CPM_QBTP_DC_ResponseTimeout, 100),
    u8(CPM_QBTP_BlockSizeOverrideHandling),
    u8(CPM_QBTP_BlockSizeOverrideValue),
    u8(CPM_QBTP_T1EcuOverrideHandling),
    u32(CPM_QBTP_T1EcuOverrideValue, 100),
    u8(CPM_QBTP_T3EcuOverrideHandling),
    u32(CPM_QBTP_T3EcuOverrideValue, 100),
    u32(CPM_QBTP_DC_RequestTime, 100),
    u8(CPM_QBTP_InfoReceive),
    u8(CPM_QBTP_InfoTransmit),
    u32(CPM_QBTP_SndTimeout, 100),
    u32(CPM_QBTP_TesterAckDelay, 100),
    u32(CPM_QBTP_TesterTEDelay, 100),
};
// By width, 14 one-byte, 3 two-byte and 13 four-byte fields give 14 + 6 + 52 = 72 bytes. Adding,
// removing or resizing a field breaks the build until kBlockSize matches.
static_assert(wireSize(kLayout) == CCP_QB2000_TP20_2::kBlockSize);

// One URID entry after its UniqueRespIdentifier.
constexpr UridField kUridLayout[] = {
    urid::u8(CPM_QBTP_ComfortDiag),     urid::u8(CPM_QBTP_PhysIdFormat),   urid::u32(CPM_QBTP_PhysReqIdCon),
    urid::u32(CPM_QBTP_PhysReqIdSetup), urid::u32(CPM_QBTP_PhysRespIdCon), urid::u32(CPM_QBTP_PhysRespIdSetup),
};
// The six fields take 18 bytes by their widths (two u8 and four u32). The assert checks what
// uridEntrySize makes of them against the 22 declared in the header.
static_assert(uridEntrySize(kUridLayout) == CCP_QB2000_TP20_2::kUridEntrySize);

// Defaults, in creation order.
constexpr ComParamDefault kDefaults[] = {
    dflt::num(CP_EnableConcatenation, 1),
    dflt::num(CPM_QBTP_ApplicationType, 1),
    dflt::num(CPM_QBTP_BlockSize, 15),
    dflt::num(CPM_QBTP_ConnectionTestMode, 1),
    dflt::num(CPM_QBTP_DestAddr, 1),
    dflt::num(CPM_QBTP_EOMAckHandling, 0),
    dflt::num(CPM_QBTP_MNCT, 5),
    dflt::num(CPM_QBTP_MNT, 2),
    dflt::num(CPM_QBTP_MNTB, 5),
    dflt::num(CPM_QBTP_MNTC, 10),
    dflt::num(CPM_QBTP_T_CT, 1000000),
    dflt::num(CPM_QBTP_T_Wait, 100000),
    dflt::num(CPM_QBTP_T1, 100000),
    dflt::num(CPM_QBTP_T3, 5000),
    dflt::num(CPM_QBTP_TE, 50000),
    dflt::num(CPM_QBTP_TN, 50000),
    dflt::num(CPM_QBTP_TesterAddr, 0),
    dflt::num(CPM_QBTP_DC_ResponseTimeout, 50000),
    dflt::num(CPM_QBTP_BlockSizeOverrideHandling, 0),
    dflt::num(CPM_QBTP_BlockSizeOverrideValue, 15),
    dflt::num(CPM_QBTP_T1EcuOverrideHandling, 0),
    dflt::num(CPM_QBTP_T1EcuOverrideValue, 50000),
    dflt::num(CPM_QBTP_T3EcuOverrideHandling, 0),
    dflt::num(CPM_QBTP_T3EcuOverrideValue, 5000),
    dflt::num(CPM_QBTP_DC_RequestTime, 50000),
    dflt::num(CPM_QBTP_InfoReceive, 0),
    dflt::num(CPM_QBTP_InfoTransmit, 1),
    dflt::num(CPM_QBTP_SndTimeout, 100000),
    dflt::num(CPM_QBTP_TesterAckDelay, 0),
    dflt::num(CPM_QBTP_TesterTEDelay, 0),
    dflt::num(CPM_QBTP_ComfortDiag, 1),
    dflt::num(CPM_QBTP_PhysIdFormat, 0),
    dflt::num(CPM_QBTP_PhysReqIdSetup, 512),
    dflt::num(CPM_QBTP_PhysRespIdSetup, 513),
    dflt::num(CPM_QBTP_PhysReqIdCon, 1856),
    dflt::num(CPM_QBTP_PhysRespIdCon, 768),
};

}  // namespace

// Only binds the layouts. No parameter exists until initialise() fills the set from defaults(),
// which the catalogue's make<> does right after construction.
CCP_QB2000_TP20_2::CCP_QB2000_TP20_2() : AComParamSetTLTPX(kLayout, kUridLayout, "init TP20 TL CComParams") {}

// Returns 36 entries: the 30 block fields followed by the 6 URID entry parameters. createDefaults
// creates them in this order, and that order is their position in m_params.
std::span<const ComParamDefault> CCP_QB2000_TP20_2::defaults() const noexcept { return kDefaults; }

}  // namespace kr7
