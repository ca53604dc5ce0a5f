/*
 * Runs the pductl commands on a PduSession: listing and watching modules, reading module version
 * data, sending raw or UDS requests (VIN, DTCs, session control, ECU reset), and DoIP discovery
 * and entity status. All diagnostic commands go through runJob. There, targetModule chooses the
 * module (identifying DoIP vehicles first when an address is given), a Link sends each request,
 * and each exchange is printed and appended to the report's JSON document. The worst outcome of
 * the run becomes the exit code. The module watch shares g_watch between the event callback and
 * its polling loop. Bad arguments throw Failure with kExitBadInput.
 */
#include "tools/pductl/Commands.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace kr7::pductl {

namespace {

using Clock = std::chrono::steady_clock;

// Timeout sent with the logical address in each entity IOCTL made by runDoipStatus.
constexpr UNUM32 kDoipCtrlTimeoutMs = 2000;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// printf-style formatting into a 512-byte buffer, so longer results are cut to 511 characters. The
// attribute lets the compiler check the arguments against the format.
std::string format(const char* fmt, ...) {
  char b[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  return b;
}

int exitCodeOf(Outcome o) {
  switch (o) {
    case Outcome::Ok:
      return kExitOk;
    case Outcome::Negative:
      return kExitNegative;
    case Outcome::Timeout:
      return kExitTimeout;
    case Outcome::Error:
      return kExitError;
    case Outcome::Interrupted:
      return kExitInterrupted;
  }
  // Values outside the enumeration map to the error exit code.
  return kExitError;
}

// Worse outcomes win: interrupted, error, timeout, negative, ok.
int severity(Outcome o) {
  switch (o) {
    case Outcome::Ok:
      return 0;
    case Outcome::Negative:
      return 1;
    case Outcome::Timeout:
      return 2;
    case Outcome::Error:
      return 3;
    case Outcome::Interrupted:
      return 4;
  }
  // An unknown outcome ranks like Error.
  return 3;
}

// The module line of a diagnostic job, for people and scripts.
void reportModule(PduSession& s, const ModuleInfo& m, const std::string& protocol) {
  // A DoIP module is named by its "Type" field and located by IP plus logical address. Any other
  // module uses its display name and IP alone.
  const std::string name = m.isDoip() ? m.field("Type") : m.displayName();
  std::string where = m.field("IP");
  if (m.isDoip()) where += " LA " + m.field("LA");
  s.report().line(format("module 0x%08X %s at %s, protocol %s", m.hMod, name.c_str(), where.c_str(), protocol.c_str()));
  s.report().doc()["module"] = m.toJson();
  s.report().doc()["protocol"] = protocol;
}

// When a DoIP address is given, vehicles are identified first ("broadcast" is passed as an empty
// address). Then the tester and ECU addresses, each 0..0xFFFF, are written into t.link. An empty
// ECU option leaves t.link.ecuAddress as it was. runJob builds its Link from t.link, so this must
// run before the Link exists.
ModuleInfo targetModule(PduSession& s, TargetOptions& t) {
  const bool doip = !t.doipAddress.empty();
  if (doip) {
    s.identifyVehicles(t.doipAddress == "broadcast" ? std::string() : t.doipAddress, t.waitMs);
    const auto tester = parseNumber(t.tester, 0, 0xFFFF);
    if (!tester) throw Failure(kExitBadInput, "tester address '" + t.tester + "' is not 0..0xFFFF");
    t.link.testerAddress = static_cast<UNUM32>(*tester);
    if (!t.ecu.empty()) {
      const auto ecu = parseNumber(t.ecu, 0, 0xFFFF);
      if (!ecu) throw Failure(kExitBadInput, "ECU address '" + t.ecu + "' is not 0..0xFFFF");
      t.link.ecuAddress = static_cast<UNUM32>(*ecu);
    }
  }
  return s.selectModule(t.module, doip);
}

Json answerJson(const Answer& a) {
  Json j;
  j["data"] = toHex(a.data);
  // Keeps one decimal by truncation, not rounding: 12.37 ms becomes 123, then 12.3.
  j["elapsedMs"] = static_cast<double>(static_cast<long>(a.elapsedMs * 10)) / 10;
  j["timestamp"] = a.timestamp;
  // A reply of 0x7F with at least 3 bytes is a negative response: byte 1 is the rejected service
  // and byte 2 is the code.
  if (a.data.size() >= 3 && a.data[0] == 0x7F) {
    j["negativeResponse"] = {
        {"service", udsServiceName(a.data[1])}, {"code", a.data[2]}, {"name", negativeResponseName(a.data[2])}};
  }
  return j;
}

// Prints one exchange as it happened and adds it to the document.
void reportExchange(PduSession& s, const Exchange& ex, unsigned timeoutMs) {
  Report& r = s.report();
  // An empty request has no service byte, so no service name is printed.
  const std::string service = ex.request.empty() ? "" : udsServiceName(ex.request[0]);
  r.line("-> " + toHex(ex.request) + (service.empty() ? "" : "   (" + service + ")"));
  Json j;
  j["request"] = toHex(ex.request);
  j["service"] = service;
  j["answers"] = Json::array();
  for (const Answer& a : ex.answers) {
    r.line(format("<- %s   (%.1f ms)", toHex(a.data).c_str(), a.elapsedMs));
    if (a.data.size() >= 3 && a.data[0] == 0x7F)
      r.line(format("   negative response 0x%02X %s to %s", a.data[2], negativeResponseName(a.data[2]),
                    udsServiceName(a.data[1])));
    j["answers"].push_back(answerJson(a));
  }
  j["errors"] = Json::array();
  for (const auto& [code, extra] : ex.errors) {
    r.line(format("!! %s (0x%X), extra information %u", pduEventErrorName(code), code, extra));
    j["errors"].push_back({{"code", pduEventErrorName(code)}, {"value", code}, {"extra", extra}});
  }
  // A timeout already explained by event errors gets no extra line.
  if (ex.outcome == Outcome::Timeout && ex.errors.empty()) r.line(format("!! no answer within %u ms", timeoutMs));
  if (ex.outcome == Outcome::Interrupted) r.line("!! interrupted: the request was cancelled");
  j["outcome"] = outcomeName(ex.outcome);
  // Appends to the "exchanges" array that runJob resets before the first request.
  r.doc()["exchanges"].push_back(j);
}

// Runs the requests on one link; stops after an interruption. The result
// of the last exchange is given to `decode` when it is positive.
template <class Decode>
int runJob(PduSession& s, TargetOptions& t, const std::vector<Bytes>& requests, Decode decode) {
  const ModuleInfo m = targetModule(s, t);
  Link link(s, m, t.link);
  reportModule(s, m, link.protocol());
  s.report().doc()["exchanges"] = Json::array();
  // Every request is sent even after negative or timed-out answers; only an interruption stops the
  // rest. worst keeps the highest severity, so Ok, Negative, Timeout ends as Timeout and
  // kExitTimeout.
  Outcome worst = Outcome::Ok;
  for (const Bytes& request : requests) {
    const Exchange ex = link.sendRecv(request);
    reportExchange(s, ex, t.link.timeoutMs);
    if (severity(ex.outcome) > severity(worst)) worst = ex.outcome;
    // back() requires an Ok exchange to hold at least one answer. decode only ever sees the last
    // one.
    if (ex.outcome == Outcome::Ok) decode(ex.answers.back().data);
    if (ex.outcome == Outcome::Interrupted) break;
  }
  return exitCodeOf(worst);
}

// parseNumber enforces min..max, so with max at most 0xFF the cast to a byte keeps every bit. A
// value out of range throws Failure naming the argument and its range.
std::uint8_t byteArgument(const std::string& text, const char* what, std::int64_t min, std::int64_t max) {
  const auto v = parseNumber(text, min, max);
  if (!v)
    throw Failure(kExitBadInput, format("%s '%s' is not %lld..%lld", what, text.c_str(), static_cast<long long>(min),
                                        static_cast<long long>(max)));
  return static_cast<std::uint8_t>(*v);
}

// A DTC of three bytes in SAE J2012 form: P0123-45.
std::string dtcText(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  // The top two bits of the first byte choose the letter. The next two bits give the first digit.
  // The low nibble of a and both nibbles of b give three hex digits, and c follows the dash. So
  // 0xC1 0x00 0x10 gives U0100-10.
  static const char kSystems[] = {'P', 'C', 'B', 'U'};
  return format("%c%X%X%X%X-%02X", kSystems[a >> 6], (a >> 4) & 0x3, a & 0xF, b >> 4, b & 0xF, c);
}

void printModuleTable(Report& r, const std::vector<ModuleInfo>& list) {
  // The column header is printed only when there are modules.
  if (list.empty())
    r.line("no modules");
  else
    r.line(format("%-10s  %4s  %-20s  %-16s  %-10s  %s", "hMod", "type", "status", "name", "serial", "address"));
  for (const ModuleInfo& m : list) {
    // DoIP names drop the "MVCI_ISO_13400_" prefix; sizeof counts the terminating NUL, hence the
    // -1.
    const std::string name = m.isDoip() ? m.field("Type").substr(sizeof("MVCI_ISO_13400_") - 1) : m.displayName();
    r.line(format("0x%08X  %4u  %-20s  %-16s  %-10s  %s", m.hMod, m.typeId, pduStatusName(m.status), name.c_str(),
                  m.field("SerialNumber").c_str(), m.field("IP").c_str()));
    r.line("    " + m.vendorName);
    r.line("    " + m.additionalInfo);
  }
}

Json moduleListJson(const std::vector<ModuleInfo>& list) {
  Json a = Json::array();
  for (const ModuleInfo& m : list) a.push_back(m.toJson());
  return a;
}

// System-level events for --watch: the callback only wakes the loop.
struct WatchSignal {
  std::mutex mutex;
  std::condition_variable cv;
  // Set by the callback and cleared by runModules, both under the mutex. This way a notification
  // that arrives while the loop is not waiting still counts.
  bool signalled = false;
};
WatchSignal g_watch;

// Only raises the flag and wakes the waiter. The event items themselves are read later by
// moduleListChanged in the watch loop.
void onSystemEvent(T_PDU_EVT, UNUM32, UNUM32, void*, void*) {
  {
    std::lock_guard lock(g_watch.mutex);
    g_watch.signalled = true;
  }
  g_watch.cv.notify_all();
}

// Drains every queued system-level event item and releases each one. It keeps going after a
// module-list-change info item, so the queue ends empty. It stops on an error or when no item is
// left.
bool moduleListChanged(PduSession& s) {
  bool changed = false;
  for (;;) {
    PDU_EVENT_ITEM* item = nullptr;
    if (s.api().getEventItem(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &item) != PDU_STATUS_NOERROR || item == nullptr) break;
    if (item->ItemType == PDU_IT_INFO &&
        static_cast<const PDU_INFO_DATA*>(item->pData)->InfoCode == PDU_INFO_MODULE_LIST_CHG)
      changed = true;
    s.api().release(item);
  }
  return changed;
}

}  // namespace

// Each single-byte word joins the current request, which "/" or a multi-byte word ends. A word
// that parses to several bytes is a request of its own. For example, "22 F1 90 / 10 01" gives [22
// F1 90] and [10 01]. Repeated slashes add nothing. Each word is checked alone first, so an error
// names the bad word.
std::vector<Bytes> splitRequests(const std::vector<std::string>& words) {
  std::vector<Bytes> out;
  std::vector<std::string> group;
  auto flush = [&] {
    if (group.empty()) return;
    std::string bad;
    const auto bytes = parseHexWords(group, &bad);
    if (!bytes) throw Failure(kExitBadInput, "bad hex '" + bad + "'");
    out.push_back(*bytes);
    group.clear();
  };
  for (const std::string& w : words) {
    if (w == "/") {
      flush();
      continue;
    }
    std::string bad;
    const auto bytes = parseHexWords({w}, &bad);
    if (!bytes) throw Failure(kExitBadInput, "bad hex '" + w + "'");
    if (bytes->size() == 1) {
      group.push_back(w);
    } else {
      flush();
      group.push_back(w);
      flush();
    }
  }
  flush();
  if (out.empty()) throw Failure(kExitBadInput, "no request bytes");
  return out;
}

// Connects each module for its version data (serial number, firmware) and
// disconnects it again.
int showVersions(PduSession& s, const std::vector<ModuleInfo>& list, Json& modules) {
  // modules comes from moduleListJson(list), so modules[i] is the entry of list[i]. The loop stops
  // early on an interruption.
  int rc = kExitOk;
  for (std::size_t i = 0; i < list.size() && !interrupted(); ++i) {
    const ModuleInfo& m = list[i];
    T_PDU_ERROR e;
    {
      Progress progress("connecting " + m.displayName());
      e = s.api().moduleConnect(m.hMod);
    }
    PDU_VERSION_DATA v{};
    // getVersion runs only after a successful connect; otherwise v stays zeroed and the serial
    // stays empty.
    if (e == PDU_STATUS_NOERROR) e = s.api().getVersion(m.hMod, &v);
    // A connected module may know more about itself (its serial number).
    std::string serial = v.HwSerialNumber != 0 ? std::to_string(v.HwSerialNumber) : std::string();
    // When getVersion gave no serial, the module's entry in a freshly read list may now carry a
    // "SerialNumber" field.
    for (const ModuleInfo& now : s.modules()) {
      if (now.hMod == m.hMod && serial.empty()) serial = now.field("SerialNumber");
    }
    (void)s.api().moduleDisconnect(m.hMod);
    // The module is disconnected whether or not the connect succeeded. A failure marks the exit
    // code as an error but the remaining modules are still queried.
    if (e != PDU_STATUS_NOERROR) {
      s.report().line(format("0x%08X  version data: %s", m.hMod, pduErrorName(e)));
      modules[i]["versionError"] = pduErrorName(e);
      rc = kExitError;
      continue;
    }
    // The name fields are fixed arrays that may fill up without a NUL, so strnlen bounds each
    // string.
    const std::string hw(v.HwName, strnlen(v.HwName, sizeof v.HwName));
    const std::string fw(v.FwName, strnlen(v.FwName, sizeof v.FwName));
    const std::string vendor(v.VendorName, strnlen(v.VendorName, sizeof v.VendorName));
    s.report().line(format("0x%08X  serial %s, %s, hardware 0x%08X, %s 0x%08X of 0x%08X, %s", m.hMod,
                           serial.empty() ? "unknown" : serial.c_str(), hw.c_str(), v.HwVersion, fw.c_str(),
                           v.FwVersion, v.FwDate, vendor.c_str()));
    modules[i]["serial"] = serial;
    modules[i]["version"] = {
        {"serialNumber", v.HwSerialNumber}, {"hwName", hw},       {"hwVersion", v.HwVersion}, {"fwName", fw},
        {"fwVersion", v.FwVersion},         {"fwDate", v.FwDate}, {"vendorName", vendor}};
  }
  return rc;
}

// Without watch, the table, and optionally the version data, are produced once. With watch, a
// system event callback is registered and each round waits up to 100 ms for its signal. Events are
// still drained each round even without a signal. watchSeconds 0 means until interrupted. The
// callback is removed with nullptr at the end.
int runModules(PduSession& s, bool watch, unsigned watchSeconds, bool versions) {
  Report& r = s.report();
  std::vector<ModuleInfo> list = s.modules();
  if (!watch) {
    printModuleTable(r, list);
    Json modules = moduleListJson(list);
    const int rc = versions ? showVersions(s, list, modules) : kExitOk;
    r.doc()["modules"] = modules;
    return rc;
  }
  const T_PDU_ERROR reg = s.api().registerEventCallback(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &onSystemEvent);
  if (reg != PDU_STATUS_NOERROR)
    throw Failure(kExitError, format("PDURegisterEventCallback failed: %s", pduErrorName(reg)));
  printModuleTable(r, list);
  if (r.json()) r.emitLine({{"event", "modules"}, {"modules", moduleListJson(list)}});
  const auto end = Clock::now() + std::chrono::seconds(watchSeconds);
  while (!interrupted() && (watchSeconds == 0 || Clock::now() < end)) {
    {
      std::unique_lock lock(g_watch.mutex);
      g_watch.cv.wait_for(lock, std::chrono::milliseconds(100), [] { return g_watch.signalled; });
      // Cleared after every wait, signalled or not, so the next round waits for a new event.
      g_watch.signalled = false;
    }
    if (!moduleListChanged(s)) continue;
    list = s.modules();
    r.line("module list changed:");
    printModuleTable(r, list);
    if (r.json()) r.emitLine({{"event", "moduleListChanged"}, {"modules", moduleListJson(list)}});
  }
  (void)s.api().registerEventCallback(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, nullptr);
  return kExitOk;
}

int runSend(PduSession& s, TargetOptions t, const std::vector<std::string>& hexWords) {
  const std::vector<Bytes> requests = splitRequests(hexWords);
  return runJob(s, t, requests, [](const Bytes&) {});
}

int runVin(PduSession& s, TargetOptions t) {
  // UDS ReadDataByIdentifier of F190. A positive reply is 0x62 followed by the two identifier
  // bytes, so the VIN text starts at offset 3.
  return runJob(s, t, {{0x22, 0xF1, 0x90}}, [&](const Bytes& a) {
    if (a.size() < 3 || a[0] != 0x62) return;
    const std::string vin = printable(a.data() + 3, a.size() - 3);
    s.report().line("VIN " + vin);
    s.report().doc()["vin"] = vin;
  });
}

int runDtc(PduSession& s, TargetOptions t, const std::string& mask) {
  const std::uint8_t m = byteArgument(mask, "status mask", 0, 0xFF);
  // Request 19 02 with the status mask. The reply 0x59 0x02 carries the availability mask, then
  // 4-byte records of three DTC bytes and a status byte. An 11-byte reply holds (11 - 3) / 4 = 2
  // records, and a partial record at the end is ignored.
  return runJob(s, t, {{0x19, 0x02, m}}, [&](const Bytes& a) {
    if (a.size() < 3 || a[0] != 0x59) return;
    Report& r = s.report();
    r.line(format("status availability mask 0x%02X", a[2]));
    r.doc()["statusAvailabilityMask"] = a[2];
    Json list = Json::array();
    const std::size_t count = (a.size() - 3) / 4;
    if (count == 0) r.line("no DTCs match the status mask");
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* d = a.data() + 3 + 4 * i;
      const std::vector<std::string> bits = dtcStatusNames(d[3]);
      std::string names;
      for (const std::string& b : bits) names += (names.empty() ? "" : ", ") + b;
      r.line(format("DTC %s (0x%02X%02X%02X) status 0x%02X: %s", dtcText(d[0], d[1], d[2]).c_str(), d[0], d[1], d[2],
                    d[3], names.c_str()));
      list.push_back({{"dtc", format("0x%02X%02X%02X", d[0], d[1], d[2])},
                      {"code", dtcText(d[0], d[1], d[2])},
                      {"status", d[3]},
                      {"statusBits", bits}});
    }
    r.doc()["dtcs"] = list;
  });
}

int runSession(PduSession& s, TargetOptions t, const std::string& session) {
  // The range 1..0x7F keeps bit 7 of the sub-function clear.
  const std::uint8_t n = byteArgument(session, "session", 1, 0x7F);
  return runJob(s, t, {{0x10, n}}, [&](const Bytes& a) {
    if (a.size() < 2 || a[0] != 0x50) return;
    Report& r = s.report();
    const std::string name = diagnosticSessionName(a[1]);
    r.doc()["session"] = a[1];
    r.doc()["sessionName"] = name;
    std::string line = format("session 0x%02X %s active", a[1], name.c_str());
    if (a.size() >= 6) {
      // P2 is big-endian in milliseconds, while P2* comes in units of 10 ms. Bytes 00 32 01 F4
      // give P2 50 ms and P2* 500 × 10 = 5000 ms.
      const unsigned p2 = (a[2] << 8) | a[3];
      const unsigned p2star = ((a[4] << 8) | a[5]) * 10u;
      line += format(", P2 %u ms, P2* %u ms", p2, p2star);
      r.doc()["p2Ms"] = p2;
      r.doc()["p2StarMs"] = p2star;
    }
    r.line(line);
  });
}

int runReset(PduSession& s, TargetOptions t, const std::string& type) {
  const std::uint8_t n = byteArgument(type, "reset type", 1, 0x7F);
  // UDS ECUReset: a positive reply is 0x51 plus the reset type. An optional third byte gives the
  // power down time in seconds.
  return runJob(s, t, {{0x11, n}}, [&](const Bytes& a) {
    if (a.size() < 2 || a[0] != 0x51) return;
    Report& r = s.report();
    r.line(format("ECU reset 0x%02X %s accepted", a[1], resetTypeName(a[1])));
    r.doc()["resetType"] = a[1];
    r.doc()["resetTypeName"] = resetTypeName(a[1]);
    if (a.size() >= 3) {
      r.line(format("power down time %u s", a[2]));
      r.doc()["powerDownTime"] = a[2];
    }
  });
}

int runDoipDiscover(PduSession& s, const std::string& address, unsigned waitMs) {
  s.identifyVehicles(address, waitMs);
  Report& r = s.report();
  Json list = Json::array();
  // Only DoIP entity modules that are in the module list after identification are reported. If
  // none is found, the command exits with kExitTimeout.
  for (const ModuleInfo& m : s.modules()) {
    if (!m.isDoipEntity()) continue;
    r.line(format("entity %s  LA %s  VIN %s  EID %s  GID %s", m.field("IP").c_str(), m.field("LA").c_str(),
                  m.field("VIN").c_str(), m.field("EID").c_str(), m.field("GroupID").c_str()));
    Json j = m.toJson();
    j["ip"] = m.field("IP");
    j["logicalAddress"] = m.field("LA");
    j["vin"] = m.field("VIN");
    j["eid"] = m.field("EID");
    j["gid"] = m.field("GroupID");
    list.push_back(j);
  }
  r.doc()["entities"] = list;
  if (list.empty()) {
    r.line(format("no DoIP entity answered within %u ms", waitMs));
    return kExitTimeout;
  }
  return kExitOk;
}

int runDoipStatus(PduSession& s, const std::string& address, const std::string& logicalAddress, unsigned waitMs) {
  std::optional<std::int64_t> la;
  // The filter address is checked before identifyVehicles, so bad input fails before any traffic
  // is sent.
  if (!logicalAddress.empty()) {
    la = parseNumber(logicalAddress, 0, 0xFFFF);
    if (!la) throw Failure(kExitBadInput, "logical address '" + logicalAddress + "' is not 0..0xFFFF");
  }
  s.identifyVehicles(address, waitMs);
  Report& r = s.report();
  Json list = Json::array();
  int rc = kExitOk;
  for (const ModuleInfo& m : s.modules()) {
    // Entities whose "LA" field is not a number in 0..0xFFFF are skipped, as are those that don't
    // match the filter.
    const auto entityLa = parseNumber(m.field("LA"), 0, 0xFFFF);
    if (!m.isDoipEntity() || !entityLa || (la && *la != *entityLa)) continue;
    PDU_IO_ENTITY_ADDRESS_DATA addr{static_cast<UNUM32>(*entityLa), kDoipCtrlTimeoutMs};
    PDU_DATA_ITEM in{PDU_IT_IO_ENTITY_ADDRESS, &addr};
    Json j;
    j["ip"] = m.field("IP");
    j["logicalAddress"] = m.field("LA");
    PDU_DATA_ITEM* out = nullptr;
    T_PDU_ERROR e;
    {
      Progress progress("entity status");
      e = s.api().ioCtl(m.hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_GET_ENTITY_STATUS, &in, &out);
    }
    std::string line = "entity " + m.field("IP") + " LA " + m.field("LA");
    if (e == PDU_STATUS_NOERROR && out != nullptr && out->ItemType == PDU_IT_IO_ENTITY_STATUS) {
      const auto* st = static_cast<const PDU_IO_ENTITY_STATUS_DATA*>(out->pData);
      line += format(": %s, TCP sockets %u of %u, max data size %u", st->EntityType == 0 ? "gateway" : "node",
                     st->TcpClients, st->TcpClientsMax, st->MaxDataSize);
      j["nodeType"] = st->EntityType == 0 ? "gateway" : "node";
      j["tcpSocketsOpen"] = st->TcpClients;
      j["tcpSocketsMax"] = st->TcpClientsMax;
      j["maxDataSize"] = st->MaxDataSize;
    } else {
      line += format(": entity status failed: %s", pduErrorName(e));
      j["entityStatusError"] = pduErrorName(e);
      rc = kExitError;
    }
    // out is released before it is reused for the power mode IOCTL. Each IOCTL failure marks an
    // error, and the remaining entities are still queried.
    s.api().release(out);
    out = nullptr;
    {
      Progress progress("power mode");
      e = s.api().ioCtl(m.hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_GET_DIAGNOSTIC_POWER_MODE, &in, &out);
    }
    if (e == PDU_STATUS_NOERROR && out != nullptr && out->ItemType == PDU_IT_IO_UNUM32) {
      const UNUM32 mode = *static_cast<const UNUM32*>(out->pData);
      const char* names[] = {"not ready", "ready", "not supported"};
      // Modes 0..2 have names, and any higher value is reported as reserved.
      const char* name = mode < 3 ? names[mode] : "reserved";
      line += format("; diagnostic power mode %u (%s)", mode, name);
      j["powerMode"] = mode;
      j["powerModeName"] = name;
    } else {
      line += format("; power mode failed: %s", pduErrorName(e));
      j["powerModeError"] = pduErrorName(e);
      rc = kExitError;
    }
    s.api().release(out);
    r.line(line);
    list.push_back(j);
  }
  r.doc()["entities"] = list;
  // Finding no matching entity is reported as bad input, with a message that depends on whether a
  // logical address was given.
  if (list.empty())
    throw Failure(kExitBadInput, la ? "no module: no DoIP entity with logical address " + logicalAddress
                                    : "no module: no DoIP entity answered the vehicle identification");
  return rc;
}

}  // namespace kr7::pductl
