/*
 * Decodes monitor blocks into CAN and K-Line records and hands each record to an
 * IMonitorRecordSink, and it also builds such records for the simulator and tests. recordKind
 * picks the record type from the channel byte and the number of bytes left. walkMonitorBlock then
 * reads one record after another from a single ByteReader until a record fails or the block ends.
 * monitorRecordSize uses the same choice to give a record's length without reading the whole
 * record.
 */
#include "pduapi/core/MonitorRecords.h"

#include "common/ByteReader.h"
#include "common/ByteWriter.h"

namespace kr7 {

namespace {

constexpr std::size_t kCanHeader = 12;
constexpr std::size_t kCanMinRemaining = 11;  // "more than 10 bytes"
constexpr std::size_t kKLineMinRemaining = 6;
constexpr std::uint8_t kLastCanChannel = 1;
constexpr std::uint8_t kLastKLineChannel = 3;
constexpr std::size_t kKLineValueRecord = 11;

enum class RecordKind { Can, KLine, Unknown };

// What the record at the start of rest is, by its channel byte and the bytes left.
RecordKind recordKind(std::span<const std::uint8_t> rest) noexcept {
  if (rest.empty()) return RecordKind::Unknown;
  // Channel 0 or 1 counts as CAN only when at least 11 bytes are left. With 6 to 10 bytes left the
  // same channel byte falls through to K-Line, as do channels 2 and 3.
  if (rest[0] <= kLastCanChannel && rest.size() >= kCanMinRemaining) return RecordKind::Can;
  if (rest[0] <= kLastKLineChannel && rest.size() >= kKLineMinRemaining) return RecordKind::KLine;
  return RecordKind::Unknown;
}

MonitorWalkEnd readCan(ByteReader& in, IMonitorRecordSink& sink) {
  MonitorCanRecord r;
  std::uint8_t length = 0;
  // Header layout: channel, four id bytes, one ignored byte, timestamp, length and flags, 12 bytes
  // in all. The && chain stops at the first field that does not fit.
  const bool header =
      in.u8(r.channel) && in.view(4, r.idBytes) && in.skip(1) && in.u32(r.timestamp) && in.u8(length) && in.u8(r.flags);
  if (!header) return MonitorWalkEnd::Truncated;
  // The length is checked before the data is read, so 65 or more gives Oversized even when the
  // bytes are present.
  if (length > kMonCanDataMax) return MonitorWalkEnd::Oversized;
  if (!in.view(length, r.data)) return MonitorWalkEnd::Truncated;
  // idBytes and data are spans and own nothing.
  r.id = ByteReader(r.idBytes).u32();
  sink.onCan(r);
  return MonitorWalkEnd::Complete;
}

MonitorWalkEnd readKLine(ByteReader& in, IMonitorRecordSink& sink) {
  MonitorKLineRecord r;
  if (!(in.u8(r.channel) && in.u16(r.kind) && in.u32(r.timestamp))) return MonitorWalkEnd::Truncated;
  // A value or parameter record has 7 header bytes plus a u32 (11 bytes), and byte is taken from
  // the top byte of that u32. Any other kind has 7 header bytes plus one byte (8 bytes).
  if (monitorKLineRecordSize(r.kind) == kKLineValueRecord) {
    if (!in.u32(r.value)) return MonitorWalkEnd::Truncated;
    r.byte = static_cast<std::uint8_t>(r.value >> 24);
  } else if (!in.u8(r.byte)) {
    return MonitorWalkEnd::Truncated;
  }
  sink.onKLine(r);
  return MonitorWalkEnd::Complete;
}

}  // namespace

int monitorParameterCode(std::uint32_t word) noexcept {
  const int high = static_cast<int>(word >> 16);
  const int mid = static_cast<int>((word >> 8) & 0xFFu);
  const int low = static_cast<int>(word & 0xFFu);
  // Example: 0x00080104 gives high 8, mid 1, low 4, p 1, so 6 + 9 + 1 = 16.
  const int p = mid == 4 ? 0 : 2 - mid;
  return (high - 7) * 6 + (low - 1) * 3 + p;
}

const char* monitorWalkEndName(MonitorWalkEnd end) noexcept {
  switch (end) {
    case MonitorWalkEnd::Complete:
      return "complete";
    case MonitorWalkEnd::Unknown:
      return "unknown record";
    case MonitorWalkEnd::Truncated:
      return "record runs past the block";
    case MonitorWalkEnd::Oversized:
      return "CAN record longer than 64 data bytes";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::size_t monitorRecordSize(std::span<const std::uint8_t> rest) noexcept {
  ByteReader in(rest);
  switch (recordKind(rest)) {
    case RecordKind::Can:
      (void)in.skip(kCanHeader - 2);
      return kCanHeader + in.u8();
    case RecordKind::KLine:
      (void)in.skip(1);
      return monitorKLineRecordSize(in.u16());
    case RecordKind::Unknown:
      break;
  }
  return 0;
}

MonitorWalkEnd walkMonitorBlock(std::span<const std::uint8_t> block, IMonitorRecordSink& sink, std::size_t* consumed) {
  ByteReader in(block);
  std::size_t taken = 0;
  MonitorWalkEnd end = MonitorWalkEnd::Complete;
  // An empty block returns Complete with 0 consumed.
  while (end == MonitorWalkEnd::Complete && taken < block.size()) {
    // While records keep completing, the reader's position equals taken, so the subspan starts
    // where the reader stands.
    switch (recordKind(block.subspan(taken))) {
      case RecordKind::Can:
        end = readCan(in, sink);
        break;
      case RecordKind::KLine:
        end = readKLine(in, sink);
        break;
      case RecordKind::Unknown:
        end = MonitorWalkEnd::Unknown;
        break;
    }
    // taken moves only after a whole record, so a failed record's partial reads are never counted
    // as consumed.
    if (end == MonitorWalkEnd::Complete) taken = in.position();
  }
  if (consumed != nullptr) *consumed = taken;
  return end;
}

void appendMonitorCanRecord(std::vector<std::uint8_t>& out, std::uint8_t channel, std::uint32_t id,
                            std::uint32_t timestamp, std::uint8_t flags, std::span<const std::uint8_t> data) {
  ByteWriter w(out);
  w.u8(channel);
  w.u32(id);
  // This byte fills the one that readCan skips.
  w.u8(0);
  w.u32(timestamp);
  w.u8(static_cast<std::uint8_t>(data.size()));
  w.u8(flags);
  w.bytes(data);
}

void appendMonitorKLineRecord(std::vector<std::uint8_t>& out, const MonitorKLineRecord& r) {
  ByteWriter w(out);
  w.u8(r.channel);
  w.u16(r.kind);
  w.u32(r.timestamp);
  // This uses the same size rule as readKLine, so built records walk back unchanged.
  if (monitorKLineRecordSize(r.kind) == kKLineValueRecord)
    w.u32(r.value);
  else
    w.u8(r.byte);
}

}  // namespace kr7
