/*
 * Finds the VCI slot range for a link of a given protocol on channel 0 or 1 by scanning a constant
 * table. Rows marked kdt7302Only match only when the caller reports that device family; otherwise
 * those protocols give nullopt, just like unknown protocols.
 */
#include "pduapi/vci/VciLinkSlots.h"

#include <iterator>

namespace kr7 {
namespace {

struct SlotRow {
  std::uint32_t protocol;
  VciSlotRange channel0;
  VciSlotRange channel1;
  // When true, the row is skipped unless kdt7302Family is set.
  bool kdt7302Only;
};

constexpr SlotRow kSlotRows[] = {
    {1, {0, 99}, {100, 199}, false},       // KWP 2000 on CAN
    {2, {0, 99}, {100, 199}, false},       // UDS on CAN
    {10, {0, 99}, {100, 199}, false},      // OBD on CAN
    {100, {200, 229}, {230, 259}, false},  // MSP_QB2000LP_on_TP20
    {101, {260, 289}, {290, 319}, false},  // MSP_QB2000LP_on_TP16
    {0, {320, 320}, {321, 321}, false},    // KWP 2000 on K-Line
    {102, {320, 320}, {321, 321}, false},  // MSP_QB2000LP_on_ISO_14230_2
    {105, {320, 320}, {321, 321}, false},  // ISO_OBD_on_K_Line
    {17, {322, 351}, {352, 381}, false},   // raw CAN
    {104, {387, 416}, {417, 446}, false},  // MSP_KW1281_on_TP16
    {103, {386, 386}, {386, 386}, false},  // MSP_KW1281_on_ISO_9141_2
    {200, {382, 385}, {382, 385}, false},  // monitor
    {106, {386, 386}, {386, 386}, true},   // MSP_KW71_UART
    {107, {447, 447}, {447, 447}, true},   // MSP_VELKOR_ANALOG_SIGNALS
    {108, {448, 448}, {448, 448}, true},   // MSP_KW71_BLINKCODE
};

}  // namespace

std::optional<VciSlotRange> vciLinkSlotRange(std::uint32_t protocol, std::uint8_t channel,
                                             bool kdt7302Family) noexcept {
  for (const SlotRow& row : kSlotRows) {
    if (row.protocol != protocol || (row.kdt7302Only && !kdt7302Family)) continue;
    // Every channel other than 1 gets the channel-0 range, and the first matching row wins.
    // Example: protocol 100 on channel 1 gives 230 to 259.
    return channel == 1 ? row.channel1 : row.channel0;
  }
  return std::nullopt;
}

}  // namespace kr7
