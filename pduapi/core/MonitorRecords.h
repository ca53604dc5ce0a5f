// Records of a monitor data block: what the VCI saw on a monitored channel.
// A block is a run of CAN records (12 + L bytes) and K-Line records (8 bytes,
// 11 for value and parameter reports), all numbers big-endian. The walk is a
// pure function over the bytes received: it never reads past the block and
// stops at the first record it cannot take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kr7 {

// Flag bits of a CAN record.
inline constexpr std::uint8_t kMonCanFd = 0x01;
inline constexpr std::uint8_t kMonCanBrs = 0x02;
inline constexpr std::uint8_t kMonCanEsi = 0x04;
inline constexpr std::uint8_t kMonCanRx = 0x10;
inline constexpr std::uint8_t kMonCanExt = 0x20;
inline constexpr std::uint8_t kMonCanRemote = 0x40;
// Longest data of a CAN (FD) frame.
inline constexpr std::size_t kMonCanDataMax = 64;

// Kind word bits of a K-Line record.
inline constexpr std::uint16_t kMonKlRx = 0x0001;
inline constexpr std::uint16_t kMonKlTx = 0x0002;
inline constexpr std::uint16_t kMonKlValue = 0x0040;
inline constexpr std::uint16_t kMonKlParameter = 0x0100;
inline constexpr std::uint16_t kMonKlReset = 0x0200;
inline constexpr std::uint16_t kMonKlEventSet = 0x0400;
inline constexpr std::uint16_t kMonKlEventClear = 0x0800;
inline constexpr std::uint16_t kMonKlTimeMark = 0x1000;

struct MonitorCanRecord {
  std::uint8_t channel = 0;  // 0 first CAN channel, 1 second
  std::uint32_t id = 0;
  std::uint32_t timestamp = 0;  // µs of the VCI clock
  std::uint8_t flags = 0;
  std::span<const std::uint8_t> idBytes;  // the four identifier bytes as received
  std::span<const std::uint8_t> data;
  bool isFd() const noexcept { return (flags & kMonCanFd) != 0; }
  bool isRx() const noexcept { return (flags & kMonCanRx) != 0; }
  bool isExtended() const noexcept { return (flags & kMonCanExt) != 0; }
  bool isRemote() const noexcept { return (flags & kMonCanRemote) != 0; }
};

struct MonitorKLineRecord {
  std::uint8_t channel = 0;
  std::uint16_t kind = 0;
  std::uint32_t timestamp = 0;
  std::uint8_t byte = 0;    // kinds with bit 0 or 1
  std::uint32_t value = 0;  // 11-byte records
};

// Size of a K-Line record of this kind word.
constexpr std::size_t monitorKLineRecordSize(std::uint16_t kind) noexcept {
  return (kind == kMonKlParameter || kind == kMonKlValue) ? 11 : 8;
}

// Parameter code of a K-Line parameter word.
int monitorParameterCode(std::uint32_t word) noexcept;

// How a walk ended.
enum class MonitorWalkEnd {
  Complete,   // every byte was taken
  Unknown,    // a record that is neither CAN nor K-Line
  Truncated,  // a record runs past the block
  Oversized,  // a CAN record announcing more than 64 data bytes
};
const char* monitorWalkEndName(MonitorWalkEnd end) noexcept;

class IMonitorRecordSink {
 public:
  virtual ~IMonitorRecordSink() = default;
  virtual void onCan(const MonitorCanRecord& record) = 0;
  virtual void onKLine(const MonitorKLineRecord& record) = 0;
};

// Size of the record that starts rest, as the walk tells it by its channel
// byte and the bytes left; 0 when no record starts there.
std::size_t monitorRecordSize(std::span<const std::uint8_t> rest) noexcept;

// Walks the records of a block in order; *consumed (when given) is the
// number of bytes taken.
MonitorWalkEnd walkMonitorBlock(std::span<const std::uint8_t> block, IMonitorRecordSink& sink,
                                std::size_t* consumed = nullptr);

// Builders (simulator and tests): one record appended to out.
void appendMonitorCanRecord(std::vector<std::uint8_t>& out, std::uint8_t channel, std::uint32_t id,
                            std::uint32_t timestamp, std::uint8_t flags, std::span<const std::uint8_t> data);
void appendMonitorKLineRecord(std::vector<std::uint8_t>& out, const MonitorKLineRecord& record);

}  // namespace kr7
