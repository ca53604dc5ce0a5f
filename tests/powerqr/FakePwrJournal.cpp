// A stand-in for the toolkit's trace library: every line goes to the file
// named by KR7_FAKE_PWRJOURNAL_LOG as "<level>|<text>".
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT void tracef(int32_t level, const char* format, ...) {
  const char* path = std::getenv("KR7_FAKE_PWRJOURNAL_LOG");
  if (path == nullptr) return;
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  std::fprintf(f, "%d|", level);
  va_list args;
  va_start(args, format);
  std::vfprintf(f, format, args);
  va_end(args);
  std::fputc('\n', f);
  std::fclose(f);
}

FAKE_EXPORT void traceBuffer(int32_t, const char*, const void*, uint32_t) {}

FAKE_EXPORT void traceSetModuleA(const char* name) { tracef(0, "module %s", name != nullptr ? name : "(null)"); }
