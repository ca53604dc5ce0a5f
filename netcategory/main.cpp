// KR7DVCINetUpdSvc: puts VCI network interfaces where the firewall lets the
// system's traffic through. Without arguments it runs until SIGTERM; with
// "install" it enables its systemd unit and ends.

#include <signal.h>

#include <strings.h>
#include <atomic>
#include <cstdio>
#include <string>

#include "netcategory/CNetCategoryService.h"
#include "netcategory/SystemTool.h"
#include "platform/Paths.h"

namespace {

std::atomic<bool> g_stop{false};

void onTerminate(int) { g_stop.store(true); }

int installService() {
  std::vector<std::string> args;
  const auto root = kr7::platform::machineRoot();
  if (root != "/") args.push_back("--root=" + root.string());
  args.insert(args.end(), {"enable", "KR7DVCINetUpdSvc.service"});
  const auto result = kr7::netcategory::runTool(kr7::netcategory::kSystemctl, args);
  if (!result.ok()) {
    std::fprintf(stderr, "Cannot install service (%d)\n%s", result.exitCode, result.output.c_str());
    return 1;
  }
  std::printf("Service installed successfully\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcasecmp(argv[1], "install") == 0) return installService();
  struct sigaction sa {};
  sa.sa_handler = onTerminate;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  kr7::netcategory::CNetCategoryService service;
  return service.run(g_stop);
}
