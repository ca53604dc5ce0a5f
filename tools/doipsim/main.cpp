// doipsim: the DoIP vehicle simulator as a program.
//
//   doipsim [--scenario FILE] [-c LINE]... [--control SOCKET] [--log FILE] [--quiet]
//
// Scenario lines configure entities, ECUs, routing outcomes and faults (see
// "doipsim --help"); the simulator starts after the last of them and runs
// until SIGINT or SIGTERM. Every decoded frame is logged (stderr by default).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "tools/doipsim/DoipSimulator.h"

namespace {
// Set by onSignal on SIGINT or SIGTERM and polled every 100 ms by the wait loop in main; volatile
// sig_atomic_t is the type a signal handler may write to portably.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// Prints the usage line followed by the scenario help and returns 2, so each bad option can end
// main with return usage(argv[0]).
int usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--scenario FILE] [-c LINE]... [--control SOCKET] [--log FILE] [--quiet]\n\n%s", self,
               kr7::doipsim::kScenarioHelp);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string scenario, control, logPath;
  std::vector<std::string> lines;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the following argument by advancing i; it yields nullptr when the option is the
    // last argument, which sends main to usage.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--scenario" || a == "-s") {
      const char* v = next();
      if (!v) return usage(argv[0]);
      scenario = v;
    } else if (a == "-c") {
      const char* v = next();
      if (!v) return usage(argv[0]);
      lines.emplace_back(v);
    } else if (a == "--control") {
      const char* v = next();
      if (!v) return usage(argv[0]);
      control = v;
    } else if (a == "--log") {
      const char* v = next();
      if (!v) return usage(argv[0]);
      logPath = v;
    } else if (a == "--quiet" || a == "-q") {
      quiet = true;
    } else {
      return usage(argv[0]);
    }
  }

  kr7::doipsim::DoipSimulator sim;
  // Serialises sink calls so that lines logged from different simulator threads do not interleave
  // in the file or on stderr.
  std::mutex logMutex;
  std::ofstream logFile;
  if (!logPath.empty()) {
    // Append mode keeps the lines of earlier runs in the same log file.
    logFile.open(logPath, std::ios::app);
    if (!logFile) {
      std::fprintf(stderr, "doipsim: cannot open log %s\n", logPath.c_str());
      return 1;
    }
  }
  // With --quiet no sink is installed, so decoded frames are not written anywhere.
  if (!quiet) {
    sim.setLogSink([&](const std::string& line) {
      std::lock_guard lock(logMutex);
      if (logFile.is_open())
        logFile << line << std::endl;
      else
        std::cerr << "doipsim: " << line << std::endl;
    });
  }
  std::string error;
  // The scenario file runs before any -c line, so -c lines add to or change what the file set up.
  if (!scenario.empty() && !sim.loadScenario(scenario, &error)) {
    std::fprintf(stderr, "doipsim: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& l : lines) {
    const std::string r = sim.command(l);
    // A prefix test: any reply beginning with "error" aborts startup with status 1.
    if (r.rfind("error", 0) == 0) {
      std::fprintf(stderr, "doipsim: %s: %s\n", l.c_str(), r.c_str());
      return 1;
    }
  }
  // A scenario line may already have started the simulator; start() is called when it is not
  // running or when tcpPort("") reports 0.
  if (!sim.running() || sim.tcpPort("") == 0) {
    if (!sim.start(&error)) {
      std::fprintf(stderr, "doipsim: %s\n", error.c_str());
      return 1;
    }
  }
  if (!control.empty() && !sim.startControlSocket(control, &error)) {
    std::fprintf(stderr, "doipsim: %s\n", error.c_str());
    return 1;
  }
  // Handlers are installed only after setup, so a signal during setup still has its default
  // effect; SIGPIPE is ignored so that writes to a closed peer fail instead of killing the
  // process.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "doipsim: running\n");
  while (!g_stop) ::poll(nullptr, 0, 100);
  sim.stop();
  return 0;
}
