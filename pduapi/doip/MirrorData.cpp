/*
 * Decodes mirror mode data payloads into bus records and formats each record as one text trace
 * line. parse checks a fixed header, rejects a sequence number equal to the previous one, and then
 * reads records one after another until the declared length is used up or a record fails. Each
 * record has a common part, a bus-specific identification and a length-prefixed data block.
 * Failures come back as a warning string together with the records read before it. formatLine
 * chooses a formatter per bus type and masks CAN frame bytes from where a UDS secret starts.
 */
#include "pduapi/doip/MirrorData.h"

#include <cstdarg>
#include <cstdio>

#include "common/ByteReader.h"
#include "pduapi/core/LogSecrets.h"

namespace kr7::mirror {

namespace {

std::string textf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The message is cut to 255 characters, as vsnprintf never writes past the buffer.
std::string textf(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

int intOf(std::size_t n) { return static_cast<int>(n); }

// Reads the bus-specific identification; empty text when it fits.
std::string readIdentification(ByteReader& r, Record& rec) {
  switch (rec.busType) {
    case kBusCan:
      if (!r.has(4))
        return textf("Ignoring mirror data, insufficient data for BUS_CAN identification (%d bytes), VGW_MM_589",
                     intOf(r.left()));
      // Anything other than an empty return means the record was not read; the caller stops there
      // and reports the text.
      rec.canId = r.u32();
      return {};
    case kBusFlexRay:
      if (!r.has(3))
        return textf("Ignoring mirror data, insufficient data for BUS_FR identification (%d bytes), VGW_MM_589",
                     intOf(r.left()));
      rec.frSlot = r.u16();
      rec.frCycle = r.u8();
      return {};
    case kBusLin:
      if (!r.has(1))
        return textf("Ignoring mirror data, insufficient data for BUS_LIN identification (%d bytes), VGW_MM_589",
                     intOf(r.left()));
      rec.linId = r.u8();
      return {};
    case kBusMost: {
      // A MOST control record carries two 2-byte addresses (4 bytes), an asynchronous record two
      // 6-byte addresses (12 bytes); any other channel is rejected.
      if (rec.channel == kMostControl) {
        if (!r.has(4))
          return textf(
              "Ignoring mirror data, insufficient data for BUS_MOST/MOST_CC identification (%d bytes), VGW_MM_589",
              intOf(r.left()));
        rec.mostAddressSize = 2;
      } else if (rec.channel == kMostAsync) {
        if (!r.has(12))
          return textf(
              "Ignoring mirror data, insufficient data for BUS_MOST/MOST_Async identification (%d bytes), "
              "VGW_MM_589",
              intOf(r.left()));
        rec.mostAddressSize = 6;
      } else {
        return textf("Ignoring mirror data, unsupported MOST bus ID %d, VGW_MM_585", rec.channel);
      }
      // Copies both addresses, 2 × mostAddressSize bytes, which the size check above has just
      // ensured are present.
      r.bytes(rec.mostAddresses.data(), 2u * rec.mostAddressSize);
      // The common MOST part is one byte, a 16-bit value and two more bytes, 5 bytes in all.
      if (!r.has(5))
        return textf(
            "Ignoring mirror data, insufficient data for BUS_MOST common identification (%d bytes), VGW_MM_589",
            intOf(r.left()));
      rec.mostA = r.u8();
      rec.mostB = r.u16();
      rec.mostC = r.u8();
      rec.mostD = r.u8();
      return {};
    }
    default:
      return textf("Ignoring mirror data, unsupported bus type %d, VGW_MM_583", rec.busType);
  }
}

std::string readRecord(ByteReader& r, std::uint32_t base, Record& rec) {
  // The common part is a 16-bit time offset plus bus type, channel and status bytes, 5 bytes in
  // all.
  if (!r.has(5)) return textf("Ignoring mirror data, insufficient data (%d bytes), VGW_MM_553", intOf(r.left()));
  // The offset is added to the header's base time, e.g. base 1000000 and offset 250 give 1000250
  // µs.
  rec.timestampUs = base + r.u16();
  rec.busType = r.u8();
  rec.channel = r.u8();
  rec.status = r.u8();
  if (std::string why = readIdentification(r, rec); !why.empty()) return why;
  if (!r.has(2))
    return textf("Ignoring mirror data, insufficient data for payload length (%d bytes), VGW_MM_553", intOf(r.left()));
  const std::uint16_t length = r.u16();
  // The length is checked against the maximum before the available bytes are, so an oversized
  // value is reported as out of range even when the bytes are present.
  if (length > kMaxDataLength) return textf("Ignoring mirror data, data length %d out of range, VGW_MM_553", length);
  if (!r.has(length))
    return textf("Ignoring mirror data, insufficient data (%d bytes available, expected %d bytes), VGW_MM_553",
                 intOf(r.left()), length);
  r.bytes(length, rec.data);
  return {};
}

void appendf(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& s, const char* fmt, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the untruncated length, so at most 127 characters are appended when the text
  // did not fit.
  if (n > 0) s.append(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1)));
}

// Bytes as "%.2X " each; from secretFrom on as "** ".
void appendBytes(std::string& s, const doip::Bytes& data, const char* fmt, std::size_t secretFrom = kNoSecret) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The mask keeps the separator on the same side as the format: "%.2X " becomes "** " and "
    // %02X" becomes " **".
    if (i >= secretFrom)
      s += fmt[0] == ' ' ? " **" : "** ";
    else
      appendf(s, fmt, data[i]);
  }
}

// A CAN single or first frame carrying a UDS key or authentication data:
// where its secret starts. Consecutive frames carry no service id to tell.
std::size_t canSecretOffset(const doip::Bytes& d) {
  if (d.size() < 2) return kNoSecret;
  // The high nibble of the first byte picks the frame kind. Kind 0 has its data from byte 1 with
  // the length in the low nibble; kind 1 has its data from byte 2. Other kinds give no offset.
  const unsigned kind = d[0] >> 4;
  const std::size_t start = kind == 0 ? 1 : (kind == 1 ? 2 : 0);
  if (start == 0 || d.size() <= start) return kNoSecret;
  // The single-frame length is capped to the bytes present; e.g. 03 27 02 AB CD gives start 1 and
  // length 3.
  const std::size_t length = kind == 0 ? std::min<std::size_t>(d[0] & 0x0F, d.size() - 1) : d.size() - start;
  const std::size_t at = udsSecretOffset(d.data() + start, length);
  // The offset found inside the UDS bytes is shifted by start so it indexes the whole frame.
  return at == kNoSecret ? kNoSecret : at + start;
}

void formatCan(std::string& s, const Record& r) {
  const int channel = r.channel + 1;
  // Status 2 to 5 index the four error texts, so status 3 prints the crc error and no data.
  if (r.status >= 2 && r.status <= 5) {
    static const char* const kErrors[] = {"Status: bit stuffing error", "Status: crc error", "Status: ack error",
                                          "Status: form error"};
    appendf(s, " CAN %d %s", channel, kErrors[r.status - 2]);
    return;
  }
  // Bit 31 marks an extended identifier and the low 29 bits hold the identifier; 0x80000123 prints
  // as 123x.
  const bool extended = (r.canId & 0x80000000u) != 0;
  appendf(s, " %d  %X%s  %s  d %X ", channel, r.canId & 0x1FFFFFFFu, extended ? "x" : "", r.status == 1 ? "Tx" : "Rx",
          static_cast<unsigned>(r.data.size()));
  appendBytes(s, r.data, "%.2X ", canSecretOffset(r.data));
}

void formatFlexRay(std::string& s, const Record& r) {
  const int channel = r.channel + 1;
  s += " Fr ";
  if (r.status == 2) {
    appendf(s, "SE  %d 0 0 0", channel);
    return;
  }
  if (r.status > 2) {
    appendf(s, "EE  %d 0 0 0", channel);
    return;
  }
  appendf(s, "RMSG  0 0 %d %d   %X %X %s 0 0 0 0 Message %X %X ", channel, channel, r.frSlot, r.frCycle,
          r.status == 1 ? "Tx" : "Rx", static_cast<unsigned>(r.data.size()), static_cast<unsigned>(r.data.size()));
  appendBytes(s, r.data, "%.2X ");
  s += "0 0 0 0";
}

void formatLin(std::string& s, const Record& r) {
  // LIN channel 0 prints as "Li" and channel n as "L" followed by n + 1.
  if (r.channel == 0)
    s += " Li ";
  else
    appendf(s, " L%d ", r.channel + 1);
  appendf(s, "%X  ", r.linId);
  if (r.status == 1) {
    appendf(s, "%X RcvError  HasDatabytes=", static_cast<unsigned>(r.data.size()));
    appendBytes(s, r.data, "%.2X ");
  } else if (r.status == 2) {
    s += "SleepModeEvent entering sleep mode due to sleep mode frame";
  } else {
    appendf(s, "Rx %X", static_cast<unsigned>(r.data.size()));
    appendBytes(s, r.data, " %02X");
    s += " checksum = 00";
  }
}

void formatMost(std::string& s, const Record& r) {
  s += " M1 ";
  switch (r.status) {
    case 4:
    case 5:
      appendf(s, "AllocTab: %X ", static_cast<unsigned>(r.data.size()));
      appendBytes(s, r.data, "%.2X ");
      return;
    case 6:
      s += "Status:MHP error";
      return;
    case 7:
      s += "LL: 2";
      return;
    case 8:
      s += "LL: 3";
      return;
    case 9:
      s += "LL: 1";
      return;
    case 10:
      s += "Register: 90 ";
      appendBytes(s, r.data, "%.2X ");
      return;
    default:
      break;
  }
  s += r.status == 1 ? "Pkt:  " : "Msg:  ";
  // The two addresses lie back to back, each mostAddressSize bytes long; with size 2, bytes 01 02
  // 03 04 print as "0102 0304".
  for (int part = 0; part < 2; ++part) {
    if (part == 1) s += " ";
    for (std::uint8_t i = 0; i < r.mostAddressSize; ++i)
      appendf(s, "%.2X", r.mostAddresses[part * r.mostAddressSize + i]);
  }
  appendf(s, " %.2X %.4X %.2X %.2X ", r.mostA, r.mostB, r.mostC, r.mostD);
  appendf(s, " %.2X   ", r.status);
  appendBytes(s, r.data, "%.2X ");
}

}  // namespace

ParseResult parse(doip::ByteView payload, std::optional<std::uint8_t>& lastSequence) {
  ParseResult out;
  const std::size_t size = payload.size();
  // A payload of one byte or none gets its own warning text before the general size check.
  if (size <= 1) {
    out.warning = textf("Ignoring mirror data, short DoIP payload, DoIP-Cl_3023 (Size=%d)", intOf(size));
    return out;
  }
  if (size < kHeaderSize) {
    out.warning = textf("Ignoring mirror data, short DoIP payload, VGW_MM_553 (Size=%d)", intOf(size));
    return out;
  }
  // The header fields read here are 2 skipped bytes, version, sequence, 32-bit base time and
  // 16-bit records length, ten bytes in all.
  ByteReader header(payload.first(kHeaderSize));
  header.skip(2);
  const std::uint8_t version = header.u8();
  out.sequence = header.u8();
  out.baseTimestamp = header.u32();
  const std::uint16_t length = header.u16();
  if (version != kProtocolVersion) {
    out.warning = textf("Ignoring mirror data, unsupported protocol version 0x%02x, VGW_MM_617", version);
    return out;
  }
  if (length > kMaxRecordsLength) {
    out.warning = textf("Ignoring mirror data, mirror data header length (%d) out or range, VGW_MM_581", length);
    return out;
  }
  // The declared records length must fit in the bytes after the header; extra bytes beyond it are
  // ignored.
  if (length > size - kHeaderSize) {
    out.warning = textf("Ignoring mirror data, mirror data header length(%d) > actual data length (%d)", length,
                        intOf(size - kHeaderSize));
    return out;
  }
  // Only the immediately preceding sequence number is compared, so an older repeat is accepted.
  if (lastSequence && *lastSequence == out.sequence) {
    out.warning = textf("Ignoring mirror data, duplicate sequence number %d", out.sequence);
    return out;
  }
  // Updated once the header is accepted, even when a record below fails.
  lastSequence = out.sequence;
  ByteReader r(payload.subspan(kHeaderSize, length));
  // The first failing record ends the loop; the records read before it are still returned next to
  // the warning.
  while (r.left() > 0) {
    Record rec;
    out.warning = readRecord(r, out.baseTimestamp, rec);
    if (!out.warning.empty()) break;
    out.records.push_back(std::move(rec));
  }
  return out;
}

std::string formatLine(const Record& r) {
  std::string s;
  s.reserve(64 + 4 * r.data.size());
  // Seconds and microseconds are split from the time stamp, e.g. 1000250 prints as "   1.000250 ".
  appendf(s, "%4u.%06u ", r.timestampUs / 1000000u, r.timestampUs % 1000000u);
  switch (r.busType) {
    case kBusCan:
      formatCan(s, r);
      break;
    case kBusFlexRay:
      formatFlexRay(s, r);
      break;
    case kBusLin:
      formatLin(s, r);
      break;
    // parse only returns records of the four known bus types, so this branch receives the MOST
    // records.
    default:
      formatMost(s, r);
      break;
  }
  s += "\n";
  return s;
}

}  // namespace kr7::mirror
