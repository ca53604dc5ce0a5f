/*
 * Maps protocol numbers and names to factories for the ComParam sets a link needs, maps bus types
 * to physical sets, and maps class names to factories for every concrete set. Each factory is an
 * instance of make<T>, which constructs and initialises a set so it already holds its defaults.
 * Lookups are linear scans of constant tables, and the first matching row wins.
 * CProtocolCatalogueSets in the header forwards the core's requests to makeComParamSets and
 * makePhysicalComParamSet.
 */
#include "pduapi/comparams/ProtocolCatalogue.h"

#include <algorithm>

#include "pduapi/comparams/CCP_ISO11898_HS.h"
#include "pduapi/comparams/CCP_ISO11898_LS.h"
#include "pduapi/comparams/CCP_ISO11898_RAW_2.h"
#include "pduapi/comparams/CCP_ISO11898_RAW_3.h"
#include "pduapi/comparams/CCP_ISO13400_2.h"
#include "pduapi/comparams/CCP_ISO14229_5.h"
#include "pduapi/comparams/CCP_ISO14230_1.h"
#include "pduapi/comparams/CCP_ISO14230_2.h"
#include "pduapi/comparams/CCP_ISO14230_3.h"
#include "pduapi/comparams/CCP_ISO15031_5_CAN.h"
#include "pduapi/comparams/CCP_ISO15765_2.h"
#include "pduapi/comparams/CCP_ISO15765_3.h"
#include "pduapi/comparams/CCP_ISO15765_4.h"
#include "pduapi/comparams/CCP_KW1281_2.h"
#include "pduapi/comparams/CCP_KW1281_3.h"
#include "pduapi/comparams/CCP_KW1281_TP16_2.h"
#include "pduapi/comparams/CCP_KW1281_TP16_3.h"
#include "pduapi/comparams/CCP_KW71_2.h"
#include "pduapi/comparams/CCP_KW71_3.h"
#include "pduapi/comparams/CCP_KW71_BLINKCODE_2.h"
#include "pduapi/comparams/CCP_KW71_BLINKCODE_3.h"
#include "pduapi/comparams/CCP_MONITORING.h"
#include "pduapi/comparams/CCP_OBD_KLINE_2.h"
#include "pduapi/comparams/CCP_OBD_KLINE_3.h"
#include "pduapi/comparams/CCP_QB2000_2.h"
#include "pduapi/comparams/CCP_QB2000_3.h"
#include "pduapi/comparams/CCP_QB2000_TP16_2.h"
#include "pduapi/comparams/CCP_QB2000_TP16_3.h"
#include "pduapi/comparams/CCP_QB2000_TP20_2.h"
#include "pduapi/comparams/CCP_QB2000_TP20_3.h"
#include "pduapi/comparams/CCP_VelkorAnalogSignals_2.h"
#include "pduapi/core/CLog.h"

namespace kr7 {

namespace {

// Construction alone leaves a set empty; initialise() fills it from defaults() and builds its id
// index. Every set the catalogue returns is therefore ready to read and write.
template <typename T>
std::unique_ptr<AComParamSet> make() {
  auto set = std::make_unique<T>();
  set->initialise();
  return set;
}

// protocol number, name, application set, transport set, largest PDU (0: not set).
constexpr ProtocolEntry kProtocols[] = {
    {0, "ISO_14230_3_on_ISO_14230_2", "CCP_ISO14230_3", &make<CCP_ISO14230_3>, "CCP_ISO14230_2", &make<CCP_ISO14230_2>,
     255},
    {1, "ISO_14230_3_on_ISO_15765_2", "CCP_ISO14230_3", &make<CCP_ISO14230_3>, "CCP_ISO15765_2", &make<CCP_ISO15765_2>,
     66000},
    {2, "ISO_15765_3_on_ISO_15765_2", "CCP_ISO15765_3", &make<CCP_ISO15765_3>, "CCP_ISO15765_2", &make<CCP_ISO15765_2>,
     66000},
    {10, "ISO_15031_5_on_ISO_15765_4", "CCP_ISO15031_5_CAN", &make<CCP_ISO15031_5_CAN>, "CCP_ISO15765_4",
     &make<CCP_ISO15765_4>, 66000},
    {10, "ISO_OBD_on_ISO_15765_4", "CCP_ISO15031_5_CAN", &make<CCP_ISO15031_5_CAN>, "CCP_ISO15765_4",
     &make<CCP_ISO15765_4>, 66000},
    {17, "ISO_11898_RAW", "CCP_ISO11898_RAW_3", &make<CCP_ISO11898_RAW_3>, "CCP_ISO11898_RAW_2",
     &make<CCP_ISO11898_RAW_2>, 64},
    {100, "MSP_QB2000LP_on_TP20", "CCP_QB2000_TP20_3", &make<CCP_QB2000_TP20_3>, "CCP_QB2000_TP20_2",
     &make<CCP_QB2000_TP20_2>, 0},
    {101, "MSP_QB2000LP_on_TP16", "CCP_QB2000_TP16_3", &make<CCP_QB2000_TP16_3>, "CCP_QB2000_TP16_2",
     &make<CCP_QB2000_TP16_2>, 0},
    {102, "MSP_QB2000LP_on_ISO_14230_2", "CCP_QB2000_3", &make<CCP_QB2000_3>, "CCP_QB2000_2", &make<CCP_QB2000_2>, 255},
    {103, "MSP_KW1281_on_ISO_9141_2", "CCP_KW1281_3", &make<CCP_KW1281_3>, "CCP_KW1281_2", &make<CCP_KW1281_2>, 255},
    {104, "MSP_KW1281_on_TP16", "CCP_KW1281_TP16_3", &make<CCP_KW1281_TP16_3>, "CCP_KW1281_TP16_2",
     &make<CCP_KW1281_TP16_2>, 0},
    {105, "ISO_OBD_on_K_Line", "CCP_OBD_KLINE_3", &make<CCP_OBD_KLINE_3>, "CCP_OBD_KLINE_2", &make<CCP_OBD_KLINE_2>,
     255},
    {106, "MSP_KW71_UART", "CCP_KW71_3", &make<CCP_KW71_3>, "CCP_KW71_2", &make<CCP_KW71_2>, 255},
    {107, "MSP_VELKOR_ANALOG_SIGNALS", nullptr, nullptr, "CCP_VelkorAnalogSignals_2", &make<CCP_VelkorAnalogSignals_2>,
     255},
    {108, "MSP_KW71_BLINKCODE", "CCP_KW71_BLINKCODE_3", &make<CCP_KW71_BLINKCODE_3>, "CCP_KW71_BLINKCODE_2",
     &make<CCP_KW71_BLINKCODE_2>, 255},
    {200, "MONITOR", nullptr, nullptr, "CCP_MONITORING", &make<CCP_MONITORING>, 0},
    {260, "ISO_14229_5_on_ISO_13400_2", "CCP_ISO14229_5", &make<CCP_ISO14229_5>, "CCP_ISO13400_2",
     &make<CCP_ISO13400_2>, 0},
};

// Lists every set class this file includes, among them the three physical sets that no protocol
// row names. makeComParamSet returns the first exact name match.
constexpr ComParamSetClass kClasses[] = {
    {"CCP_ISO11898_HS", &make<CCP_ISO11898_HS>},
    {"CCP_ISO11898_LS", &make<CCP_ISO11898_LS>},
    {"CCP_ISO11898_RAW_2", &make<CCP_ISO11898_RAW_2>},
    {"CCP_ISO11898_RAW_3", &make<CCP_ISO11898_RAW_3>},
    {"CCP_ISO13400_2", &make<CCP_ISO13400_2>},
    {"CCP_ISO14229_5", &make<CCP_ISO14229_5>},
    {"CCP_ISO14230_1", &make<CCP_ISO14230_1>},
    {"CCP_ISO14230_2", &make<CCP_ISO14230_2>},
    {"CCP_ISO14230_3", &make<CCP_ISO14230_3>},
    {"CCP_ISO15031_5_CAN", &make<CCP_ISO15031_5_CAN>},
    {"CCP_ISO15765_2", &make<CCP_ISO15765_2>},
    {"CCP_ISO15765_3", &make<CCP_ISO15765_3>},
    {"CCP_ISO15765_4", &make<CCP_ISO15765_4>},
    {"CCP_KW1281_2", &make<CCP_KW1281_2>},
    {"CCP_KW1281_3", &make<CCP_KW1281_3>},
    {"CCP_KW1281_TP16_2", &make<CCP_KW1281_TP16_2>},
    {"CCP_KW1281_TP16_3", &make<CCP_KW1281_TP16_3>},
    {"CCP_KW71_2", &make<CCP_KW71_2>},
    {"CCP_KW71_3", &make<CCP_KW71_3>},
    {"CCP_KW71_BLINKCODE_2", &make<CCP_KW71_BLINKCODE_2>},
    {"CCP_KW71_BLINKCODE_3", &make<CCP_KW71_BLINKCODE_3>},
    {"CCP_MONITORING", &make<CCP_MONITORING>},
    {"CCP_OBD_KLINE_2", &make<CCP_OBD_KLINE_2>},
    {"CCP_OBD_KLINE_3", &make<CCP_OBD_KLINE_3>},
    {"CCP_QB2000_2", &make<CCP_QB2000_2>},
    {"CCP_QB2000_3", &make<CCP_QB2000_3>},
    {"CCP_QB2000_TP16_2", &make<CCP_QB2000_TP16_2>},
    {"CCP_QB2000_TP16_3", &make<CCP_QB2000_TP16_3>},
    {"CCP_QB2000_TP20_2", &make<CCP_QB2000_TP20_2>},
    {"CCP_QB2000_TP20_3", &make<CCP_QB2000_TP20_3>},
    {"CCP_VelkorAnalogSignals_2", &make<CCP_VelkorAnalogSignals_2>},
};

// Raw CAN's row gives 64 as its largest PDU; largestPdu replaces it with the 68 below only in raw
// mode.
constexpr std::uint32_t kRawCanProtocol = 17;
constexpr std::uint32_t kRawCanLargestPduRawMode = 68;

}  // namespace

// Rows keep table order, and protocol 10 appears twice under two names.
std::span<const ProtocolEntry> protocolCatalogue() noexcept { return kProtocols; }

// Returns the first row with the number. For protocol 10 this is ISO_15031_5_on_ISO_15765_4; the
// alias row has the same factories and size, so the result is the same.
const ProtocolEntry* findProtocol(std::uint32_t protocolId) noexcept {
  for (const ProtocolEntry& p : kProtocols)
    if (p.protocolId == protocolId) return &p;
  return nullptr;
}

// Compares the whole name, case-sensitively, against each row's name, so an alias such as
// ISO_OBD_on_ISO_15765_4 finds its own row.
const ProtocolEntry* findProtocol(std::string_view name) noexcept {
  for (const ProtocolEntry& p : kProtocols)
    if (name == p.name) return &p;
  return nullptr;
}

// Example: largestPdu(17, true) is 68, largestPdu(17, false) is the row's 64, protocol 100 gives 0
// from its row, and an unknown protocol also gives 0.
std::uint32_t largestPdu(std::uint32_t protocolId, bool rawMode) noexcept {
  if (protocolId == kRawCanProtocol && rawMode) return kRawCanLargestPduRawMode;
  const ProtocolEntry* p = findProtocol(protocolId);
  return p != nullptr ? p->largestPdu : 0;
}

ComParamSets makeComParamSets(std::uint32_t protocolId, bool monitorLink) {
  ComParamSets sets;
  // A monitor link of protocol 0 or 17 bypasses the table entirely and gets no application set,
  // even though both protocols have rows of their own.
  if (monitorLink && (protocolId == 0 || protocolId == kRawCanProtocol)) {
    sets.transport = make<CCP_MONITORING>();
    return sets;
  }
  const ProtocolEntry* p = findProtocol(protocolId);
  // An unknown id logs and returns both sets empty, so callers must check for null sets.
  if (p == nullptr) {
    KLOG_ERROR("Invalid protocol id (%d)", static_cast<int>(protocolId));
    return sets;
  }
  // Rows 107 and 200 have no application factory, so their links get only a transport set.
  if (p->makeApplicationSet != nullptr) sets.application = p->makeApplicationSet();
  sets.transport = p->makeTransportSet();
  return sets;
}

// The case numbers are bus type ids, not protocol ids. Unknown bus types return nullptr rather
// than a default set.
std::unique_ptr<AComParamSet> makePhysicalComParamSet(std::uint32_t busTypeId) {
  switch (busTypeId) {
    case 0:
      return make<CCP_ISO11898_HS>();  // ISO_11898_2_DWCAN
    case 1:
      return make<CCP_ISO11898_LS>();  // ISO_11898_3_DWFTCAN
    case 2:
      return make<CCP_ISO14230_1>();  // ISO_9141_2_UART
    default:
      return nullptr;
  }
}

std::span<const ComParamSetClass> comParamSetClasses() noexcept { return kClasses; }

// Unknown names give nullptr. Each call creates and initialises a new set.
std::unique_ptr<AComParamSet> makeComParamSet(std::string_view className) {
  for (const ComParamSetClass& c : kClasses)
    if (className == c.name) return c.make();
  return nullptr;
}

}  // namespace kr7
