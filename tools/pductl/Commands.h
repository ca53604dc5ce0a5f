// The sub-commands of pductl. Each runs on a constructed D-PDU API and fills
// the report; a Failure ends it with its exit code.
#pragma once

#include <string>
#include <vector>

#include "tools/pductl/PduSession.h"

namespace kr7::pductl {

// Where a diagnostic job goes: a VCI module, or a DoIP entity found by a
// vehicle identification first.
struct TargetOptions {
  std::string module;
  std::string doipAddress;  // non-empty: DoIP, identification directed here ("broadcast" for all)
  std::string ecu;          // DoIP target ECU logical address
  std::string tester = "0x0E00";
  unsigned waitMs = 1000;  // vehicle identification time
  LinkOptions link;
};

// versions: connect each module for its version data (serial, firmware).
int runModules(PduSession& s, bool watch, unsigned watchSeconds, bool versions);
int runSend(PduSession& s, TargetOptions t, const std::vector<std::string>& hexWords);
int runVin(PduSession& s, TargetOptions t);
int runDtc(PduSession& s, TargetOptions t, const std::string& mask);
int runSession(PduSession& s, TargetOptions t, const std::string& session);
int runReset(PduSession& s, TargetOptions t, const std::string& type);
int runDoipDiscover(PduSession& s, const std::string& address, unsigned waitMs);
int runDoipStatus(PduSession& s, const std::string& address, const std::string& logicalAddress, unsigned waitMs);

// Requests of the command line: one-byte words join their neighbours, a
// longer word is a request of its own, "/" separates requests.
std::vector<Bytes> splitRequests(const std::vector<std::string>& words);

}  // namespace kr7::pductl
