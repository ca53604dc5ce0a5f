// A small plug-in for the dynamic-library tests.
#include "platform/Paths.h"

#include <cstring>
#include <string>

extern "C" __attribute__((visibility("default"))) int kr7TestPluginAdd(int a, int b) { return a + b; }

// Where the plug-in finds itself, as a library finds its own folder.
extern "C" __attribute__((visibility("default"))) void kr7TestPluginPath(char* out, size_t size) {
  const std::string path = kr7::platform::modulePathOf(reinterpret_cast<const void*>(&kr7TestPluginAdd)).string();
  std::strncpy(out, path.c_str(), size);
  if (size != 0) out[size - 1] = '\0';
}
