// Mirror data (UDP payload type 0xF302): the bus traffic a vehicle gateway
// copies to the tester. A pure parser (bytes in, records or the reason for
// stopping out) and the text line of each record in the mirror trace. Every
// length is checked against the bytes present before it is used.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pduapi/doip/wire/DoIPWire.h"

namespace kr7::mirror {

inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::uint16_t kMaxRecordsLength = 1500;
inline constexpr std::uint16_t kMaxDataLength = 256;
inline constexpr std::uint8_t kProtocolVersion = 1;

enum BusType : std::uint8_t { kBusCan = 0, kBusFlexRay = 1, kBusLin = 2, kBusMost = 3 };
enum MostBusId : std::uint8_t { kMostControl = 0, kMostAsync = 1 };

struct Record {
  std::uint32_t timestampUs = 0;  // base timestamp + record offset
  std::uint8_t busType = 0;
  std::uint8_t channel = 0;  // 0-based; MOST: the bus id
  std::uint8_t status = 0;
  std::uint32_t canId = 0;  // bit 31: extended
  std::uint16_t frSlot = 0;
  std::uint8_t frCycle = 0;
  std::uint8_t linId = 0;
  std::array<std::uint8_t, 12> mostAddresses{};  // source then destination
  std::uint8_t mostAddressSize = 0;              // 2 (control) or 6 (asynchronous) per address
  std::uint8_t mostA = 0;
  std::uint16_t mostB = 0;
  std::uint8_t mostC = 0;
  std::uint8_t mostD = 0;
  doip::Bytes data;
};

struct ParseResult {
  std::uint8_t sequence = 0;
  std::uint32_t baseTimestamp = 0;
  std::vector<Record> records;  // those read before a fault
  std::string warning;          // why the rest was dropped; empty when all was read
};

// Parses one datagram's payload. lastSequence is the sequence number of the
// previous datagram and is updated when this one is taken.
ParseResult parse(doip::ByteView payload, std::optional<std::uint8_t>& lastSequence);

// The mirror trace line of a record, with its line end. UDS secrets in a
// CAN single frame are masked, as in the log.
std::string formatLine(const Record& r);

}  // namespace kr7::mirror
