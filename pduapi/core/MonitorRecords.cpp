#include "pduapi/core/MonitorRecords.h"

namespace kr7 {

namespace {

constexpr std::size_t kCanHeader = 12;
constexpr std::size_t kCanMinRemaining = 11;  // "more than 10 bytes"
constexpr std::size_t kKLineMinRemaining = 6;
constexpr std::uint8_t kLastKLineChannel = 3;

std::uint32_t get32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

int monitorParameterCode(std::uint32_t word) noexcept {
  const int high = static_cast<int>(word >> 16);
  const int mid = static_cast<int>((word >> 8) & 0xFFu);
  const int low = static_cast<int>(word & 0xFFu);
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
  return "?";
}

MonitorWalkEnd walkMonitorBlock(std::span<const std::uint8_t> block, IMonitorRecordSink& sink, std::size_t* consumed) {
  std::size_t pos = 0;
  MonitorWalkEnd end = MonitorWalkEnd::Complete;
  while (pos < block.size()) {
    const std::size_t left = block.size() - pos;
    const std::uint8_t* p = block.data() + pos;
    if (p[0] <= 1 && left >= kCanMinRemaining) {
      if (left < kCanHeader) {
        end = MonitorWalkEnd::Truncated;
        break;
      }
      const std::size_t len = p[10];
      if (len > kMonCanDataMax) {
        end = MonitorWalkEnd::Oversized;
        break;
      }
      if (left < kCanHeader + len) {
        end = MonitorWalkEnd::Truncated;
        break;
      }
      MonitorCanRecord r;
      r.channel = p[0];
      r.id = get32(p + 1);
      r.idBytes = block.subspan(pos + 1, 4);
      r.timestamp = get32(p + 6);
      r.flags = p[11];
      r.data = block.subspan(pos + kCanHeader, len);
      pos += kCanHeader + len;
      sink.onCan(r);
      continue;
    }
    if (p[0] <= kLastKLineChannel && left >= kKLineMinRemaining) {
      if (left < 3) {
        end = MonitorWalkEnd::Truncated;
        break;
      }
      const std::uint16_t kind = static_cast<std::uint16_t>((p[1] << 8) | p[2]);
      const std::size_t size = monitorKLineRecordSize(kind);
      if (left < size) {
        end = MonitorWalkEnd::Truncated;
        break;
      }
      MonitorKLineRecord r;
      r.channel = p[0];
      r.kind = kind;
      r.timestamp = get32(p + 3);
      r.byte = p[7];
      if (size == 11) r.value = get32(p + 7);
      pos += size;
      sink.onKLine(r);
      continue;
    }
    end = MonitorWalkEnd::Unknown;
    break;
  }
  if (consumed != nullptr) *consumed = pos;
  return end;
}

void appendMonitorCanRecord(std::vector<std::uint8_t>& out, std::uint8_t channel, std::uint32_t id,
                            std::uint32_t timestamp, std::uint8_t flags, std::span<const std::uint8_t> data) {
  out.push_back(channel);
  put32(out, id);
  out.push_back(0);
  put32(out, timestamp);
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.push_back(flags);
  out.insert(out.end(), data.begin(), data.end());
}

void appendMonitorKLineRecord(std::vector<std::uint8_t>& out, const MonitorKLineRecord& r) {
  out.push_back(r.channel);
  out.push_back(static_cast<std::uint8_t>(r.kind >> 8));
  out.push_back(static_cast<std::uint8_t>(r.kind));
  put32(out, r.timestamp);
  if (monitorKLineRecordSize(r.kind) == 11)
    put32(out, r.value);
  else
    out.push_back(r.byte);
}

}  // namespace kr7
