// Link handles on the VCI: its link table has 449 slots, and each kind of
// link takes the first free slot of a fixed range chosen by the link's
// protocol number and the VCI channel of its resource.
#pragma once

#include <cstdint>
#include <optional>

namespace kr7 {

inline constexpr std::uint16_t kVciLinkSlotCount = 449;

// Fixed handles of the internal trace links, per VCI channel.
inline constexpr std::uint16_t kVciCanTraceLink[2] = {382, 383};
inline constexpr std::uint16_t kVciKLineTraceLink[2] = {384, 385};
inline constexpr std::uint16_t kVciFirstTraceLink = 382;
inline constexpr std::uint16_t kVciLastTraceLink = 385;

struct VciSlotRange {
  std::uint16_t first;
  std::uint16_t last;  // inclusive
  bool operator==(const VciSlotRange&) const = default;
};

// The slot range for a link of this protocol on this channel (1 is the
// second channel, anything else the first); none when the protocol has no
// slot and the link cannot be created. The KDT7302 family adds protocols
// 106, 107 and 108.
std::optional<VciSlotRange> vciLinkSlotRange(std::uint32_t protocol, std::uint8_t channel, bool kdt7302Family) noexcept;

}  // namespace kr7
