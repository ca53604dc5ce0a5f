// One PDUConstruct ... PDUDestruct cycle of the loaded library, the module
// table, and a link that is torn down in the reverse order it was built
// (cancel, disconnect, destroy, module disconnect), also after Ctrl-C.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/pductl/PduApi.h"
#include "tools/pductl/Report.h"
#include "tools/pductl/UdsText.h"

namespace kr7::pductl {

struct ModuleInfo {
  UNUM32 hMod = PDU_HANDLE_UNDEF;
  UNUM32 typeId = 0;
  T_PDU_STATUS status = 0;
  std::string vendorName;
  std::string additionalInfo;
  std::map<std::string, std::string> fields;  // key='value' of both texts

  bool isDoip() const;
  bool isDoipEntity() const;
  std::string field(const std::string& key) const;
  std::string displayName() const;  // the friendly name, else the module name
  Json toJson() const;
};

class PduSession {
 public:
  PduSession(PduApi& api, Report& report);  // PDUConstruct; throws Failure
  ~PduSession();                            // PDUDestruct
  PduSession(const PduSession&) = delete;
  PduSession& operator=(const PduSession&) = delete;

  PduApi& api() { return m_api; }
  Report& report() { return m_report; }
  std::vector<ModuleInfo> modules() const;
  // A DoIP vehicle identification, directed to address or broadcast when empty.
  void identifyVehicles(const std::string& address, unsigned waitMs);
  // The module the user named (handle, serial, address, name), else the
  // first of the wanted kind; throws Failure(kExitBadInput) when none fits.
  ModuleInfo selectModule(const std::string& wanted, bool wantDoip) const;
  UNUM32 objectId(T_PDU_OBJT type, const std::string& name) const;  // PDU_ID_UNDEF when unknown

 private:
  PduApi& m_api;
  Report& m_report;
};

struct LinkOptions {
  std::string protocol;                // empty: by module kind
  std::vector<std::string> comParams;  // NAME=VALUE
  std::optional<UNUM32> ecuAddress;    // DoIP target ECU
  UNUM32 testerAddress = 0x0E00;       // DoIP tester
  unsigned timeoutMs = 5000;
  bool verbose = false;
};

enum class Outcome { Ok, Negative, Timeout, Error, Interrupted };
const char* outcomeName(Outcome o);

struct Answer {
  Bytes data;
  double elapsedMs = 0;  // from the start call to the item, on this host
  UNUM32 timestamp = 0;  // the item's time stamp (µs)
};

struct Exchange {
  Bytes request;
  std::vector<Answer> answers;
  std::vector<std::pair<UNUM32, UNUM32>> errors;  // event error code, extra information
  Outcome outcome = Outcome::Ok;
};

class Link {
 public:
  Link(PduSession& session, const ModuleInfo& module, const LinkOptions& options);  // throws Failure
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::string& protocol() const { return m_protocol; }
  // One SENDRECV; waits at most the time-out; Ctrl-C cancels it.
  Exchange sendRecv(const Bytes& request);

 private:
  void tearDown() noexcept;
  static void onEvent(T_PDU_EVT type, UNUM32 hMod, UNUM32 hCll, void* cllTag, void* apiTag);
  // The bus, protocol and pins of the link; throws Failure for unknown names.
  PDU_RSC_DATA resourceData(const ModuleInfo& module);
  void create(const ModuleInfo& module);
  void setComParams(const ModuleInfo& module);
  void setComParam(const std::string& assignment);
  void setNumber(const std::string& name, UNUM32 value);
  void setDoipAddresses(const ModuleInfo& module);
  void connectLink();
  // Handles one event item of primitive hCoP; true when it ended the primitive.
  bool handleItem(PDU_EVENT_ITEM* item, UNUM32 hCoP, Exchange& ex, double elapsedMs);
  void waitForEvent(int ms);
  void showEvent(const PDU_EVENT_ITEM& item);

  PduSession& m_session;
  PduApi& m_api;
  LinkOptions m_options;
  std::string m_protocol;
  UNUM32 m_hMod = PDU_HANDLE_UNDEF;
  UNUM32 m_hCll = PDU_HANDLE_UNDEF;
  std::vector<PDU_PIN_DATA> m_pins;
  bool m_moduleConnected = false;
  bool m_linkConnected = false;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_signalled = false;
};

}  // namespace kr7::pductl
