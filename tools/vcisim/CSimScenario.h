// What the simulated VCI answers: its fixed values (firmware version, serial
// number ...), response rules for diagnostic requests, and fault rules that
// replace the normal answer to chosen messages.
//
// A scenario is text, one statement per line ('#' starts a comment):
//
//   firmware 0x03050800 [0x36011000]    version and date reported by IoCtl 128
//   serial 1234567                      IoCtl 132
//   vbatt 12600                         IoCtl 5, in mV
//   cable 7001                          IoCtl 14
//   settings-result 1                   value 1 of the IoCtl 133 answer
//   echo 1000                           send VCI_CMD_ECHO_REQ every 1000 ms (0: never)
//   respond 22 F1 90 : 62 F1 90 57 ...  request data starting with the bytes
//                                       before ':' is answered with the bytes after it
//   doip-entity 192.0.2.10 0x1001 WKR7DVCISIM000001 [EID [GID]]
//                                       a DoIP entity on the VCI's vehicle
//                                       network: a VCI_CMD_VEHICLE_ID_REQUEST
//                                       gets one announcement per entity that
//                                       the request selects, then "finished";
//                                       EID and GID as 12 hex digits
//   doip-entities clear                 forget the entities
//   doip-announce 500                   every 500 ms each entity announces
//                                       itself (token 0; 0: never)
//   on <trigger> do <action> [times N] [after N]
//
// Triggers: connect | open | close | req [hex prefix] | param [kind] |
// ioc <code> | data | vehicle-id | any.
// Actions:
//   error <code>       VCI_CMD_ERR with the code instead of the answer (an
//                      IoCtl answers value 1 = 0xFFFFFFFE)
//   ack <code>         an extra VCI_CMD_ERR with the code before the answer
//   link-event <code>  after the answer, VCI_CMD_ERR with hCoP 0xFFFFFFFE
//   respond <hex>      the response data of a request
//   delay <ms>         the answer leaves this much later
//   silence            no answer to this message
//   mute               no answer to anything from now on
//   close | reset      end the connection (FIN, or RST) instead of answering
//   close-after        answer, then end the connection (FIN) right behind
//                      the last answer
//   malformed          the answer cut short by one byte
//   oversize           a frame header announcing 0xFFFFFFF0 bytes
//   flood <n>          n unsolicited VCI_CMD_INFO messages before the answer
// "times N" lets a rule fire N times (default: always), "after N" lets it
// skip its first N matches.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr7::vcisim {

using Bytes = std::vector<std::uint8_t>;

struct SimDoIpEntity {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t logicalAddress = 0;
  std::array<std::uint8_t, 17> vin{};
  std::array<std::uint8_t, 6> eid{};
  std::array<std::uint8_t, 6> gid{};
};

struct SimSettings {
  std::uint32_t firmwareVersion = 0x03050800;
  std::uint32_t firmwareDate = 0x36011000;
  std::uint32_t serialNumber = 1234567;
  std::uint32_t vbattMv = 12600;
  std::uint32_t cableId = 7001;
  std::uint32_t settingsResult = 0;
  std::uint32_t echoIntervalMs = 0;
  std::vector<SimDoIpEntity> doipEntities;
  std::uint32_t announceIntervalMs = 0;
};

struct SimResponseRule {
  Bytes requestPrefix;
  Bytes response;
};

enum class SimTrigger { Connect, Open, Close, Req, Param, Ioc, Data, VehicleId, Any };

enum class SimAction {
  Error,
  Ack,
  LinkEvent,
  Respond,
  Delay,
  Silence,
  Mute,
  Close,
  CloseAfter,
  Reset,
  Malformed,
  Oversize,
  Flood
};

struct SimFaultRule {
  SimTrigger trigger = SimTrigger::Any;
  Bytes prefix;       // Req: request data prefix
  int selector = -1;  // Param: kind, Ioc: code; -1 any
  SimAction action = SimAction::Silence;
  std::uint32_t value = 0;  // code or milliseconds
  Bytes data;               // Respond
  int times = -1;           // fires left; -1 unlimited
  int after = 0;            // matches still to skip
};

// What a message is, for matching fault rules.
struct SimEvent {
  SimTrigger trigger = SimTrigger::Any;
  const Bytes* reqData = nullptr;
  int selector = -1;
};

class CSimScenario {
 public:
  CSimScenario();

  // Applies one statement; false with a reason for a line it cannot read.
  bool applyLine(const std::string& line, std::string& error);
  // Applies every line of a text; stops at the first bad line ("line N: ...").
  bool applyText(const std::string& text, std::string& error);
  bool loadFile(const std::string& path, std::string& error);
  // Drops every fault rule and scenario response rule; settings stay.
  void clearRules();

  const SimSettings& settings() const noexcept { return m_settings; }
  SimSettings& settings() noexcept { return m_settings; }

  // The response bytes for request data: scenario rules first (longest
  // prefix wins), then the built-in table. Empty: no response.
  Bytes responseFor(const Bytes& request) const;

  // The fault rules that fire for this message, in rule order (their
  // counters advance).
  std::vector<SimFaultRule> match(const SimEvent& event);

  // The built-in answers: 22 -> 62 (F190 gives a 17-character VIN), 10 -> 50
  // with P2 and P2* timing, 3E -> 7E (nothing with the suppress bit), any
  // other service -> 7F sid 11.
  static Bytes builtInResponse(const Bytes& request);

 private:
  bool parseDoIpEntity(const std::vector<std::string>& words, std::string& error);

  SimSettings m_settings;
  std::vector<SimResponseRule> m_responses;
  std::vector<SimFaultRule> m_faults;
};

// "22 F1 90", "22F190" or "0x22,0xF1" -> bytes.
bool parseHexBytes(const std::string& text, Bytes& out);

}  // namespace kr7::vcisim
