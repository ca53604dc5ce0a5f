/*
 * Formats CAN frames as ASC text lines and K-Line records as TRC lines, parses and applies the CAN
 * trace filter, and works out which traced bytes belong to secrets. Most formatting functions keep
 * no state. The exception is trcRecordLines, which advances a KLineDecoderState owned by the
 * caller. The two maskers keep framing state across calls, per CAN stream or per K-Line direction,
 * so each must see the frames of its stream in order. The result of CCanSecretMasker::maskFrom
 * fits the maskFrom parameter of ascFrameLine, and the result of CKLineSecretMasker::maskByte fits
 * the masked flag of trcRecordLines.
 */
#include "pduapi/core/MonitorTraceFormat.h"

#include <cctype>
#include <cstdio>

#include "pduapi/core/IniReader.h"
#include "pduapi/core/LogSecrets.h"

namespace kr7 {

namespace {

// This top bit is folded into every filter key and mask. An extended identifier therefore never
// matches an entry written for the same number as a standard identifier, and a standard identifier
// never matches an extended entry.
constexpr std::uint32_t kExtendedKey = 0x80000000u;
// These are English names indexed by tm_wday and tm_mon, so the ASC date text does not depend on
// the process locale.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads leading hex digits and stops at the first other character. An empty or non-hex text gives
// 0; for example "12g" gives 0x12. With more than eight digits the high nibbles are shifted out,
// so only the last eight digits count.
std::uint32_t parseHex(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// Uses the reentrant localtime_r, which fills this local tm instead of a shared static one.
std::tm localTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// Formats into a 96-byte stack buffer and appends what fits. Longer output is cut to 95
// characters, and a negative snprintf result appends nothing.
void appendf(std::string& out, const char* fmt, auto... args) {
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n > 0) out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

}  // namespace

// ---- CAN trace filter -----------------------------------------------------------------------

CCanTraceFilter CCanTraceFilter::parse(std::string_view setting) {
  // The whole setting is trimmed first, so leading blanks do not hide the first word.
  CCanTraceFilter f;
  const std::string trimmed = trimBlanks(setting);
  const std::string_view text(trimmed);
  // The first word, up to a blank or a tab, chooses the kind. It is lower-cased before the
  // comparison, so "PASS" and "Block" also match.
  const std::size_t cut = text.find_first_of(" \t");
  std::string word(text.substr(0, cut));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Any other first word returns Kind::None with no entries, and passes() then accepts every
  // frame.
  if (word == "pass")
    f.m_kind = Kind::Pass;
  else if (word == "block")
    f.m_kind = Kind::Block;
  else
    return f;
  // The text after the first word is a comma list. Empty entries, as in "1,,2" or from a trailing
  // comma, are skipped.
  std::string_view rest = cut == std::string_view::npos ? std::string_view{} : text.substr(cut);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string entryText = trimBlanks(rest.substr(0, comma));
    const std::string_view entry(entryText);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    std::string_view idText = entry.substr(0, slash);
    // A trailing 'x' on the identifier marks an extended identifier. It is removed before the hex
    // digits are parsed.
    const bool extended = !idText.empty() && idText.back() == 'x';
    if (extended) idText.remove_suffix(1);
    // Without "/MASK" every bit must match. The extended bit is always added to the mask, and the
    // value is stored already masked so passes() can compare directly. Example: "7E0/7F0" gives
    // mask 0x800007F0 and value 0x7E0, so standard ids 0x7E0 to 0x7EF match while extended 0x7E5
    // (key 0x800007E5) does not.
    const std::uint32_t mask =
        slash == std::string_view::npos ? 0xFFFFFFFFu : parseHex(trimBlanks(entry.substr(slash + 1)));
    const std::uint32_t id = parseHex(trimBlanks(idText)) | (extended ? kExtendedKey : 0u);
    const std::uint32_t maskKey = mask | kExtendedKey;
    f.m_entries.push_back(Entry{maskKey, maskKey & id});
  }
  return f;
}

// The first matching entry decides: a Pass filter keeps the frame and a Block filter drops it, and
// no match gives the opposite. So "pass" with no usable entries drops every frame, while "block"
// with none keeps all of them.
bool CCanTraceFilter::passes(std::uint32_t id, bool extended) const noexcept {
  if (m_kind == Kind::None) return true;
  const std::uint32_t key = id | (extended ? kExtendedKey : 0u);
  for (const Entry& e : m_entries)
    if ((key & e.mask) == e.value) return m_kind == Kind::Pass;
  return m_kind == Kind::Block;
}

// ---- ASC ------------------------------------------------------------------------------------------

std::string ascDateText(std::time_t start) {
  // The % 7 and % 12 keep the table indexes in range. The day of the month is space-padded to two
  // places and the year is written in full.
  const std::tm tm = localTime(start);
  std::string out;
  appendf(out, "%s %s %2d %02d:%02d:%02d %d", kWeekdays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12], tm.tm_mday,
          tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return out;
}

// The date line is followed by fixed preamble lines, each ending in a newline.
std::string ascHeader(std::time_t start) {
  return "date " + ascDateText(start) +
         "\nbase hex  timestamps absolute\nno internal events logged\n// version 8.5.0\n";
}

// Maps the CAN FD lengths above 8 to their codes 9 to 15; for example 20 bytes gives 11. Any other
// length, including 0 to 8, is returned unchanged.
unsigned canFdDlc(std::size_t length) noexcept {
  switch (length) {
    case 12:
      return 9;
    case 16:
      return 10;
    case 20:
      return 11;
    case 24:
      return 12;
    case 32:
      return 13;
    case 48:
      return 14;
    case 64:
      return 15;
    default:
      return static_cast<unsigned>(length);
  }
}

std::string ascFrameLine(const MonitorCanRecord& r, std::optional<std::uint32_t> delta, std::size_t maskFrom) {
  std::string out;
  out.reserve(64 + r.data.size() * 3);
  // Timestamps are microseconds split into whole seconds and a six-digit fraction; for example
  // 12345678 is written as "  12.345678".
  appendf(out, "%4u.%06u ", r.timestamp / 1000000u, r.timestamp % 1000000u);
  if (delta) appendf(out, "%4u.%06u ", *delta / 1000000u, *delta % 1000000u);
  const char* dir = r.isRx() ? "Rx" : "Tx";
  const char* ext = r.isExtended() ? "x" : "";
  const bool brs = (r.flags & kMonCanBrs) != 0;
  const bool esi = (r.flags & kMonCanEsi) != 0;
  // A classic frame line holds the channel counted from 1, the hex identifier with 'x' for
  // extended, the direction, 'r' for remote or 'd' for data, and the length in hex.
  if (!r.isFd()) {
    appendf(out, "%d %X%s %s %s %x", r.channel + 1, r.id, ext, dir, r.isRemote() ? "r" : "d",
            static_cast<unsigned>(r.data.size()));
  } else {
    // A CAN FD line holds BRS and ESI as 0 or 1, the DLC code from canFdDlc, and the byte count in
    // decimal.
    appendf(out, "CANFD %d %s %X%s   %d %d %x %2d", r.channel + 1, dir, r.id, ext, brs ? 1 : 0, esi ? 1 : 0,
            canFdDlc(r.data.size()), static_cast<int>(r.data.size()));
  }
  // Bytes at index maskFrom and above are printed as 00. The SIZE_MAX default masks no byte.
  for (std::size_t i = 0; i < r.data.size(); ++i) appendf(out, " %.2X", i >= maskFrom ? 0u : unsigned{r.data[i]});
  // CAN FD lines end with fixed fields and a hex flag word built from a base value plus one bit
  // for BRS and one for ESI.
  if (r.isFd()) appendf(out, "   0 0 %x 0 0 0", 0x1000u + (brs ? 0x2000u : 0u) + (esi ? 0x4000u : 0u));
  out += '\n';
  return out;
}

// ---- TRC ------------------------------------------------------------------------------------------

std::string trcHeader(std::time_t start) {
  // All three texts come from the same local tm, so the date, the time and the combined stamp
  // always agree.
  const std::tm tm = localTime(start);
  char date[32], time[32], both[48];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  std::strftime(time, sizeof time, "%H:%M:%S", &tm);
  std::strftime(both, sizeof both, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = "[Description]\nSchema=701\nProductVersion=\nInterfaceBoard=\nPhysicalInterfaceLink=\nDate=";
  out += date;
  out += "\nTime=";
  out += time;
  out += "\nLimit=0\n\n[TraceData]\nff01        -          - ";
  out += both;
  out += '\n';
  return out;
}

// The branches are checked in a fixed order, so a kind with several flag bits is handled only by
// the first branch that matches. A parameter record writes no line; it only sets the code that
// later value lines print.
std::string trcRecordLines(KLineDecoderState& s, const MonitorKLineRecord& r, bool masked) {
  std::string out;
  const std::uint16_t k = r.kind;
  if ((k & kMonKlParameter) != 0) {
    s.parameterCode = monitorParameterCode(r.value);
  } else if ((k & (kMonKlRx | kMonKlTx)) != 0) {
    // Rx and Tx bytes get different line codes. The timestamp is padded to 10 places and the
    // channel is written one lower than stored. When masked is set the byte is printed as 00.
    appendf(out, "%s        - %10u %04d %.2X\n", (k & kMonKlRx) != 0 ? "0004" : "0003", r.timestamp,
            static_cast<int>(r.channel) - 1, masked ? 0u : unsigned{r.byte});
  } else if ((k & kMonKlValue) != 0) {
    appendf(out, "0030        -          - %d %d\n", static_cast<int>(r.value), s.parameterCode);
  } else if ((k & kMonKlReset) != 0) {
    appendf(out, "0033        - %10u\n", r.timestamp);
    // A reset clears both the event toggle and the event counter.
    s.toggle = 0;
    s.counter = 0;
  } else if ((k & (kMonKlEventSet | kMonKlEventClear)) != 0) {
    // The code is 31 plus the toggle left by the previous event, so a set followed by a clear
    // writes 31 and then 32. After every tenth event since the last reset or extra line, one more
    // line is written and the counter restarts.
    appendf(out, "%04d        - %10u\n", 31 + s.toggle, r.timestamp);
    s.toggle = (k & kMonKlEventSet) != 0 ? 1 : 0;
    if (++s.counter == 10) {
      appendf(out, "0006        - %10u\n", r.timestamp);
      s.counter = 0;
    }
  } else if ((k & kMonKlTimeMark) != 0) {
    appendf(out, "000B        - %10u\n", r.timestamp);
    // A time mark clears the toggle but keeps the event count.
    s.toggle = 0;
  }
  return out;
}

// ---- Secrets --------------------------------------------------------------------------------

std::size_t CCanSecretMasker::maskFrom(const MonitorCanRecord& r) {
  // Remote and empty frames carry no data to mask.
  if (r.data.empty() || r.isRemote()) return SIZE_MAX;
  // The key packs channel (from bit 40), direction (bit 33), extended flag (bit 32) and
  // identifier, so each ISO-TP stream is tracked on its own.
  const std::uint64_t key =
      (std::uint64_t{r.channel} << 40) | (std::uint64_t{r.isRx()} << 33) | (std::uint64_t{r.isExtended()} << 32) | r.id;
  // The high nibble of the first byte is the ISO-TP frame type.
  const std::uint8_t pci = r.data[0] >> 4;
  std::size_t sid = 0;
  std::size_t len = 0;
  switch (pci) {
    case 0:  // single frame
      // Single frame: the length is in the low nibble and the service is at byte 1. A zero nibble
      // with more than two bytes is the escape form, with the length in byte 1 and the service at
      // byte 2.
      len = r.data[0] & 0x0Fu;
      sid = 1;
      if (len == 0 && r.data.size() > 2) {
        len = r.data[1];
        sid = 2;
      }
      // A new single frame or first frame ends any masking left over from an earlier message on
      // this stream.
      m_masking.erase(key);
      break;
    case 1:  // first frame
      // First frame: a 12-bit length with the service at byte 2. A zero length means the long
      // form, with the service at byte 6.
      len = ((r.data[0] & 0x0Fu) << 8) | (r.data.size() > 1 ? r.data[1] : 0u);
      sid = 2;
      if (len == 0) sid = 6;
      m_masking.erase(key);
      break;
    case 2:  // consecutive frame
      // A consecutive frame is masked from byte 1 on, which is everything after its type byte, but
      // only while its stream is marked as carrying a secret.
      return m_masking.count(key) != 0 ? 1 : SIZE_MAX;
    default:
      return SIZE_MAX;
  }
  // A frame too short to reach the service byte gives no mask.
  if (sid >= r.data.size()) return SIZE_MAX;
  // udsSecretOffset judges the bytes from the service byte on. Its offset counts from the service
  // byte, so sid is added back to turn it into a frame index.
  const std::size_t off = udsSecretOffset(r.data.data() + sid, r.data.size() - sid);
  if (off == kNoSecret) return SIZE_MAX;
  // Only a first frame arms masking, so the consecutive frames that follow it are masked too.
  if (pci == 1) m_masking[key] = true;
  return sid + off;
}

bool CKLineSecretMasker::maskByte(const MonitorKLineRecord& r) {
  // Only Rx and Tx byte records move the framing on. All other records are never masked.
  if ((r.kind & (kMonKlRx | kMonKlTx)) == 0) return false;
  // Rx and Tx bytes are framed apart: slot 0 is Rx and slot 1 is Tx.
  Frame& f = m_frame[(r.kind & kMonKlRx) != 0 ? 0 : 1];
  // index is the position of this byte in the current frame. The first six bytes are kept so the
  // service probe can find the service byte.
  const std::size_t index = f.seen++;
  if (index < 6) f.head.push_back(r.byte);
  if (index == 0) {
    // In the format byte, the top two bits mark two address bytes and the low six give the length.
    // A length of 0 means a separate length byte follows the header. Example: 0x82 gives dataStart
    // 3 and total 3 + 2 + 1 = 6.
    const bool addressed = (r.byte & 0xC0u) != 0;
    const std::size_t length = r.byte & 0x3Fu;
    f.dataStart = 1 + (addressed ? 2 : 0) + (length == 0 ? 1 : 0);
    f.total = length == 0 ? 0 : f.dataStart + length + 1;
  } else if (f.total == 0 && index + 1 == f.dataStart) {
    f.total = f.dataStart + r.byte + 1;  // the length byte
  }
  bool mask = false;
  // At the byte after the service byte, the service byte and this byte are probed with a trailing
  // zero. The result decides the masking of every later byte in the frame.
  if (index == f.dataStart + 1) {
    const std::uint8_t probe[3] = {f.dataStart < f.head.size() ? f.head[f.dataStart] : std::uint8_t{0}, r.byte, 0};
    f.secret = udsSecretOffset(probe, sizeof probe) != kNoSecret;
  } else if (index >= f.dataStart + 2) {
    // Bytes from dataStart + 2 on follow the probe's verdict; the service byte and the byte after
    // it are never masked.
    mask = f.secret;
  }
  // Once the whole frame, including its checksum byte, has been seen, the state resets for the
  // next frame. While the total is still unknown there is no reset.
  if (f.total != 0 && f.seen >= f.total) f = Frame{};
  return mask;
}

}  // namespace kr7
