// vcisim: a whole simulated VCI for developing and testing diagnostic
// applications without hardware: the message protocol and, when a serial
// number is given, the discovery side.
//
//   vcisim [--bind ADDRESS] [--port PORT] [--scenario FILE] [--control PORT]
//          [--firmware VERSION] [--log FILE] [--quiet]
//          [--serial N [--alias TEXT] [--status CHARS] [--discovery-version 1|2]
//           [--no-discovery] [--web-port P] [--token T] [--cmd-port P]
//           [--lock-timeout MS] [--store FILE] [--upload-dir DIR]]
//
// With a serial number the VCI also runs its web-form server (port 8080) and
// its command protocol (TCP 7302, which then also answers the status query).
// tools/vcisim/SIMULATOR.md describes every option and log line.
//
// The message protocol binds only to the address given (default 127.0.0.1),
// port 4500 by default. With --serial the VCI reports that serial number
// (IoCtl 132) and also answers discovery requests on the multicast groups of
// every interface and the TCP status query on port 7302 of the bind address,
// unless --no-discovery. Started under the name "LinkRelayWin" (a copy placed
// beside the D-PDU API library) it stands in for the local protocol-layer
// process of Zandor Connect: port 16421 unless --port says otherwise.
// Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "common/DiscoveryProtocol.h"
#include "tools/vcisim/CCommandServer.h"
#include "tools/vcisim/CFormStore.h"
#include "tools/vcisim/CVciSimulator.h"
#include "tools/vcisim/CWebServer.h"
#include "tools/vcisim/discovery/DiscoveryResponder.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

void usage() {
  std::fprintf(stderr,
               "usage: vcisim [--bind ADDRESS] [--port PORT] [--scenario FILE] [--control PORT]\n"
               "              [--firmware VERSION] [--log FILE] [--quiet]\n"
               "              [--serial N [--alias TEXT] [--status CHARS] [--discovery-version 1|2]\n"
               "               [--no-discovery] [--web-port P] [--token T] [--cmd-port P]\n"
               "               [--lock-timeout MS] [--store FILE] [--upload-dir DIR]]\n");
}

bool parsePort(const char* text, unsigned& port) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v > 65535) return false;
  port = static_cast<unsigned>(v);
  return true;
}

// Serial numbers are decimal, at most seven digits (they name lock files).
bool parseSerial(const char* text) {
  const std::size_t n = std::strlen(text);
  if (n == 0 || n > 7) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

bool parseMs(const char* text, uint32_t& ms) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v == 0 || v > 3600000) return false;
  ms = static_cast<uint32_t>(v);
  return true;
}

// "3.5.8" from the firmware word 0x03050800 (major, minor, patch bytes).
std::string firmwareText(const std::string& firmware) {
  const unsigned long v = firmware.empty() ? 0x03050800ul : std::strtoul(firmware.c_str(), nullptr, 0);
  return std::to_string((v >> 24) & 0xFF) + "." + std::to_string((v >> 16) & 0xFF) + "." +
         std::to_string((v >> 8) & 0xFF);
}

}  // namespace

int main(int argc, char** argv) {
  kr7::vcisim::SimConfig config;
  const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
  if (argc > 0 && std::strcmp(slash ? slash + 1 : argv[0], "LinkRelayWin") == 0) config.port = 16421;
  std::string scenarioFile, logFile, firmware;
  bool quiet = false;
  bool discovery = true;
  kr7::vcisim::DiscoveryResponderConfig discoveryConfig;
  discoveryConfig.serial.clear();
  kr7::vcisim::WebServerConfig webConfig;
  kr7::vcisim::CommandServerConfig cmdConfig;
  std::string storeFile;
  bool cmdPortGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned port = 0;
    uint32_t ms = 0;
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    if (arg == "--no-discovery") {
      discovery = false;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    }
    if (value == nullptr) {
      usage();
      return 2;
    }
    ++i;
    if (arg == "--bind")
      config.bindAddress = value;
    else if (arg == "--port" && parsePort(value, port))
      config.port = port;
    else if (arg == "--control" && parsePort(value, port))
      config.controlPort = static_cast<int>(port);
    else if (arg == "--scenario")
      scenarioFile = value;
    else if (arg == "--log")
      logFile = value;
    else if (arg == "--firmware")
      firmware = value;
    else if (arg == "--serial" && parseSerial(value))
      discoveryConfig.serial = value;
    else if (arg == "--alias")
      discoveryConfig.alias = value;
    else if (arg == "--web-port" && parsePort(value, port))
      webConfig.port = port;
    else if (arg == "--cmd-port" && parsePort(value, port)) {
      cmdConfig.port = port;
      cmdPortGiven = true;
    } else if (arg == "--token")
      webConfig.token = value;
    else if (arg == "--store")
      storeFile = value;
    else if (arg == "--upload-dir")
      webConfig.uploadDir = value;
    else if (arg == "--lock-timeout" && parseMs(value, ms))
      cmdConfig.lockTimeoutMs = ms;
    else if (arg == "--status")
      discoveryConfig.status = value;
    else if (arg == "--discovery-version" && (std::strcmp(value, "1") == 0 || std::strcmp(value, "2") == 0))
      discoveryConfig.recordVersion = value[0] - '0';
    else {
      usage();
      return 2;
    }
  }

  kr7::vcisim::CVciSimulator sim(config);
  sim.log().toStderr(!quiet);
  if (!logFile.empty() && !sim.log().toFile(logFile)) {
    std::fprintf(stderr, "vcisim: cannot open log file %s\n", logFile.c_str());
    return 1;
  }
  std::string error;
  if (!scenarioFile.empty() && !sim.loadScenarioFile(scenarioFile, error)) {
    std::fprintf(stderr, "vcisim: %s: %s\n", scenarioFile.c_str(), error.c_str());
    return 1;
  }
  if (!firmware.empty() && !sim.applyScenario("firmware " + firmware, error)) {
    std::fprintf(stderr, "vcisim: --firmware: %s\n", error.c_str());
    return 1;
  }
  if (!discoveryConfig.serial.empty() && !sim.applyScenario("serial " + discoveryConfig.serial, error)) {
    std::fprintf(stderr, "vcisim: --serial: %s\n", error.c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  if (!sim.start(error)) {
    std::fprintf(stderr, "vcisim: %s\n", error.c_str());
    return 1;
  }
  // The discovery side: only for a VCI with a serial number, and the status
  // query only on the address the message protocol has.
  // Declared before the responder, whose threads ask it whether the VCI is locked.
  kr7::vcisim::CCommandServer commands(sim.log());
  kr7::vcisim::DiscoveryResponder responder;
  const bool withDiscovery = discovery && !discoveryConfig.serial.empty();
  // Without discovery, TCP 7302 stays closed unless a command port is asked for.
  const bool withCommands = !discoveryConfig.serial.empty() && cmdConfig.port != 0 && (discovery || cmdPortGiven);
  const bool withWeb = !discoveryConfig.serial.empty() && webConfig.port != 0;
  if (withDiscovery) {
    discoveryConfig.statusBindAddress = config.bindAddress;
    // One listener per port: the command server answers the status query too.
    if (withCommands && cmdConfig.port == kr7::kDiscoveryPort) discoveryConfig.statusServer = false;
    // Records show the VCI in use while a host holds its lock.
    if (withCommands) discoveryConfig.busy = [&commands] { return commands.locked(); };
    if (const int rc = responder.start(discoveryConfig); rc != 0) {
      std::fprintf(stderr, "vcisim: discovery cannot start: %s\n", std::strerror(rc));
      sim.stop();
      return 1;
    }
  }
  const std::string version = firmwareText(firmware);
  kr7::vcisim::CFormStore store({discoveryConfig.serial, version});
  if (!storeFile.empty() && !store.attachFile(storeFile, error)) {
    std::fprintf(stderr, "vcisim: --store: %s\n", error.c_str());
    responder.stop();
    sim.stop();
    return 1;
  }
  kr7::vcisim::CWebServer web(sim.log(), store);
  webConfig.bindAddress = config.bindAddress;
  cmdConfig.bindAddress = config.bindAddress;
  cmdConfig.imageVersion = cmdConfig.appVersion = version;
  auto statusReply = [&responder, withDiscovery](const std::string& own, bool locked) {
    if (!withDiscovery) return std::vector<uint8_t>{};
    kr7::DeviceRecord record = responder.makeRecord(own);
    if (locked) record.szStatus[0] = '1';
    return kr7::buildStatusReply(record, responder.makeItems());
  };
  if ((withWeb && !web.start(webConfig, error)) || (withCommands && !commands.start(cmdConfig, statusReply, error))) {
    std::fprintf(stderr, "vcisim: %s\n", error.c_str());
    commands.shutdown();
    web.stop();
    responder.stop();
    sim.stop();
    return 1;
  }
  // Tests and scripts read the port from the first line of standard output.
  std::printf("vcisim port %u", sim.port());
  if (sim.controlPort() != 0) std::printf(" control %u", sim.controlPort());
  if (withDiscovery) std::printf(" discovery serial %s", discoveryConfig.serial.c_str());
  if (withWeb) std::printf(" web %u", web.port());
  if (withCommands) std::printf(" cmd %u", commands.port());
  std::printf("\n");
  std::fflush(stdout);
  while (!g_stop) ::usleep(100 * 1000);
  commands.shutdown();
  web.stop();
  responder.stop();
  sim.stop();
  return 0;
}
