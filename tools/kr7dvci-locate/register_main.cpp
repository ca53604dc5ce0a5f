// kr7dvci-locate-register [--unregister]: writes (or removes) the locator
// library's registration: "Library" with its path and the placeholder module
// entry. Run by installers and tests.
#include <cstdio>
#include <cstring>

#include "locate/KR7DVCILocate.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "--unregister") != 0)) {
    std::fprintf(stderr, "kr7dvci-locate-register: usage: kr7dvci-locate-register [--unregister]\n");
    return 2;
  }
  if (argc == 2) return DllUnregisterServer() == 0 ? 0 : 1;
  if (DllRegisterServer() != 0) {
    std::fprintf(stderr, "kr7dvci-locate-register: the registry could not be written\n");
    return 1;
  }
  return 0;
}
