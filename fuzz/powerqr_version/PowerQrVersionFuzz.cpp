// Feeds arbitrary bytes to the readers of the PowerQR toolkit's files: as
// profile text (the "version.txt" of a device or a package, the toolkit
// section of the configuration) and, written to a scratch file, as the
// package archive the version file is read out of.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pduapi/vci/PowerQrFiles.h"

namespace {

struct Query {
  const char* section;
  const char* key;
};

constexpr Query kQueries[] = {
    {"VERSION", "Package"}, {"LXconnect PFW", "Firmware"}, {"iQAR PFW", "Executable"}, {"", ""}, {"[", "="},
};

std::string scratchFile() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/kr7-powerqr-fuzz-" + std::to_string(::getpid()) + ".zip";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const Query& q : kQueries) {
    for (std::size_t max : {std::size_t{0}, std::size_t{3}, kr7::powerqr::kVersionValueMax}) {
      const auto v = kr7::powerqr::profileValue(text, q.section, q.key, max);
      if (v && v->size() > max) __builtin_trap();
    }
  }
  (void)kr7::powerqr::devicePathDirectory(std::string(text.substr(0, 300)));
  // As a package archive.
  static const std::string path = scratchFile();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    const bool written = std::fwrite(data, 1, size, f) == size;
    std::fclose(f);
    if (written) {
      const auto entry = kr7::powerqr::zipEntryText(path, "version.txt", 4096);
      if (entry && entry->size() > 4096) __builtin_trap();
    }
  }
  return 0;
}
