/*
 * Maps VCI codes to host actions by table lookup: each classifier tests the code against lists of
 * inclusive ranges in a fixed order and falls back to a default when none matches. Within each
 * function the tables do not overlap, so the order of the checks never changes the answer. The
 * flag builders turn host settings into the bit fields of VCI requests, and no state is kept
 * between calls.
 */
#include "pduapi/vci/VciCodes.h"

#include "pduapi/vci/VciMessage.h"

namespace kr7 {
namespace {

// Both ends are inclusive, so a single code is written as {n, n}.
struct CodeRange {
  std::uint16_t first;
  std::uint16_t last;
};

// The array size is a template parameter, so the range-for walks exactly the table given; the scan
// is linear.
template <std::size_t N>
bool inRanges(std::uint16_t code, const CodeRange (&ranges)[N]) {
  for (const auto& r : ranges)
    if (code >= r.first && code <= r.last) return true;
  return false;
}

constexpr CodeRange kRxError[] = {{305, 305}, {1200, 1299}, {2100, 2199}, {3200, 3299}, {4401, 4499}, {6200, 6299}};
constexpr CodeRange kRxTimeout[] = {{307, 309}, {1300, 1399}, {2200, 2299}, {3300, 3399}, {4200, 4299}, {6300, 6399}};
constexpr CodeRange kTxError[] = {{310, 311}, {1400, 1499}, {2300, 2399}, {3400, 3499}, {4300, 4400}, {6400, 6499}};
constexpr CodeRange kTesterPresent[] = {{370, 373}, {1500, 1599}, {2400, 2499}, {4500, 4599}};
constexpr CodeRange kInitError[] = {{1001, 1099}, {2000, 2099}, {3000, 3099}, {4001, 4099}, {6000, 6099}};

constexpr CodeRange kLinkErrorEvent[] = {{370, 373}, {1500, 1502}, {3205, 3206}};
constexpr CodeRange kLinkErrorThenOnline[] = {{2102, 2102}, {4202, 4202}};
constexpr CodeRange kLinkOnlineThenError[] = {{6113, 6113}, {6205, 6205}, {6401, 6402}};
constexpr CodeRange kLinkErrorThenSuspend[] = {{2501, 2501}, {3102, 3102}, {6112, 6112}};

constexpr CodeRange kTxErrorToOnline[] = {{4202, 4205}, {6113, 6113}, {6205, 6205}, {6401, 6402}};

}  // namespace

// Example: 1250 gives RX_ERROR, and 306 matches no table and gives PROT_ERR.
T_PDU_ERR_EVT vciErrorEvent(std::uint16_t code) noexcept {
  if (inRanges(code, kRxError)) return PDU_ERR_EVT_RX_ERROR;
  if (inRanges(code, kRxTimeout)) return PDU_ERR_EVT_RX_TIMEOUT;
  if (inRanges(code, kTxError)) return PDU_ERR_EVT_TX_ERROR;
  if (inRanges(code, kTesterPresent)) return PDU_ERR_EVT_TESTER_PRESENT_ERROR;
  if (inRanges(code, kInitError)) return PDU_ERR_EVT_INIT_ERROR;
  return PDU_ERR_EVT_PROT_ERR;
}

VciLinkEventAction vciLinkEventAction(std::uint16_t code) noexcept {
  // 361 is tested before any table; 4202 gives ErrorThenToOnline and 6401 gives ToOnlineThenError.
  if (code == 361) return VciLinkEventAction::ToOnline;
  if (inRanges(code, kLinkErrorEvent)) return VciLinkEventAction::ErrorEvent;
  if (inRanges(code, kLinkErrorThenOnline)) return VciLinkEventAction::ErrorThenToOnline;
  if (inRanges(code, kLinkOnlineThenError)) return VciLinkEventAction::ToOnlineThenError;
  if (inRanges(code, kLinkErrorThenSuspend)) return VciLinkEventAction::ErrorThenSuspendTx;
  return VciLinkEventAction::LogOnly;
}

// The exact acknowledgement codes are tested before the ranges. Example: 4203 gives
// TxErrorToOnline, 310 gives ErrorEvent, and 311 gives MaxTpRequests here even though
// vciErrorEvent maps it to TX_ERROR.
VciAckAction vciAckAction(std::uint16_t code) noexcept {
  switch (code) {
    case vci::kVciAckPositive:
      return VciAckAction::Acknowledge;
    case vci::kVciAckQueueFull:
      return VciAckAction::QueueFull;
    case vci::kVciAckExecuting:
      return VciAckAction::Executing;
    case vci::kVciAckWaiting:
      return VciAckAction::Waiting;
    case vci::kVciAckStartOfMessage:
      return VciAckAction::StartOfMessage;
    case vci::kVciAckTxDone:
      return VciAckAction::TxDone;
    case vci::kVciAckTimingChange:
      return VciAckAction::TimingChange;
    case vci::kVciAckLinkResult:
      return VciAckAction::LinkResult;
    case 311:
      return VciAckAction::MaxTpRequests;
    default:
      break;
  }
  return inRanges(code, kTxErrorToOnline) ? VciAckAction::TxErrorToOnline : VciAckAction::ErrorEvent;
}

// Example: create flag 0x80000000, protocol 10 and bus type 0 set all three bits.
std::uint8_t vciOpenFlags(std::uint32_t cllCreateFlag, std::uint32_t protocol, std::uint32_t busType) noexcept {
  std::uint8_t flags = 0;
  if (cllCreateFlag & 0x80000000u) flags |= vci::kVciOpenRawMode;
  if (protocol == 10) flags |= vci::kVciOpenObdOnCan;
  if (busType == 0) flags |= vci::kVciOpenHighSpeedCan;
  return flags;
}

std::uint8_t vciRequestFlags(bool tempParams, std::uint32_t txFlag, std::uint32_t protocol) noexcept {
  std::uint8_t flags = 0;
  if (tempParams) flags |= vci::kVciReqTempParams;
  // Bit 30 of txFlag asks for suppression.
  if ((txFlag & 0x40000000u) && protocol != 100 && protocol != 101 && protocol != 102)
    flags |= vci::kVciReqSuppressPosResp;
  if (txFlag & 0x100u) flags |= vci::kVciReqTxFlag100;
  return flags;
}

// The product of a 32-bit value and 10 always fits in 64 bits. Example: 3 gives 30, and 500000000
// gives 5000000000, which is held at 0xFFFFFFFF.
std::uint32_t vciRequestTime(std::uint32_t time) noexcept {
  const std::uint64_t t = std::uint64_t{time} * 10u;
  return t > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(t);
}

// Boundaries: 7999 gives 0, 8000 and 17999 give 12000, and 18000 gives 24000.
std::uint32_t vciDiscretiseVbatt(std::uint32_t millivolts) noexcept {
  if (millivolts < 8000) return 0;
  if (millivolts < 18000) return 12000;
  return 24000;
}

}  // namespace kr7
