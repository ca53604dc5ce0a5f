/*
 * Turns scenario text into settings, response rules and fault rules, and answers from them while
 * the simulator runs. applyText splits the text into lines for applyLine, which strips comments,
 * splits each line into words and dispatches on the first word. Lines starting with "on" go
 * through parseFaultRule and the trigger and action tables. At run time, responseFor picks the
 * longest matching response prefix or falls back to builtInResponse. match walks the fault rules
 * in order and updates their after and times counters, so each event changes rule state.
 */
#include "tools/vcisim/CSimScenario.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kr7::vcisim {
namespace {

// Splits on any run of whitespace, so no word is ever empty.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

bool parseNumber(const std::string& text, std::uint32_t& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 reads "0x1F" as hex and a leading "0" as octal, so "010" gives 8.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // strtoull would turn a leading minus into a huge value, so it is rejected here. Trailing
  // characters, overflow and values above 32 bits also fail.
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-') return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool parseTrigger(const std::string& w, SimTrigger& t) {
  static const struct {
    const char* name;
    SimTrigger trigger;
  } kTriggers[] = {{"connect", SimTrigger::Connect}, {"open", SimTrigger::Open},
                   {"close", SimTrigger::Close},     {"req", SimTrigger::Req},
                   {"param", SimTrigger::Param},     {"ioc", SimTrigger::Ioc},
                   {"data", SimTrigger::Data},       {"vehicle-id", SimTrigger::VehicleId},
                   {"any", SimTrigger::Any}};
  // Names must match exactly, case included.
  for (const auto& k : kTriggers)
    if (w == k.name) {
      t = k.trigger;
      return true;
    }
  return false;
}

bool parseAction(const std::string& w, SimAction& a, bool& needsValue, bool& needsData) {
  static const struct {
    const char* name;
    SimAction action;
    bool value;
    bool data;
  } kActions[] = {{"error", SimAction::Error, true, false},
                  {"ack", SimAction::Ack, true, false},
                  {"link-event", SimAction::LinkEvent, true, false},
                  {"respond", SimAction::Respond, false, true},
                  {"delay", SimAction::Delay, true, false},
                  {"silence", SimAction::Silence, false, false},
                  {"mute", SimAction::Mute, false, false},
                  {"close", SimAction::Close, false, false},
                  {"close-after", SimAction::CloseAfter, false, false},
                  {"flood", SimAction::Flood, true, false},
                  {"reset", SimAction::Reset, false, false},
                  {"malformed", SimAction::Malformed, false, false},
                  {"oversize", SimAction::Oversize, false, false}};
  // value marks actions that take one number, and data marks respond, which takes hex bytes. Every
  // other action takes no arguments.
  for (const auto& k : kActions)
    if (w == k.name) {
      a = k.action;
      needsValue = k.value;
      needsData = k.data;
      return true;
    }
  return false;
}

std::string joinFrom(const std::vector<std::string>& w, std::size_t from, std::size_t to) {
  std::string s;
  // Each word is followed by a space, so the result is empty only for an empty range.
  // parseHexBytes treats those spaces as separators.
  for (std::size_t i = from; i < to && i < w.size(); ++i) s += w[i] + " ";
  return s;
}

bool parseFaultRule(const std::vector<std::string>& w, SimFaultRule& rule, std::string& error) {
  // on <trigger> [args] do <action> [args] [times N] [after N]
  std::size_t doPos = 0;
  // Only the first "do" counts; any later "do" is handed to the action as an argument.
  for (std::size_t i = 1; i < w.size(); ++i)
    if (w[i] == "do") {
      doPos = i;
      break;
    }
  // doPos 0 means there is no "do" at all. doPos 1 means "do" follows "on" directly, with no
  // trigger.
  if (doPos < 2) {
    error = "expected: on <trigger> [args] do <action>";
    return false;
  }
  if (!parseTrigger(w[1], rule.trigger)) {
    error = "unknown trigger '" + w[1] + "'";
    return false;
  }
  const std::string triggerArgs = joinFrom(w, 2, doPos);
  if (rule.trigger == SimTrigger::Req) {
    // A rule without a prefix matches every request.
    if (!triggerArgs.empty() && !parseHexBytes(triggerArgs, rule.prefix)) {
      error = "bad request prefix";
      return false;
    }
  } else if (rule.trigger == SimTrigger::Param || rule.trigger == SimTrigger::Ioc) {
    std::uint32_t v = 0;
    // Example: "on ioc 132 do error 5" has doPos 3, so w[2] "132" is the single selector. Two
    // selector words give doPos 4, which fails.
    if (doPos > 2) {
      if (doPos != 3 || !parseNumber(w[2], v) || v > 255) {
        error = "bad selector";
        return false;
      }
      rule.selector = static_cast<int>(v);
    }
  } else if (doPos != 2) {
    error = "trigger '" + w[1] + "' takes no arguments";
    return false;
  }
  if (doPos + 1 >= w.size()) {
    error = "missing action";
    return false;
  }
  bool needsValue = false;
  bool needsData = false;
  if (!parseAction(w[doPos + 1], rule.action, needsValue, needsData)) {
    error = "unknown action '" + w[doPos + 1] + "'";
    return false;
  }
  std::size_t i = doPos + 2;
  // The action's own arguments end at "times" or "after".
  std::size_t argEnd = i;
  while (argEnd < w.size() && w[argEnd] != "times" && w[argEnd] != "after") ++argEnd;
  if (needsValue) {
    // Example: in "delay 250 times 2", argEnd stops at "times", so exactly one word ("250") lies
    // between i and argEnd.
    if (argEnd != i + 1 || !parseNumber(w[i], rule.value)) {
      error = "action '" + w[doPos + 1] + "' needs one number";
      return false;
    }
  } else if (needsData) {
    // All words up to times or after are joined into one hex string. An empty range gives empty
    // response data without an error.
    if (!parseHexBytes(joinFrom(w, i, argEnd), rule.data)) {
      error = "bad response bytes";
      return false;
    }
  } else if (argEnd != i) {
    error = "action '" + w[doPos + 1] + "' takes no arguments";
    return false;
  }
  // After the action's arguments, the words come in keyword/number pairs. A repeated keyword
  // overwrites the earlier count, and no count may exceed 1000000.
  for (i = argEnd; i < w.size(); i += 2) {
    std::uint32_t v = 0;
    // A keyword with no number after it fails the line.
    if (i + 1 >= w.size() || !parseNumber(w[i + 1], v) || v > 1000000) {
      error = "'" + w[i] + "' needs a count";
      return false;
    }
    if (w[i] == "times")
      rule.times = static_cast<int>(v);
    else
      rule.after = static_cast<int>(v);
  }
  return true;
}

bool triggerMatches(const SimFaultRule& r, const SimEvent& e) {
  // any matches every event except a connection's arrival.
  if (r.trigger == SimTrigger::Any) return e.trigger != SimTrigger::Connect;
  if (r.trigger != e.trigger) return false;
  // A rule selector of -1 matches any selector; otherwise it must equal the event's selector.
  if (r.selector >= 0 && r.selector != e.selector) return false;
  if (r.trigger == SimTrigger::Req && !r.prefix.empty()) {
    // A request shorter than the prefix cannot match.
    if (e.reqData == nullptr || e.reqData->size() < r.prefix.size()) return false;
    for (std::size_t i = 0; i < r.prefix.size(); ++i)
      if ((*e.reqData)[i] != r.prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool parseHexBytes(const std::string& text, Bytes& out) {
  out.clear();
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // "0x" or "0X" is dropped as a pair, so "0x22" adds only "22" to the digits.
    if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      ++i;
      continue;
    }
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
      continue;
    }
    if (c == ' ' || c == ',' || c == '\t') {
      // An odd-length group is completed by inserting a 0 before its last digit. For example "ABC"
      // becomes "AB0C" (bytes AB 0C), and "5,22" becomes "0522" (bytes 05 22).
      if (digits.size() % 2 == 1) digits.insert(digits.size() - 1, "0");
      continue;
    }
    // Any other character, including letters beyond F, fails the text. out stays empty, because
    // bytes are only produced after the whole text has been checked.
    return false;
  }
  if (digits.size() % 2 == 1) digits.insert(digits.size() - 1, "0");
  // Empty text yields no bytes and still succeeds.
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return true;
}

CSimScenario::CSimScenario() = default;

bool CSimScenario::parseDoIpEntity(const std::vector<std::string>& w, std::string& error) {
  constexpr std::size_t kMaxEntities = 64;
  SimDoIpEntity e;
  std::uint32_t logical = 0;
  in_addr a{};
  Bytes eid, gid;
  if (w.size() < 4 || w.size() > 6 || ::inet_pton(AF_INET, w[1].c_str(), &a) != 1 || !parseNumber(w[2], logical) ||
      logical > 0xFFFF || w[3].size() != e.vin.size() ||
      (w.size() > 4 && (!parseHexBytes(w[4], eid) || eid.size() != 6)) ||
      (w.size() > 5 && (!parseHexBytes(w[5], gid) || gid.size() != 6))) {
    // Reached when there are fewer than 3 or more than 5 arguments, the address is not dotted
    // IPv4, the logical address exceeds 0xFFFF, the VIN is not exactly 17 characters, or the EID
    // or GID is not exactly 6 bytes.
    error = "expected: doip-entity <IPv4 address> <logical address> <17-character VIN> [EID [GID]]";
    return false;
  }
  // The entity limit is checked only after the line has parsed.
  if (m_settings.doipEntities.size() >= kMaxEntities) {
    error = "at most 64 DoIP entities";
    return false;
  }
  std::memcpy(e.address.data(), &a.s_addr, 4);
  e.logicalAddress = static_cast<std::uint16_t>(logical);
  std::copy(w[3].begin(), w[3].end(), e.vin.begin());
  // Without an EID, the first two EID bytes stay 0 and the last four are the IPv4 address.
  if (!eid.empty())
    std::copy(eid.begin(), eid.end(), e.eid.begin());
  else
    std::copy(e.address.begin(), e.address.end(), e.eid.begin() + 2);  // unique enough for a simulator
  if (!gid.empty()) std::copy(gid.begin(), gid.end(), e.gid.begin());
  m_settings.doipEntities.push_back(e);
  return true;
}

bool CSimScenario::applyLine(const std::string& rawLine, std::string& error) {
  // Everything from the first '#' on is dropped, even in the middle of a statement.
  std::string line = rawLine.substr(0, rawLine.find('#'));
  const auto w = words(line);
  if (w.empty()) return true;
  const std::string& key = w[0];
  std::uint32_t v = 0;
  // The lambda writes the failure reason itself, so callers can simply return its result.
  auto number = [&](std::size_t idx, std::uint32_t& dst) {
    if (idx >= w.size() || !parseNumber(w[idx], dst)) {
      error = "'" + key + "' needs a number";
      return false;
    }
    return true;
  };
  if (key == "firmware") {
    if (!number(1, m_settings.firmwareVersion)) return false;
    // The date is optional. A third word that is not a number fails the line, but the version has
    // already been stored.
    if (w.size() > 2 && !number(2, m_settings.firmwareDate)) return false;
    return true;
  }
  if (key == "serial") return number(1, m_settings.serialNumber);
  if (key == "vbatt") return number(1, m_settings.vbattMv);
  if (key == "cable") return number(1, m_settings.cableId);
  if (key == "settings-result") return number(1, m_settings.settingsResult);
  if (key == "echo") {
    if (!number(1, v)) return false;
    m_settings.echoIntervalMs = v;
    return true;
  }
  if (key == "respond") {
    const auto colon = line.find(':');
    // Both byte lists are cut from the raw line, not from the words. The prefix is the text
    // between the first "respond" and the first ':', and the response is everything after that
    // colon. An empty prefix is refused, so every rule compares at least one byte.
    const auto start = line.find("respond") + 7;
    SimResponseRule rule;
    if (colon == std::string::npos || !parseHexBytes(line.substr(start, colon - start), rule.requestPrefix) ||
        !parseHexBytes(line.substr(colon + 1), rule.response) || rule.requestPrefix.empty()) {
      error = "expected: respond <request prefix> : <response bytes>";
      return false;
    }
    m_responses.push_back(std::move(rule));
    return true;
  }
  // Only the exact form "doip-entities clear" is accepted; any other doip-entities line falls
  // through to the unknown-statement error.
  if (key == "doip-entities" && w.size() == 2 && w[1] == "clear") {
    m_settings.doipEntities.clear();
    return true;
  }
  if (key == "doip-entity") return parseDoIpEntity(w, error);
  if (key == "doip-announce") return number(1, m_settings.announceIntervalMs);
  if (key == "on") {
    SimFaultRule rule;
    if (!parseFaultRule(w, rule, error)) return false;
    m_faults.push_back(std::move(rule));
    return true;
  }
  // clear drops only response and fault rules; settings and DoIP entities stay.
  if (key == "clear") {
    clearRules();
    return true;
  }
  error = "unknown statement '" + key + "'";
  return false;
}

bool CSimScenario::applyText(const std::string& text, std::string& error) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // Strips the CR of CRLF line endings before parsing.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string why;
    if (!applyLine(line, why)) {
      error = "line " + std::to_string(n) + ": " + why;
      return false;
    }
  }
  return true;
}

bool CSimScenario::loadFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // The whole file is read before its size is checked against 1048576 bytes.
  if (text.str().size() > 1024 * 1024) {
    error = path + " is larger than 1 MB";
    return false;
  }
  return applyText(text.str(), error);
}

void CSimScenario::clearRules() {
  m_responses.clear();
  m_faults.clear();
}

Bytes CSimScenario::responseFor(const Bytes& request) const {
  const SimResponseRule* best = nullptr;
  for (const auto& r : m_responses) {
    // A prefix longer than the request cannot match.
    if (r.requestPrefix.size() > request.size()) continue;
    if (!std::equal(r.requestPrefix.begin(), r.requestPrefix.end(), request.begin())) continue;
    // The strict comparison keeps the earliest rule among equally long matching prefixes.
    if (best == nullptr || r.requestPrefix.size() > best->requestPrefix.size()) best = &r;
  }
  return best ? best->response : builtInResponse(request);
}

Bytes CSimScenario::builtInResponse(const Bytes& request) {
  if (request.empty()) return {};
  const std::uint8_t sid = request[0];
  switch (sid) {
    case 0x22: {
      // A valid request is the SID plus whole 2-byte identifiers, so sizes 3, 5, 7 and so on.
      // Anything else gets 7F 22 13.
      if (request.size() < 3 || (request.size() - 1) % 2 != 0) return {0x7F, 0x22, 0x13};
      Bytes r = {0x62};
      for (std::size_t i = 1; i + 1 < request.size(); i += 2) {
        r.push_back(request[i]);
        r.push_back(request[i + 1]);
        // Example: 22 F1 90 01 00 gives 62 F1 90, then the 17 VIN bytes, then 01 00 00 01.
        if (request[i] == 0xF1 && request[i + 1] == 0x90) {
          const char vin[] = "WKR7DVCISIM000001";
          r.insert(r.end(), vin, vin + 17);
        } else {
          r.push_back(0x00);
          r.push_back(0x01);
        }
      }
      return r;
    }
    case 0x10:
      if (request.size() != 2) return {0x7F, 0x10, 0x13};
      // 0x0032 is 50 ms. 0x01F4 is 500 steps of 10 ms, which is 5000 ms.
      return {0x50, request[1], 0x00, 0x32, 0x01, 0xF4};  // P2 50 ms, P2* 5000 ms
    case 0x3E:
      if (request.size() != 2) return {0x7F, 0x3E, 0x13};
      if (request[1] & 0x80) return {};  // suppressPosRspMsgIndicationBit
      return {0x7E, request[1]};
    default:
      return {0x7F, sid, 0x11};
  }
}

std::vector<SimFaultRule> CSimScenario::match(const SimEvent& event) {
  std::vector<SimFaultRule> fired;
  for (auto& r : m_faults) {
    // times 0 marks a used-up rule. An event that does not match changes no counter.
    if (r.times == 0 || !triggerMatches(r, event)) continue;
    // A skipped match counts against after only, never against times.
    if (r.after > 0) {
      --r.after;
      continue;
    }
    if (r.times > 0) --r.times;
    // Copies are returned, so the caller sees the counters as they stand after this event.
    fired.push_back(r);
  }
  return fired;
}

}  // namespace kr7::vcisim
