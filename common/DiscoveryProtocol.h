#pragma once
// Wire forms of the multicast discovery protocol and of the TCP status query,
// as pure functions (bytes in, record or error out). Every parser checks the
// bytes it has before each read and never takes a length from the wire as a
// copy length without checking it against the datagram.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/DeviceRecord.h"

namespace kr7 {

inline constexpr uint16_t kDiscoveryPort = 7302;
inline constexpr char kRequestGroupV4[] = "239.255.240.1";
inline constexpr char kResponseGroupV4[] = "239.255.240.2";
inline constexpr char kRequestGroupV6[] = "ff04:7302::1";
inline constexpr char kResponseGroupV6[] = "ff04:7302::2";

inline constexpr size_t kDiscoveryRequestSize = 43;
inline constexpr size_t kStatusQuerySize = 175;
inline constexpr size_t kStatusReplyMinSize = 12 + kDeviceRecordSize;  // 379
inline constexpr uint32_t kStatusCommand = 6;
inline constexpr uint32_t kStatusAnswer = 0x80000006u;
inline constexpr size_t kMaxDatagramSize = 1500;
// Items taken from one answer at most; a chain longer than this is cut.
inline constexpr size_t kMaxItemsPerRecord = 64;

// The 43-byte request: "%s/%d" host interface (empty for IPv6) and the local
// wall-clock seconds modulo 2^32.
std::array<uint8_t, kDiscoveryRequestSize> buildDiscoveryRequest(std::string_view hostInterface,
                                                                 uint32_t timestamp) noexcept;
// "a.b.c.d/n" for an interface address and its mask (both network order).
std::string hostInterfaceText(uint32_t addressNetOrder, uint32_t maskNetOrder);
// Local wall-clock time (not UTC) as seconds since 1970, modulo 2^32.
uint32_t localTimestamp() noexcept;

// The common head check of every discovery datagram: at least 16 bytes,
// dwLength at least 16 and not beyond the datagram, id "KR7DVCI".
enum class DatagramType { Invalid, Request, RecordV1, Record, Other };
DatagramType classifyDatagram(const uint8_t* data, size_t size, std::string* why = nullptr) noexcept;

struct DiscoveryRequest {
  std::string hostInterface;
  uint64_t timestamp = 0;
};
bool parseDiscoveryRequest(const uint8_t* data, size_t size, DiscoveryRequest& out, std::string* why = nullptr);

// One answer taken apart: the record in host order (dwLength 367, text fields
// terminated) and its items, each as its bytes (20 + dwDataLength) with the
// three header numbers in host order.
struct ParsedAnswer {
  DeviceRecord record{};
  std::vector<std::vector<uint8_t>> items;
  bool wasV1 = false;
};

// A datagram heard on the response group (type "100" or "101").
bool parseResponseDatagram(const uint8_t* data, size_t size, ParsedAnswer& out, std::string* why = nullptr);

// Takes the item chain that starts `itemOffset` bytes after `recordStart`
// inside [recordStart, recordStart + extent). Stops at the last item, at the
// first item that does not fit, or after kMaxItemsPerRecord items.
void parseItemChain(const uint8_t* recordStart, size_t extent, uint32_t itemOffset,
                    std::vector<std::vector<uint8_t>>& items, std::string* why = nullptr);

// Answers as a VCI sends them (numbers big-endian). Items are given in host
// form; their offsets are recomputed so that they follow each other.
std::vector<uint8_t> buildResponseDatagram(const DeviceRecord& record,
                                           const std::vector<std::vector<uint8_t>>& items = {});
std::vector<uint8_t> buildResponseDatagramV1(const DeviceRecordV1& record);

// An item in host form: dwLength = 20 + dwDataLength, the opaque bytes 4-15 and the payload.
std::vector<uint8_t> makeDeviceItem(const uint8_t (&opaque)[12], std::string_view payload);

// The TCP status query.
std::array<uint8_t, kStatusQuerySize> buildStatusQuery(std::string_view queryId) noexcept;
bool parseStatusQuery(const uint8_t* data, size_t size, std::string& queryId, std::string* why = nullptr);
std::vector<uint8_t> buildStatusReply(const DeviceRecord& record, const std::vector<std::vector<uint8_t>>& items = {});

// Parses one status reply from the front of `data`. Done: `out` filled and
// `consumed` bytes used. NeedMore: fewer than 379 bytes. BadAnswer: the answer
// word is wrong (the caller tries again). TooLong: items beyond the read size.
enum class StatusReplyResult { Done, NeedMore, BadAnswer, TooLong };
StatusReplyResult parseStatusReply(const uint8_t* data, size_t size, ParsedAnswer& out, size_t& consumed,
                                   std::string* why = nullptr);

}  // namespace kr7
