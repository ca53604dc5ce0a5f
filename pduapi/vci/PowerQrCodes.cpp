/*
 * Classifies toolkit result codes and maps them to public codes and texts. isError treats 0, 1 to
 * 9, 100 to 199 and 500 as non-errors; errorKind sorts an error by its value and its high bits,
 * and keptCode and publicReturn build on that. The tables are searched linearly.
 */
#include "pduapi/vci/PowerQrCodes.h"

#include <array>
#include <utility>

namespace kr7::powerqr {

namespace {

constexpr std::uint32_t kHResultBits = 0x1FFF0000u;

// Toolkit error (low 16 bits) → public code.
constexpr std::array<std::pair<std::int32_t, std::int32_t>, 35> kPublicTable{{
    {203, 599}, {210, 533}, {211, 502}, {221, 503}, {222, 506}, {240, 601}, {242, 610}, {244, 609}, {245, 611},
    {246, 609}, {247, 608}, {255, 680}, {256, 681}, {257, 0},   {260, 513}, {263, 771}, {272, 533}, {280, 646},
    {290, 780}, {292, 513}, {301, 599}, {303, 750}, {304, 750}, {305, 750}, {306, 750}, {307, 603}, {308, 750},
    {309, 750}, {310, 750}, {312, 605}, {313, 931}, {821, 802}, {822, 802}, {823, 802}, {824, 802},
}};

// HRESULTs that mean the toolkit's server went away.
constexpr std::array<std::uint32_t, 3> kDisconnectedHResults{0x800401FDu, 0x800706BAu, 0x800706BFu};

struct HResultText {
  std::uint32_t code;
  const char* text;
};
constexpr std::array<HResultText, 8> kHResultTexts{{
    {0x80004001u, "Not implemented"},
    {0x80004005u, "Unspecified error"},
    {0x8000FFFFu, "Catastrophic failure"},
    {0x800401FDu, "Object is not connected to server"},
    {0x8007000Eu, "Not enough memory resources are available to complete this operation"},
    {0x80070057u, "The parameter is incorrect"},
    {0x800706BAu, "The RPC server is unavailable"},
    {0x800706BFu, "The remote procedure call failed and did not execute"},
}};

}  // namespace

bool isError(std::int32_t code) noexcept {
  return !(code == 0 || (code >= 1 && code <= 9) || (code >= 100 && code <= 199) || code == 500);
}

// The memory-access value is checked before the HRESULT bits, and an error with none of those bits
// counts as a toolkit error.
ErrorKind errorKind(std::int32_t code) noexcept {
  if (!isError(code)) return ErrorKind::None;
  const auto u = static_cast<std::uint32_t>(code);
  if (u == kMemoryAccessViolation) return ErrorKind::MemoryAccess;
  if ((u & kHResultBits) != 0) return ErrorKind::HResult;
  return ErrorKind::Toolkit;
}

// Every HRESULT collapses to kComDisconnected for the three server-gone values or to kComError for
// any other; toolkit codes pass through unchanged.
std::int32_t keptCode(std::int32_t code) noexcept {
  switch (errorKind(code)) {
    case ErrorKind::MemoryAccess:
      return kMemoryAccessCode;
    case ErrorKind::HResult:
      for (std::uint32_t h : kDisconnectedHResults)
        if (static_cast<std::uint32_t>(code) == h) return kComDisconnected;
      return kComError;
    default:
      return code;
  }
}

// Only the low 16 bits are looked up: 203 gives 599, and 70000 has low bits 4464, which is not in
// the table, so 4464 is returned.
std::int32_t publicReturn(std::int32_t code) noexcept {
  if (!isError(code)) return 0;
  const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(code) & 0xFFFFu);
  for (const auto& [from, to] : kPublicTable)
    if (from == low) return to;
  return low;
}

std::string hresultText(std::uint32_t hresult) {
  for (const HResultText& t : kHResultTexts)
    if (t.code == hresult) return t.text;
  return "unknown error";
}

// Negative gives 0, 180000 to 199999 gives 3, and everything else gives 1.
int serialClass(std::int64_t serialNumber) noexcept {
  if (serialNumber < 0) return 0;
  if (serialNumber >= 180000 && serialNumber <= 199999) return 3;
  return 1;
}

// Accepts every non-error code plus the error codes 242, 603 and 610.
bool isDownloadAccepted(std::int32_t code) noexcept {
  return code == 0 || code == 242 || code == 603 || code == 610 || !isError(code);
}

}  // namespace kr7::powerqr
