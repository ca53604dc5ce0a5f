// A stand-in for the discovery service that ignores SIGTERM, so the setup
// helper has to fall back to SIGKILL.

#include <signal.h>
#include <unistd.h>

int main() {
  signal(SIGTERM, SIG_IGN);
  for (int i = 0; i < 600; ++i) sleep(1);
  return 0;
}
