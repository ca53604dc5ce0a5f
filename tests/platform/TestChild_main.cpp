// A child program for the process and named-mutex tests.
//   args A B ...        prints each argument on a line
//   exit N              exits with N
//   env NAME            prints the variable's value
//   sleep MS            sleeps, then exits 0
//   ignore-term MS      ignores SIGTERM, prints "ready", sleeps
//   touch FILE          creates FILE and exits
//   hold-mutex NAME MS  creates and owns the named mutex, prints "ready", sleeps
//   presence NAME MS    creates the named mutex without owning it, prints "ready", sleeps

#include "platform/NamedMutex.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {
void ready() {
  std::puts("ready");
  std::fflush(stdout);
}

void sleepMs(const char* ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms))); }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::puts(argv[i]);
    return 0;
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "env" && argc == 3) {
    const char* v = std::getenv(argv[2]);
    std::puts(v != nullptr ? v : "(unset)");
    return 0;
  }
  if (mode == "sleep" && argc == 3) {
    sleepMs(argv[2]);
    return 0;
  }
  if (mode == "ignore-term" && argc == 3) {
    std::signal(SIGTERM, SIG_IGN);
    ready();
    sleepMs(argv[2]);
    return 0;
  }
  if (mode == "touch" && argc == 3) {
    FILE* f = std::fopen(argv[2], "w");
    if (f == nullptr) return 1;
    std::fclose(f);
    return 0;
  }
  if ((mode == "hold-mutex" || mode == "presence") && argc == 4) {
    kr7::platform::NamedMutex mutex;
    if (mutex.create(argv[2]) != 0) return 3;
    if (mode == "hold-mutex" && !mutex.tryLock()) return 4;
    ready();
    sleepMs(argv[3]);
    return 0;
  }
  return 2;
}
