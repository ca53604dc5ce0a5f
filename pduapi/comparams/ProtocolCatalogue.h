// The protocol catalogue: which ComParam sets a link of each protocol gets,
// which physical set each bus type gets, and the largest PDU per protocol.
// The link code calls makeComParamSets() when it creates a link.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "pduapi/core/AComParamSet.h"
#include "pduapi/core/IComParamSetMaker.h"

namespace kr7 {

using ComParamSetFactory = std::unique_ptr<AComParamSet> (*)();

struct ProtocolEntry {
  std::uint32_t protocolId;
  const char* name;
  const char* applicationSetClass;  // nullptr: none
  ComParamSetFactory makeApplicationSet;
  const char* transportSetClass;
  ComParamSetFactory makeTransportSet;
  std::uint32_t largestPdu;  // 0: not set
};

// Every protocol, ordered by number (alias names have rows of their own).
std::span<const ProtocolEntry> protocolCatalogue() noexcept;
const ProtocolEntry* findProtocol(std::uint32_t protocolId) noexcept;
// Exact name match, aliases included.
const ProtocolEntry* findProtocol(std::string_view name) noexcept;

// Largest PDU a link of the protocol accepts; 0 when not set. Raw CAN takes
// 68 bytes in raw mode, else 64.
std::uint32_t largestPdu(std::uint32_t protocolId, bool rawMode) noexcept;

// The application and transport sets of a link, initialised with their
// defaults. A monitor link (raw mode and bit 0 of the create flags) of
// protocol 0 or 17 gets only a CCP_MONITORING transport set. An unknown
// protocol gets no sets ("Invalid protocol id (%d)" at ERROR).
ComParamSets makeComParamSets(std::uint32_t protocolId, bool monitorLink);

// The physical set of a physical channel by bus type: 0 high-speed CAN,
// 1 low-speed CAN, 2 K-Line; other bus types have none (nullptr).
std::unique_ptr<AComParamSet> makePhysicalComParamSet(std::uint32_t busTypeId);

// The catalogue as the core's set maker.
class CProtocolCatalogueSets final : public IComParamSetMaker {
 public:
  ComParamSets makeSets(std::uint32_t protocolId, bool monitorLink) const override {
    return makeComParamSets(protocolId, monitorLink);
  }
  std::unique_ptr<AComParamSet> makePhysicalSet(std::uint32_t busTypeId) const override {
    return makePhysicalComParamSet(busTypeId);
  }
};

// Every concrete set class by name, for tools and tests.
struct ComParamSetClass {
  const char* name;
  ComParamSetFactory make;
};
std::span<const ComParamSetClass> comParamSetClasses() noexcept;
std::unique_ptr<AComParamSet> makeComParamSet(std::string_view className);

}  // namespace kr7
