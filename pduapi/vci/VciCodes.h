// Code tables of the VCI message protocol: what an acknowledgement or error
// code from the VCI means for the host, and the flag bytes the host builds.
// Pure functions, so that the message handlers only act on the answers.
#pragma once

#include <cstdint>

#include "pdu_api.h"

namespace kr7 {

// The D-PDU API event error code (PDU_ERR_EVT_*) for a VCI error code.
T_PDU_ERR_EVT vciErrorEvent(std::uint16_t code) noexcept;

// What a link event (VCI_CMD_ERR with hCoP 0xFFFFFFFE) asks of the link.
enum class VciLinkEventAction {
  ToOnline,            // COMM_STARTED -> ONLINE (only if COMM_STARTED)
  ErrorEvent,          // error item on the link
  ErrorThenToOnline,   // error item, then COMM_STARTED -> ONLINE
  ToOnlineThenError,   // COMM_STARTED -> ONLINE, then error item
  ErrorThenSuspendTx,  // error item, then suspend the transmit queue
  LogOnly,             // "not handled": logged only
};
VciLinkEventAction vciLinkEventAction(std::uint16_t code) noexcept;

// What an acknowledgement or error code for a ComPrimitive asks (code 206
// is a link-level result whatever the hCoP; the handler checks it first).
enum class VciAckAction {
  Acknowledge,      // 0: one acknowledgement for the primitive
  QueueFull,        // 30: wait, then send the request again
  Executing,        // 201: primitive EXECUTING
  Waiting,          // 202: primitive WAITING
  StartOfMessage,   // 203: result with flags 2 and the start-of-message time
  TxDone,           // 204: result with flags 8 and the transmit-done time
  TimingChange,     // 205: result with flags 0x20000 and the transmit-done time
  LinkResult,       // 206: link-level result with flags 0x80000000
  MaxTpRequests,    // 311: error event for the primitive
  TxErrorToOnline,  // 4202-4205, 6113, 6205, 6401-6402: link to ONLINE, error event
  ErrorEvent,       // any other code: error event for the primitive
};
VciAckAction vciAckAction(std::uint16_t code) noexcept;

// Result flags of the acknowledgements that become results.
inline constexpr std::uint32_t kVciResultStartOfMessage = 0x2;
inline constexpr std::uint32_t kVciResultTxDone = 0x8;
inline constexpr std::uint32_t kVciResultTimingChange = 0x20000;
inline constexpr std::uint32_t kVciResultLinkResult = 0x80000000u;

// The open flags of VCI_CMD_OPEN: raw mode (create flag bit 31), OBD on CAN
// (protocol 10), high-speed CAN (bus type 0).
std::uint8_t vciOpenFlags(std::uint32_t cllCreateFlag, std::uint32_t protocol, std::uint32_t busType) noexcept;

// The request flags of VCI_CMD_REQ. Suppress-positive-response is left out
// for protocols 100, 101 and 102.
std::uint8_t vciRequestFlags(bool tempParams, std::uint32_t txFlag, std::uint32_t protocol) noexcept;

// The time field of VCI_CMD_REQ: control-data Time in 0.1 units. Computed in
// integers (a floating division by 0.1 loses one for values such as 3), and
// held at 0xFFFFFFFF when it does not fit.
std::uint32_t vciRequestTime(std::uint32_t time) noexcept;

// Battery voltage as reported when discretised voltages are on: 0, 12000 or 24000 mV.
std::uint32_t vciDiscretiseVbatt(std::uint32_t millivolts) noexcept;

}  // namespace kr7
