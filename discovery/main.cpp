// KR7DVCIApp: the discovery service program. Without arguments it runs
// permanently (until SIGTERM/SIGINT); with "/dynamic" it ends some time after
// the last locator library ("KR7DVCI-LOCATOR-IN-USE") has gone.

#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "discovery/CDiscoveryService.h"
#include "discovery/CIntervalTimer.h"
#include "discovery/DiscoverySettings.h"
#include "discovery/ServiceOutput.h"
#include "platform/EventLog.h"
#include "platform/NamedMutex.h"

namespace {

using namespace kr7;
using namespace kr7::discovery;

// Set only by onTerminate and polled by the wait loop in main (every 100 ms) and by lingerLoop
// (every 50 ms), so a SIGTERM or SIGINT ends either loop within about that time.
volatile sig_atomic_t g_terminate = 0;

void onTerminate(int) { g_terminate = 1; }

// Joins all arguments with single spaces and compares the whole line, ignoring case, with
// "/dynamic": "/DYNAMIC" matches, while no arguments or "/dynamic x" give false.
bool isDynamic(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  const std::string word = "/dynamic";
  // The length check keeps the loop below inside both strings; word is already lower case, so only
  // line needs tolower.
  if (line.size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != word[i]) return false;
  }
  return true;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Dynamic mode: runs while a locator library exists and for the linger time after.
void lingerLoop(uint32_t linger) {
  // Holds the linger time in milliseconds (the TTL lines divide it by 1000); every pass that finds
  // the locator mutex calls restart() on it.
  CIntervalTimer timer(linger);
  // True once "TIMEOUT STARTED" has been written for the current absence, so that line appears
  // once and "REVIVED" is written only when a locator comes back during a countdown.
  bool countdown = false;
  while (!g_terminate) {
    const bool inUse = platform::NamedMutex::exists("KR7DVCI-LOCATOR-IN-USE");
    if (inUse) {
      if (countdown) serviceDebug().write("REVIVED\n");
      countdown = false;
      timer.restart();
    }
    bool fired = false;
    // Polls up to 20 times 50 ms apart, about one second per pass, so the mutex is looked at about
    // once a second and a fire or a signal is seen within 50 ms.
    for (int step = 0; step < 20 && !fired && !g_terminate; ++step) {
      fired = timer.poll();
      if (!fired) sleepMs(50);
    }
    if (fired) break;
    if (!inUse && !g_terminate) {
      if (!countdown) {
        countdown = true;
        serviceDebug().writef("TTL --> %lus     TIMEOUT STARTED\n", static_cast<unsigned long>(linger / 1000));
      }
      const uint64_t since = timer.sinceLast();
      // Clamps at 0 when more than the linger time has passed, so the unsigned subtraction cannot
      // wrap.
      const uint64_t left = since < linger ? linger - since : 0;
      // Example with linger 60000: left 60000 prints nothing, 50400 prints "50s", 45400 prints
      // nothing, and below 10000 every pass prints, so the countdown shows every ten seconds and
      // then each second.
      if (left != linger && (left < 10000 || (left / 1000) % 10 == 0)) {
        serviceDebug().writef("TTL --> %lus\n", static_cast<unsigned long>(left / 1000));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = onTerminate;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Ignoring SIGPIPE makes a write to a closed socket or pipe fail with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  const bool dynamic = isDynamic(argc, argv);
  DiscoverySettings settings;
  readDiscoverySettings(settings);
  serviceDebug().setPrefix("KR7DVCIApp: ");
  serviceDebug().setEnabled(settings.debugView != 0);

  // One service per machine: a second instance ends at once.
  platform::NamedMutex serviceMutex;
  serviceMutex.create("KR7DVCI-Service");
  if (!serviceMutex.tryLock()) {
    serviceDebug().write("Another instance is running - EXIT\n");
    return 0;
  }
  serviceDebug().write(dynamic ? "DYNAMIC\n" : "PERMANENT\n");

  CDiscoveryService service;
  {
    platform::EventLog source;
    source.registerSource(kServiceSource);
    if (!service.start()) {
      logEvent(source, platform::EventType::Error, "ThreadServiceMain could not be started");
      return 1;
    }
    sleepMs(10);
    logEvent(source, platform::EventType::Information,
             "ThreadServiceMain --> Thread Id = " + std::to_string(service.threadId()));
  }
  if (dynamic) {
    // The linger time is the settings value timeMulticastRequestAllowed, taken as milliseconds.
    lingerLoop(settings.timeMulticastRequestAllowed);
  } else {
    while (!g_terminate) sleepMs(100);
  }
  serviceMutex.close();
  serviceDebug().write("EXIT\n");
  service.stop();
  serviceDebug().write("Wait for Exit Multicast-Thread OK\n");
  return 0;
}
