// CLockCache: the host's own record of the VCIs it locked or released. The
// locator reports a VCI as busy while any host holds its lock, and its list
// lags behind this host's own lock and unlock calls; an entry bridges that
// gap for 15 s. One file per serial number, "KDT7302_%07u", in an owner-only
// folder under the system's run folder.
//
// No lock guards the files: connect and disconnect write them, the module
// manager's device-list processing reads them; the 15 s validity and the
// delete-after-read rule keep them consistent.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kr7 {

class CLockCache {
 public:
  static constexpr std::int64_t kValiditySeconds = 15;

  static std::filesystem::path pathFor(std::uint32_t serial);
  // Writes state 1 (locked by this host) or 0 (released).
  static void write(std::uint32_t serial, bool locked);
  // Replaces busy by a valid entry that differs from it and returns true;
  // otherwise returns false and deletes a damaged, foreign, stale or
  // consistent entry.
  static bool read(std::uint32_t serial, bool& busy);
};

}  // namespace kr7
