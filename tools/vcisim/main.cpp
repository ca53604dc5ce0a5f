// vcisim: a VCI on the message protocol, for developing and testing
// diagnostic applications without hardware.
//
//   vcisim [--bind ADDRESS] [--port PORT] [--scenario FILE] [--control PORT]
//          [--firmware VERSION] [--log FILE] [--quiet]
//
// Binds only to the address given (default 127.0.0.1), port 4500 by default.
// Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "tools/vcisim/CVciSimulator.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

void usage() {
  std::fprintf(stderr,
               "usage: vcisim [--bind ADDRESS] [--port PORT] [--scenario FILE] [--control PORT]\n"
               "              [--firmware VERSION] [--log FILE] [--quiet]\n");
}

bool parsePort(const char* text, unsigned& port) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v > 65535) return false;
  port = static_cast<unsigned>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kr7::vcisim::SimConfig config;
  std::string scenarioFile, logFile, firmware;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned port = 0;
    if (arg == "--quiet") {
      quiet = true;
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
    if (arg == "--bind") config.bindAddress = value;
    else if (arg == "--port" && parsePort(value, port)) config.port = port;
    else if (arg == "--control" && parsePort(value, port)) config.controlPort = static_cast<int>(port);
    else if (arg == "--scenario") scenarioFile = value;
    else if (arg == "--log") logFile = value;
    else if (arg == "--firmware") firmware = value;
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
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  if (!sim.start(error)) {
    std::fprintf(stderr, "vcisim: %s\n", error.c_str());
    return 1;
  }
  // Tests and scripts read the port from the first line of standard output.
  std::printf("vcisim port %u", sim.port());
  if (sim.controlPort() != 0) std::printf(" control %u", sim.controlPort());
  std::printf("\n");
  std::fflush(stdout);
  while (!g_stop) ::usleep(100 * 1000);
  sim.stop();
  return 0;
}
