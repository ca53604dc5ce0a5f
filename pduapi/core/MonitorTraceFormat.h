// The lines of the CAN trace (ASC) and the K-Line trace (TRC), the CAN trace
// filter and the masking of security secrets in traced frames. Pure
// functions and small state objects: the trace writer owns one of each per
// file, tests check them against golden lines.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pduapi/core/MonitorRecords.h"

namespace kr7 {

// ---- CAN trace filter -----------------------------------------------------------------------

class CCanTraceFilter {
 public:
  // From the text of CanTraceFilter: "pass ..." or "block ..." with entries
  // ID[x][/MASK] separated by ","; anything else writes every frame.
  static CCanTraceFilter parse(std::string_view text);
  bool passes(std::uint32_t id, bool extended) const noexcept;
  bool isNoFilter() const noexcept { return m_kind == Kind::None; }
  std::size_t entryCount() const noexcept { return m_entries.size(); }

 private:
  enum class Kind { None, Pass, Block };
  struct Entry {
    std::uint32_t mask;
    std::uint32_t value;
  };
  Kind m_kind = Kind::None;
  std::vector<Entry> m_entries;
};

// ---- ASC (CAN) ------------------------------------------------------------------------------

// "Www Mmm dd hh:mm:ss yyyy" in English whatever the locale.
std::string ascDateText(std::time_t start);
std::string ascHeader(std::time_t start);
// DLC code of a CAN FD data length.
unsigned canFdDlc(std::size_t length) noexcept;
// One frame line; delta (when given) is the time since the previous frame
// written. Data bytes from maskFrom on are written as 00.
std::string ascFrameLine(const MonitorCanRecord& r, std::optional<std::uint32_t> delta,
                         std::size_t maskFrom = SIZE_MAX);

// ---- TRC (K-Line) -----------------------------------------------------------------------------

std::string trcHeader(std::time_t start);

// State of the K-Line event decoder (one per trace or link).
struct KLineDecoderState {
  int toggle = 0;
  int counter = 0;
  int parameterCode = 6;
};

// The lines of one K-Line record (may be empty); the state moves on. A byte
// record with masked set is written as 00.
std::string trcRecordLines(KLineDecoderState& state, const MonitorKLineRecord& r, bool masked = false);

// ---- Secrets --------------------------------------------------------------------------------

// Follows ISO-TP on each CAN identifier and tells which data bytes of a
// frame belong to a secret (SecurityAccess keys, Authentication data) so
// that a text trace masks them as the log does.
class CCanSecretMasker {
 public:
  // Index of the first data byte to mask in this frame, or SIZE_MAX.
  std::size_t maskFrom(const MonitorCanRecord& r);

 private:
  // Identifiers whose multi-frame message is being masked.
  std::map<std::uint64_t, bool> m_masking;
};

// Follows KWP 2000 framing of K-Line bytes per direction and tells which
// bytes belong to a secret.
class CKLineSecretMasker {
 public:
  bool maskByte(const MonitorKLineRecord& r);

 private:
  struct Frame {
    std::vector<std::uint8_t> head;  // the first bytes: format, addresses, length, service id, sub-function
    std::size_t total = 0;           // whole frame with checksum, once known
    std::size_t seen = 0;
    std::size_t dataStart = 0;  // index of the service id
    bool secret = false;
  };
  Frame m_frame[2];  // per direction
};

}  // namespace kr7
