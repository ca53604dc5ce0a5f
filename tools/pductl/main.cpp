// pductl: a command-line diagnostic client over the D-PDU API (ISO 22900-2),
// for people and scripts. It loads the library with dlopen as any diagnostic
// application does and uses only the public header; the library reads its
// INI beside itself as always.
//
// Exit codes: 0 done, 1 negative response, 2 bad input or no module,
// 3 no answer in time, 4 library or communication error, 130 Ctrl-C.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/pductl/Commands.h"
#include "tools/pductl/LibraryPath.h"

namespace {

using namespace kr7::pductl;

struct Globals {
  std::string library;
  bool json = false;
  bool verbose = false;
  bool noProgress = false;
};

void addGlobals(CLI::App& app, Globals& g) {
  app.add_option("--library", g.library,
                 "D-PDU API library to load (default: the one the root description file names, else the one "
                 "installed beside pductl)");
  app.add_flag("--json", g.json, "print one JSON document for scripts");
  app.add_flag("--verbose,-v", g.verbose, "show the event items");
  app.add_flag("--no-progress", g.noProgress, "no spinner while waiting");
}

void addTarget(CLI::App* cmd, TargetOptions& t) {
  cmd->add_option("--module,-m", t.module, "module: handle, serial number, IP address or name (default: the first)");
  cmd->add_option("--protocol,-p", t.link.protocol,
                  "protocol short name (default ISO_15765_3_on_ISO_15765_2, over DoIP ISO_14229_5_on_ISO_13400_2)");
  // One NAME=VALUE per --cp, so that the request bytes after it stay positional.
  cmd->add_option("--cp", t.link.comParams, "set a ComParam of the link: NAME=VALUE (hex bytes for byte fields)")
      ->allow_extra_args(false);
  cmd->add_option("--timeout,-t", t.link.timeoutMs, "longest wait for an answer in ms")
      ->check(CLI::Range(1u, 600000u))
      ->default_val(5000);
  cmd->add_option("--doip", t.doipAddress,
                  "go over DoIP: identify the entity at this address ('broadcast' for all) and use it");
  cmd->add_option("--ecu", t.ecu, "DoIP: logical address of the ECU (default: the entity's)");
  cmd->add_option("--tester", t.tester, "DoIP: logical address of the tester")->default_val("0x0E00");
  cmd->add_option("--wait", t.waitMs, "DoIP: vehicle identification time in ms")
      ->check(CLI::Range(1u, 60000u))
      ->default_val(1000);
}

// Loads the library, constructs the API, runs the command and reports.
int runWithSession(const Globals& g, const std::function<int(PduSession&)>& command) {
  Report report(g.json);
  Progress::setEnabled(!g.noProgress);
  installInterruptHandler();
  int rc = kExitOk;
  std::string error;
  try {
    std::string path = g.library.empty() ? defaultLibrary() : g.library;
    if (path.empty()) throw Failure(kExitBadInput, "no D-PDU API library found; give one with --library");
    std::error_code ec;
    // dlopen searches the library path for a bare name; the INI beside it needs the real folder.
    path = std::filesystem::absolute(path, ec).string();
    if (!std::filesystem::exists(path, ec)) throw Failure(kExitBadInput, "no D-PDU API library at " + path);
    PduApi api;
    std::string why;
    if (!api.load(path, &why)) throw Failure(kExitError, "cannot load " + path + ": " + why);
    report.doc()["library"] = path;
    PduSession session(api, report);
    rc = command(session);
    if (rc == kExitInterrupted) error = "interrupted";
  } catch (const Failure& f) {
    rc = f.exitCode();
    error = f.what();
  } catch (const std::exception& e) {
    rc = kExitError;
    error = e.what();
  }
  report.finish(rc, error);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "pductl: diagnostic jobs through a D-PDU API library (ISO 22900-2).\n"
      "Exit codes: 0 done, 1 negative response, 2 bad input or no module, 3 no answer in time,\n"
      "4 library or communication error, 130 interrupted.",
      "pductl"};
  app.require_subcommand(1);
  app.fallthrough();
  Globals g;
  addGlobals(app, g);

  bool watch = false;
  unsigned watchSeconds = 0;
  auto* modules = app.add_subcommand("modules", "the module table: type, status, vendor texts, serial, address");
  modules->add_flag("--watch,-w", watch, "follow changes of the module list until Ctrl-C");
  modules->add_option("--watch-for", watchSeconds, "stop watching after this many seconds (0: until Ctrl-C)");
  bool versions = false;
  modules->add_flag("--versions", versions, "connect each module for its serial number and firmware version");

  TargetOptions sendTarget;
  std::vector<std::string> hexWords;
  auto* send = app.add_subcommand("send",
                                  "send UDS requests and print each answer with its timing.\n"
                                  "One-byte words join into one request (22 F1 90); a longer word is a "
                                  "request of its own (22F190 22F187); '/' separates requests.");
  addTarget(send, sendTarget);
  send->add_option("HEX", hexWords, "request bytes in hex")->required();

  TargetOptions vinTarget;
  auto* vin = app.add_subcommand("vin", "read the VIN (22 F1 90)");
  addTarget(vin, vinTarget);

  TargetOptions dtcTarget;
  std::string mask = "0xFF";
  auto* dtc = app.add_subcommand("dtc", "read DTCs by status mask (19 02)");
  addTarget(dtc, dtcTarget);
  dtc->add_option("--mask", mask, "DTC status mask")->default_val("0xFF");

  TargetOptions sessionTarget;
  std::string sessionNumber;
  auto* session = app.add_subcommand("session", "change the diagnostic session (10 N)");
  addTarget(session, sessionTarget);
  session->add_option("N", sessionNumber, "session: 1 default, 2 programming, 3 extended, ...")->required();

  TargetOptions resetTarget;
  std::string resetType = "1";
  auto* reset = app.add_subcommand("reset", "reset the ECU (11 N)");
  addTarget(reset, resetTarget);
  reset->add_option("--type", resetType, "reset type: 1 hard, 2 key off/on, 3 soft")->default_val("1");

  auto* doip = app.add_subcommand("doip", "DoIP vehicle identification and entity status");
  doip->require_subcommand(1);
  std::string discoverAddress, statusAddress, statusLa;
  unsigned discoverWait = 1000, statusWait = 1000;
  auto* discover =
      doip->add_subcommand("discover", "vehicle identification: entities with VIN, logical address, EID, GID");
  discover->add_option("--addr", discoverAddress, "ask this address only (default: broadcast)");
  discover->add_option("--wait", discoverWait, "how long to collect answers, in ms")
      ->check(CLI::Range(1u, 60000u))
      ->default_val(1000);
  auto* status = doip->add_subcommand("status", "entity status and diagnostic power mode");
  status->add_option("--addr", statusAddress, "ask this address only (default: broadcast)");
  status->add_option("--la", statusLa, "only the entity with this logical address");
  status->add_option("--wait", statusWait, "how long the identification collects answers, in ms")
      ->check(CLI::Range(1u, 60000u))
      ->default_val(1000);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "pductl: %s\n", e.what());
    return kExitBadInput;
  }

  for (TargetOptions* t : {&sendTarget, &vinTarget, &dtcTarget, &sessionTarget, &resetTarget})
    t->link.verbose = g.verbose;
  std::function<int(PduSession&)> command;
  if (*modules) command = [&](PduSession& s) { return runModules(s, watch, watchSeconds, versions); };
  if (*send) command = [&](PduSession& s) { return runSend(s, sendTarget, hexWords); };
  if (*vin) command = [&](PduSession& s) { return runVin(s, vinTarget); };
  if (*dtc) command = [&](PduSession& s) { return runDtc(s, dtcTarget, mask); };
  if (*session) command = [&](PduSession& s) { return runSession(s, sessionTarget, sessionNumber); };
  if (*reset) command = [&](PduSession& s) { return runReset(s, resetTarget, resetType); };
  if (*discover) command = [&](PduSession& s) { return runDoipDiscover(s, discoverAddress, discoverWait); };
  if (*status) command = [&](PduSession& s) { return runDoipStatus(s, statusAddress, statusLa, statusWait); };
  if (!command) return kExitBadInput;
  return runWithSession(g, command);
}
