// What the simulated VCI's monitor links see: the frames of a request and
// its answer as the bus shows them. On CAN that is ISO-TP (single frame, or
// first frame, flow control and consecutive frames, padded to 8 bytes with
// 0xAA) between the tester identifier 0x7E0 and the ECU identifier 0x7E8; on
// the K-Line the bytes of KWP 2000 frames (format byte with length, target,
// source, data, checksum). Records are cut into blocks of at most the
// monitor's packet size, never inside a record.
#pragma once

#include <cstdint>
#include <vector>

namespace kr7::vcisim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kSimTesterCanId = 0x7E0;
inline constexpr std::uint32_t kSimEcuCanId = 0x7E8;
inline constexpr std::uint8_t kSimTesterKLineAddress = 0xF1;
inline constexpr std::uint8_t kSimEcuKLineAddress = 0x10;
// VCI channel byte of K-Line records.
inline constexpr std::uint8_t kSimKLineRecordChannel = 2;
// Monitored channel bits (CP_MonitoredChannels).
inline constexpr std::uint8_t kSimMonitorCan1 = 1;
inline constexpr std::uint8_t kSimMonitorCan2 = 2;
inline constexpr std::uint8_t kSimMonitorKLine = 4;

// CAN records of a request and its response on channel 0 or 1; time stamps
// start at timeUs and rise with every frame; timeUs becomes the time after
// the last frame (the bus is busy until then).
Bytes canExchangeRecords(std::uint8_t channel, const Bytes& request, const Bytes& response, std::uint32_t& timeUs);
// K-Line records of a request and its response.
Bytes klineExchangeRecords(const Bytes& request, const Bytes& response, std::uint32_t& timeUs);
// Record blocks of at most maxBlock bytes (records kept whole).
std::vector<Bytes> splitMonitorBlocks(const Bytes& records, std::size_t maxBlock);

}  // namespace kr7::vcisim
