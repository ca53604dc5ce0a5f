// vcisim-discovery: a simulated VCI's discovery side on its own. Answers
// discovery requests on every interface and the TCP status query on port
// 7302 until SIGTERM/SIGINT.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tools/vcisim/discovery/DiscoveryResponder.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

void usage() {
  std::fprintf(stderr,
               "usage: vcisim-discovery [--serial N] [--alias TEXT] [--status CHARS] [--clip TEXT]\n"
               "         [--host-alias TEXT] [--host-ipv4 A] [--host-ipv6 A] [--pairing-id TEXT]\n"
               "         [--reserved-text TEXT] [--reported-ipv4 A] [--version 1|2] [--item PAYLOAD]...\n"
               "         [--no-ipv4] [--no-ipv6] [--no-status-server] [--status-bind A]\n"
               "         [--fault none|short-record|length-outside|bad-item-chain|wrong-id|empty]\n"
               "         [--silent-after MS]\n");
}

}  // namespace

int main(int argc, char** argv) {
  kr7::vcisim::DiscoveryResponderConfig config;
  long silentAfter = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--serial")
      config.serial = value();
    else if (arg == "--alias")
      config.alias = value();
    else if (arg == "--status")
      config.status = value();
    else if (arg == "--clip")
      config.clip = value();
    else if (arg == "--host-alias")
      config.hostAlias = value();
    else if (arg == "--host-ipv4")
      config.hostAddrIpv4 = value();
    else if (arg == "--host-ipv6")
      config.hostAddrIpv6 = value();
    else if (arg == "--pairing-id")
      config.pairingId = value();
    else if (arg == "--reserved-text")
      config.reservedText = value();
    else if (arg == "--reported-ipv4")
      config.reportedIpv4 = value();
    else if (arg == "--version")
      config.recordVersion = std::atoi(value().c_str()) == 1 ? 1 : 2;
    else if (arg == "--item")
      config.itemPayloads.push_back(value());
    else if (arg == "--no-ipv4")
      config.answerIpv4 = false;
    else if (arg == "--no-ipv6")
      config.answerIpv6 = false;
    else if (arg == "--no-status-server")
      config.statusServer = false;
    else if (arg == "--status-bind")
      config.statusBindAddress = value();
    else if (arg == "--silent-after")
      silentAfter = std::atol(value().c_str());
    else if (arg == "--fault") {
      if (!kr7::vcisim::parseDiscoveryFault(value(), config.fault)) {
        usage();
        return 2;
      }
    } else {
      usage();
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  kr7::vcisim::DiscoveryResponder responder;
  if (const int rc = responder.start(config); rc != 0) {
    std::fprintf(stderr, "vcisim-discovery: cannot start: %s\n", std::strerror(rc));
    return 1;
  }
  std::printf("vcisim-discovery: serial %s answering\n", config.serial.c_str());
  std::fflush(stdout);
  const auto started = std::chrono::steady_clock::now();
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (silentAfter >= 0 && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(silentAfter)) {
      responder.setSilent(true);
    }
  }
  responder.stop();
  std::printf("vcisim-discovery: %llu requests, %llu answers, %llu status queries\n",
              static_cast<unsigned long long>(responder.requestsHeard()),
              static_cast<unsigned long long>(responder.answersSent()),
              static_cast<unsigned long long>(responder.statusQueries()));
  return 0;
}
