#include "platform/SystemError.h"

#include <cerrno>
#include <cstring>

namespace kr7::platform {

int lastSystemError() noexcept { return errno; }

namespace {
// strerror_r comes in two forms; both end up here.
[[maybe_unused]] const char* pick(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* pick(const char* text, const char*) { return text; }
}  // namespace

std::string systemErrorText(int err) {
  char buf[256] = {};
  const char* text = pick(strerror_r(err, buf, sizeof buf), buf);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(err);
  return text;
}

}  // namespace kr7::platform
