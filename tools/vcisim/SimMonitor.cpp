/*
 * Builds the monitor records a VCI would report for one request and its response, either as CAN
 * frames carrying ISO-TP or as K-Line bytes. Both builders take the running time in microseconds
 * by reference and advance it by a fixed step per frame or byte, so successive exchanges continue
 * one timeline. splitMonitorBlocks() then cuts a record stream into blocks at the record ends
 * monitorRecordSize() reports.
 */
#include "tools/vcisim/SimMonitor.h"

#include <algorithm>
#include <span>

#include "pduapi/core/MonitorRecords.h"

namespace kr7::vcisim {

namespace {

constexpr std::uint8_t kPad = 0xAA;
constexpr std::size_t kFrameSize = 8;
constexpr std::uint32_t kCanFrameUs = 250;
constexpr std::uint32_t kKLineByteUs = 1040;  // 10400 baud
// The first frame carries a 12-bit length, so longer messages are cut to 4095 bytes.
constexpr std::size_t kIsoTpLengthMax = 0xFFF;

struct CanTrace {
  std::uint8_t channel;
  std::uint32_t time;
  Bytes out;
  void frame(std::uint32_t id, bool rx, Bytes data) {
    data.resize(kFrameSize, kPad);
    appendMonitorCanRecord(out, channel, id, time, rx ? kMonCanRx : 0, data);
    time += kCanFrameUs;
  }
  // One ISO-TP message from the sender; the receiver answers a first frame
  // with one flow control (block size 0: all consecutive frames follow).
  void message(const Bytes& msg, bool fromEcu) {
    // Frames sent by the ECU are flagged as received; tester frames carry no flag.
    const std::uint32_t senderId = fromEcu ? kSimEcuCanId : kSimTesterCanId;
    const std::uint32_t receiverId = fromEcu ? kSimTesterCanId : kSimEcuCanId;
    const std::size_t len = std::min(msg.size(), kIsoTpLengthMax);
    if (len <= 7) {
      Bytes f{static_cast<std::uint8_t>(len)};
      f.insert(f.end(), msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(len));
      frame(senderId, fromEcu, f);
      return;
    }
    // A 20-byte message gives a first frame starting 10 14 with 6 bytes, one flow control, and
    // consecutive frames 21 and 22 with 7 bytes each. That is four frames, or 1000 us; sequence
    // numbers wrap from 0x0F to 0.
    Bytes first{static_cast<std::uint8_t>(0x10 | (len >> 8)), static_cast<std::uint8_t>(len & 0xFF)};
    first.insert(first.end(), msg.begin(), msg.begin() + 6);
    frame(senderId, fromEcu, first);
    frame(receiverId, !fromEcu, {0x30, 0x00, 0x00});
    std::uint8_t sn = 1;
    for (std::size_t pos = 6; pos < len; pos += 7) {
      Bytes cf{static_cast<std::uint8_t>(0x20 | sn)};
      const std::size_t n = std::min<std::size_t>(7, len - pos);
      cf.insert(cf.end(), msg.begin() + static_cast<std::ptrdiff_t>(pos),
                msg.begin() + static_cast<std::ptrdiff_t>(pos + n));
      frame(senderId, fromEcu, cf);
      sn = static_cast<std::uint8_t>((sn + 1) & 0x0F);
    }
  }
};

void klineFrame(Bytes& out, std::uint32_t& time, const Bytes& msg, bool fromEcu) {
  Bytes f;
  const std::size_t len = std::min<std::size_t>(msg.size(), 255);
  // A length up to 63 goes in the format byte. Longer messages, cut to 255 bytes, use 0x80 and a
  // length byte after target and source.
  if (len <= 63) {
    f.push_back(static_cast<std::uint8_t>(0x80 | len));
  } else {
    f.push_back(0x80);
  }
  f.push_back(fromEcu ? kSimTesterKLineAddress : kSimEcuKLineAddress);
  f.push_back(fromEcu ? kSimEcuKLineAddress : kSimTesterKLineAddress);
  if (len > 63) f.push_back(static_cast<std::uint8_t>(len));
  f.insert(f.end(), msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(len));
  // The checksum is the byte sum mod 256. A 2-byte message makes six records, so it advances the
  // time by 6240 us.
  std::uint8_t sum = 0;
  for (std::uint8_t b : f) sum = static_cast<std::uint8_t>(sum + b);
  f.push_back(sum);
  for (std::uint8_t b : f) {
    MonitorKLineRecord r;
    r.channel = kSimKLineRecordChannel;
    r.kind = fromEcu ? kMonKlRx : kMonKlTx;
    r.timestamp = time;
    r.byte = b;
    appendMonitorKLineRecord(out, r);
    time += kKLineByteUs;
  }
}

}  // namespace

Bytes canExchangeRecords(std::uint8_t channel, const Bytes& request, const Bytes& response, std::uint32_t& timeUs) {
  // Empty requests or responses add no frames; timeUs comes back after the last frame.
  CanTrace t{channel, timeUs, {}};
  if (!request.empty()) t.message(request, false);
  if (!response.empty()) t.message(response, true);
  timeUs = t.time;
  return std::move(t.out);
}

Bytes klineExchangeRecords(const Bytes& request, const Bytes& response, std::uint32_t& timeUs) {
  Bytes out;
  if (!request.empty()) klineFrame(out, timeUs, request, false);
  if (!response.empty()) klineFrame(out, timeUs, response, true);
  return out;
}

// With maxBlock 100 and 40-byte records, each block holds 80 bytes. A record larger than maxBlock
// still gets a block of its own. A size of 0 puts the whole rest in at once.
std::vector<Bytes> splitMonitorBlocks(const Bytes& records, std::size_t maxBlock) {
  std::vector<Bytes> blocks;
  std::size_t pos = 0;
  Bytes cur;
  while (pos < records.size()) {
    // Records are cut where the host's walk sees them end; a tail it cannot tell goes whole.
    const std::span<const std::uint8_t> rest(records.data() + pos, records.size() - pos);
    const std::size_t size = monitorRecordSize(rest);
    const std::size_t n = size == 0 ? rest.size() : std::min(size, rest.size());
    if (!cur.empty() && cur.size() + n > maxBlock) blocks.push_back(std::move(cur)), cur.clear();
    cur.insert(cur.end(), records.begin() + static_cast<std::ptrdiff_t>(pos),
               records.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  if (!cur.empty()) blocks.push_back(std::move(cur));
  return blocks;
}

}  // namespace kr7::vcisim
