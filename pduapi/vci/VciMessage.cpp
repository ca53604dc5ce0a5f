/*
 * Encodes and decodes the VCI protocol messages declared in VciMessage.h, and formats them for the
 * log. Encoders check sizes and values first, then append fields through ByteWriter. The two
 * vehicle-ID encoders can fail part way through writing, so they run inside appendChecked, which
 * restores out. Decoders first check the type byte and the minimum or exact size with checkHead or
 * checkFixed, then read fields through ByteReader and compare each declared length with the bytes
 * left using checkDeclared. decodeMessage and encodeMessage dispatch on the type byte or on the
 * variant alternative, and describeMessage builds one log line per message.
 */
#include "pduapi/vci/VciMessage.h"

#include "common/ByteReader.h"
#include "common/ByteWriter.h"
#include "pduapi/core/LogSecrets.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

namespace kr7::vci {
namespace {

// The message header: type byte and link handle.
void writeHeader(ByteWriter& w, std::uint8_t type, std::uint16_t hCll) {
  // Most messages start with these three bytes (kVciHeaderSize). VCI_INFO, the remote open and the
  // vehicle-ID response have no link handle and write their own first bytes.
  w.u8(type);
  w.u16(hCll);
}

// Length and count fields are 32-bit, so a container longer than this cannot be described and the
// encoders return TooLarge before writing anything.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Checks the minimum size and the type byte.
VciStatus checkHead(ByteView msg, std::size_t minSize, std::uint8_t type) {
  // The order of the checks decides the status: an empty message is Truncated, and a wrong type
  // byte is reported before a short size, so a 2-byte message of another type gives WrongType.
  if (msg.empty()) return VciStatus::Truncated;
  if (msg[0] != type) return VciStatus::WrongType;
  if (msg.size() < minSize) return VciStatus::Truncated;
  return VciStatus::Ok;
}

// Checks the exact size of a fixed-size message.
VciStatus checkFixed(ByteView msg, std::size_t size, std::uint8_t type) {
  const VciStatus s = checkHead(msg, size, type);
  if (s != VciStatus::Ok) return s;
  // Used for messages without a length field. A longer message gives BadLength instead of being
  // accepted with its trailing bytes ignored.
  return msg.size() == size ? VciStatus::Ok : VciStatus::BadLength;
}

// A declared length against the bytes that follow it.
VciStatus checkDeclared(std::uint64_t declared, std::size_t remaining) {
  // Example: declared 10 with 8 bytes left gives Truncated, and declared 10 with 12 bytes left
  // gives BadLength; only an exact match is Ok.
  if (declared > remaining) return VciStatus::Truncated;
  if (declared < remaining) return VciStatus::BadLength;
  return VciStatus::Ok;
}

bool isShortType(std::uint8_t type) {
  // The five header-only types. encodeShort and decodeShort refuse any other type byte.
  return type == VCI_CMD_CLOSE || type == VCI_CMD_ECHO_REQ || type == VCI_ECHO_RESP ||
         type == VCI_CMD_RDP_CLOSE_NOTICE || type == VCI_CMD_J2534_VCI_LOST;
}

void encodeExpected(const VciExpectedResponse& e, ByteWriter& w) {
  // The layout is type (1) + acceptance ID (4) + M (4) + U (4) = 13 bytes, then M interleaved
  // mask/pattern byte pairs, then U 4-byte IDs. encodeRequest has already checked that mask and
  // pattern have the same length.
  w.u8(e.responseType);
  w.u32(e.acceptanceId);
  w.u32(static_cast<std::uint32_t>(e.mask.size()));
  w.u32(static_cast<std::uint32_t>(e.uniqueRespIds.size()));
  for (std::size_t i = 0; i < e.mask.size(); ++i) {
    w.u8(e.mask[i]);
    w.u8(e.pattern[i]);
  }
  for (const std::uint32_t id : e.uniqueRespIds) w.u32(id);
}

VciStatus decodeExpected(ByteReader& r, VciExpectedResponse& e) {
  if (!r.has(kVciExpectedResponseHeaderSize)) return VciStatus::Truncated;
  e.responseType = r.u8();
  e.acceptanceId = r.u32();
  const std::uint32_t m = r.u32();
  const std::uint32_t u = r.u32();
  // The sum is computed in 64 bits so that counts near 2^32 cannot wrap. It is checked before the
  // resizes, so a forged count fails without allocating. Example: m=3, u=2 needs 14 bytes.
  if (!r.has(2ull * m + 4ull * u)) return VciStatus::Truncated;
  e.mask.resize(m);
  e.pattern.resize(m);
  for (std::uint32_t i = 0; i < m; ++i) {
    e.mask[i] = r.u8();
    e.pattern[i] = r.u8();
  }
  e.uniqueRespIds.resize(u);
  for (auto& id : e.uniqueRespIds) id = r.u32();
  return VciStatus::Ok;
}

VciStatus encodeAddress(const VciIpAddress& a, ByteWriter& w) {
  // A family byte followed by 4 or 16 address bytes. For any other family nothing is written, but
  // the caller has already written the message head, which is why it runs inside appendChecked.
  if (a.family == 4) {
    w.u8(4);
    w.bytes(ByteView(a.bytes.data(), 4));
  } else if (a.family == 6) {
    w.u8(6);
    w.bytes(ByteView(a.bytes.data(), 16));
  } else {
    return VciStatus::BadValue;
  }
  return VciStatus::Ok;
}

VciStatus decodeAddress(ByteReader& r, VciIpAddress& a) {
  if (!r.has(1)) return VciStatus::Truncated;
  // Resetting first zeroes the unused tail of bytes, so a decoded IPv4 address compares equal to
  // one built with default bytes.
  a = VciIpAddress{};
  a.family = r.u8();
  // n stays 0 for a family other than 4 or 6, which is rejected before any address byte is read.
  const std::size_t n = a.family == 4 ? 4 : a.family == 6 ? 16 : 0;
  if (n == 0) return VciStatus::BadValue;
  if (!r.has(n)) return VciStatus::Truncated;
  for (std::size_t i = 0; i < n; ++i) a.bytes[i] = r.u8();
  return VciStatus::Ok;
}

// Appends on success only.
template <typename Fn>
VciStatus appendChecked(Bytes& out, Fn&& fn) {
  // Rolls back to the size before the call, so the earlier contents of out survive. Example: out
  // held 5 bytes, fn wrote 20 and then failed, and out is back to 5 bytes.
  const std::size_t before = out.size();
  const VciStatus s = fn();
  if (s != VciStatus::Ok) out.resize(before);
  return s;
}

}  // namespace

const char* vciMsgTypeName(std::uint8_t type) noexcept {
  static constexpr const char* kNames[] = {
      "VCI_CMD_OPEN",
      "VCI_CMD_CLOSE",
      "VCI_CMD_REQ",
      "VCI_CMD_RESP",
      "VCI_CMD_ERR",
      "VCI_CMD_PARAM",
      "VCI_CMD_IOC",
      "VCI_CMD_IOR",
      "VCI_CMD_DATA",
      "VCI_INFO",
      "VCI_CMD_ECHO_REQ",
      "VCI_ECHO_RESP",
      "VCI_CMD_VEHICLE_ID_REQUEST",
      "VCI_CMD_VEHICLE_ID_RESPONSE",
  };
  // Indexed by type. The table covers types 0..13, so 14, 15 and anything higher give "unknown".
  return type < std::size(kNames) ? kNames[type] : "unknown";
}

const char* vciStatusName(VciStatus s) noexcept {
  switch (s) {
    case VciStatus::Ok:
      return "ok";
    case VciStatus::Truncated:
      return "truncated";
    case VciStatus::BadLength:
      return "bad length";
    case VciStatus::WrongType:
      return "wrong type";
    case VciStatus::BadValue:
      return "bad value";
    case VciStatus::TooLarge:
      return "too large";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

std::uint32_t vciResultFlags(std::uint8_t rxFlags) noexcept {
  std::uint32_t flags = 0;
  // Each receive bit maps to one result flag, and other bits are ignored. Example: rxFlags 0x05
  // gives 0x80000100.
  if (rxFlags & kVciRxFlag100) flags |= 0x100u;
  if (rxFlags & kVciRxFlag20000) flags |= 0x20000u;
  if (rxFlags & kVciRxFlag80000000) flags |= 0x80000000u;
  return flags;
}

bool vciPeekType(ByteView msg, std::uint8_t& type) noexcept {
  // On an empty message type is left untouched.
  if (msg.empty()) return false;
  type = msg[0];
  return true;
}

bool vciPeekLinkHandle(ByteView msg, std::uint16_t& hCll) noexcept {
  // Only checks that three bytes exist. For VCI_INFO and the vehicle-ID response, bytes 1-2 belong
  // to other fields, so the value read there is no link handle.
  if (msg.size() < kVciHeaderSize) return false;
  hCll = vciGet16(msg.data() + 1);
  return true;
}

// ---------------------------------------------------------------- encoders

VciStatus encodeOpen(const VciOpen& m, Bytes& out) {
  // 3 header bytes + 4 single bytes + two u32 = 15 bytes, the size decodeOpen requires.
  ByteWriter w(out);
  writeHeader(w, VCI_CMD_OPEN, m.hCll);
  w.u8(m.pin1);
  w.u8(m.pin2);
  w.u8(m.flags);
  w.u8(m.channel);
  w.u32(m.busType);
  w.u32(m.protocol);
  return VciStatus::Ok;
}

VciStatus encodeRemoteOpen(const VciRemoteOpen& m, Bytes& out) {
  ByteWriter w(out);
  // Three bytes with no link handle. decodeMessage tells this form apart from VciOpen by that size
  // alone.
  w.u8(VCI_CMD_OPEN);
  w.u8(m.state);
  w.u8(m.reserved);
  return VciStatus::Ok;
}

VciStatus encodeShort(const VciShort& m, Bytes& out) {
  // Checked before the first write, so out stays unchanged on WrongType.
  if (!isShortType(m.type)) return VciStatus::WrongType;
  ByteWriter w(out);
  writeHeader(w, m.type, m.hCll);
  return VciStatus::Ok;
}

VciStatus encodeRequest(const VciRequest& m, Bytes& out) {
  // All checks come before the first write, because this encoder does not use appendChecked.
  if (m.data.size() > kMax32 || m.tempParams.size() > kMax32) return VciStatus::TooLarge;
  if (m.expected.size() > 255) return VciStatus::TooLarge;
  for (const auto& e : m.expected) {
    if (e.mask.size() != e.pattern.size()) return VciStatus::BadValue;
    if (e.mask.size() > kMax32 || e.uniqueRespIds.size() > kMax32) return VciStatus::TooLarge;
  }
  ByteWriter w(out);
  // Only a capacity hint: 64 covers the 30-byte fixed part, and 16 per entry covers the 13-byte
  // expected-response head.
  std::size_t size = 64 + m.data.size() + m.tempParams.size();
  for (const auto& e : m.expected) size += 16 + 2 * e.mask.size() + 4 * e.uniqueRespIds.size();
  w.reserve(size);
  writeHeader(w, VCI_CMD_REQ, m.hCll);
  w.u32(m.hCoP);
  w.u32(m.time);
  // Signed cycle counts are sent as their 32-bit pattern (-1 becomes 0xFFFFFFFF), and
  // decodeRequest casts them back.
  w.u32(static_cast<std::uint32_t>(m.numSendCycles));
  w.u32(static_cast<std::uint32_t>(m.numReceiveCycles));
  w.u8(m.flags);
  w.u8(m.copType);
  w.u32(static_cast<std::uint32_t>(m.data.size()));
  w.u32(static_cast<std::uint32_t>(m.tempParams.size()));
  // The count fits one byte because of the 255 limit checked above.
  w.u8(static_cast<std::uint8_t>(m.expected.size()));
  w.bytes(m.data);
  w.bytes(m.tempParams);
  for (const auto& e : m.expected) encodeExpected(e, w);
  return VciStatus::Ok;
}

VciStatus encodeResponse(const VciResponse& m, Bytes& out) {
  // Only a range check. All four header bytes and one footer byte are written below whatever the
  // counts say.
  if (m.numHeaderBytes > kVciMaxHeaderBytes || m.numFooterBytes > kVciMaxFooterBytes) return VciStatus::BadValue;
  if (m.data.size() > kMax32) return VciStatus::TooLarge;
  ByteWriter w(out);
  writeHeader(w, VCI_CMD_RESP, m.hCll);
  w.u32(m.hCoP);
  w.u32(m.uniqueRespId);
  w.u32(m.acceptanceId);
  w.u32(m.txDoneTime);
  w.u32(m.startMsgTime);
  w.u8(m.rxFlags);
  w.u8(m.numHeaderBytes);
  w.bytes(m.header);
  w.u8(m.numFooterBytes);
  w.u8(m.footer);
  // The length field comes right before the data, and decodeResponse compares it exactly with the
  // bytes that follow.
  const auto length = w.reserveLength(4);
  w.bytes(m.data);
  w.fill(length);
  return VciStatus::Ok;
}

VciStatus encodeErr(const VciErr& m, Bytes& out) {
  ByteWriter w(out);
  // 3 + 4 + 4 + 2 = 13 bytes, kVciErrSize.
  writeHeader(w, VCI_CMD_ERR, m.hCll);
  w.u32(m.hCoP);
  w.u32(m.timestamp);
  w.u16(m.code);
  return VciStatus::Ok;
}

VciStatus encodeParam(const VciParam& m, Bytes& out) {
  if (m.data.size() > kMax32) return VciStatus::TooLarge;
  ByteWriter w(out);
  writeHeader(w, VCI_CMD_PARAM, m.hCll);
  w.u32(m.hCoP);
  w.u8(m.kind);
  const auto length = w.reserveLength(4);
  w.bytes(m.data);
  w.fill(length);
  return VciStatus::Ok;
}

VciStatus encodeParamRestore(std::uint16_t hCll, std::uint32_t hCoP, std::uint8_t kind, Bytes& out) {
  // Only kinds 4 and 5 have a restore form. It is the 12-byte param head with length 0, then a
  // zero pad byte, which is the 13-byte shape decodeParam accepts.
  if (kind != kVciParamRestoreAppTp && kind != kVciParamRestorePhys) return VciStatus::BadValue;
  ByteWriter w(out);
  writeHeader(w, VCI_CMD_PARAM, hCll);
  w.u32(hCoP);
  w.u8(kind);
  // The length is 0 even though a pad byte follows.
  w.u32(0);
  w.u8(0);
  return VciStatus::Ok;
}

VciStatus encodeIoc(const VciIoc& m, Bytes& out) {
  ByteWriter w(out);
  writeHeader(w, VCI_CMD_IOC, m.hCll);
  w.u8(m.code);
  w.u32(m.input1);
  w.u32(m.input2);
  return VciStatus::Ok;
}

VciStatus encodeIor(const VciIor& m, Bytes& out) {
  ByteWriter w(out);
  writeHeader(w, VCI_CMD_IOR, m.hCll);
  w.u8(m.code);
  w.u32(m.value1);
  w.u32(m.value2);
  return VciStatus::Ok;
}

VciStatus encodeData(const VciData& m, Bytes& out) {
  if (m.data.size() > kMax32) return VciStatus::TooLarge;
  ByteWriter w(out);
  writeHeader(w, VCI_CMD_DATA, m.hCll);
  w.u8(m.subCommand);
  const auto length = w.reserveLength(4);
  w.bytes(m.data);
  w.fill(length);
  return VciStatus::Ok;
}

VciStatus encodeInfo(const VciInfo& m, Bytes& out) {
  // decodeInfo stops at the first zero byte, so text with a zero inside would not come back whole.
  if (m.text.find('\0') != std::string::npos) return VciStatus::BadValue;
  ByteWriter w(out);
  // No link handle: byte 1 is the unused byte and bytes 2-9 are value and time, 10 bytes in all
  // (kVciInfoHeaderSize).
  w.u8(VCI_INFO);
  w.u8(m.unused);
  w.u32(m.value);
  w.u32(m.timeUs);
  w.bytes(ByteView(reinterpret_cast<const std::uint8_t*>(m.text.data()), m.text.size()));
  // The terminator that decodeInfo looks for.
  w.u8(0);
  return VciStatus::Ok;
}

VciStatus encodeVehicleIdRequest(const VciVehicleIdRequest& m, Bytes& out) {
  // Both counts go into 16-bit fields.
  if (m.doipRequest.size() > 0xFFFF || m.targets.size() > 0xFFFF) return VciStatus::TooLarge;
  return appendChecked(out, [&] {
    ByteWriter w(out);
    // The request concerns no link, so the handle is kVciNoLink.
    writeHeader(w, VCI_CMD_VEHICLE_ID_REQUEST, kVciNoLink);
    w.u64(m.token);
    w.u16(static_cast<std::uint16_t>(m.doipRequest.size()));
    w.u16(static_cast<std::uint16_t>(m.targets.size()));
    w.u32(m.timeoutMs);
    w.bytes(m.doipRequest);
    for (const auto& a : m.targets) {
      const VciStatus s = encodeAddress(a, w);
      if (s != VciStatus::Ok) return s;
    }
    return VciStatus::Ok;
  });
}

VciStatus encodeVehicleIdResponse(const VciVehicleIdResponse& m, Bytes& out) {
  if (m.doipMessage.size() > 0xFFFF) return VciStatus::TooLarge;
  return appendChecked(out, [&] {
    ByteWriter w(out);
    // No link handle: bytes 1-8 are the token, and the fixed part is 1 + 8 + 2 + 1 = 12 bytes. The
    // decoder infers the optional sender from the bytes left after the DoIP message.
    w.u8(VCI_CMD_VEHICLE_ID_RESPONSE);
    w.u64(m.token);
    w.u16(static_cast<std::uint16_t>(m.doipMessage.size()));
    w.u8(m.result);
    w.bytes(m.doipMessage);
    return m.hasSender ? encodeAddress(m.sender, w) : VciStatus::Ok;
  });
}

VciStatus encodeCanSlot(const VciCanSlot& slot, Bytes& out) {
  if (slot.data.size() > kVciMaxCanData) return VciStatus::TooLarge;
  ByteWriter w(out);
  // The length byte counts itself and the 12 header bytes. Example: 8 data bytes give 21, and the
  // padding below brings the slot to 1 + 12 + 8 + 56 = 77 bytes.
  w.u8(static_cast<std::uint8_t>(kVciRawCanSlotHeaderSize + slot.data.size()));
  w.u32(slot.timestamp);
  w.u32(slot.acceptanceId);
  w.u32(slot.canId);
  w.bytes(slot.data);
  // Zero-fills up to 64 data bytes so every slot has the same size.
  out.resize(out.size() + (kVciMaxCanData - slot.data.size()), 0);
  return VciStatus::Ok;
}

VciStatus encodeFilter(const VciFilter& f, Bytes& out) {
  ByteWriter w(out);
  // A 36-byte record: three u32 values, then the 12-byte mask and the 12-byte pattern, as
  // decodeFilters expects.
  w.u32(f.filterType);
  w.u32(f.filterNumber);
  w.u32(f.compareSize);
  w.bytes(f.mask);
  w.bytes(f.pattern);
  return VciStatus::Ok;
}

VciStatus encodeParamValues(std::span<const VciParamValue> values, Bytes& out) {
  ByteWriter w(out);
  for (const auto& v : values) {
    // 8 bytes per pair, and decodeParamValues requires a multiple of 8.
    w.u32(v.comParamId);
    w.u32(v.value);
  }
  return VciStatus::Ok;
}

VciStatus encodeUridTable(std::uint8_t count, ByteView table, Bytes& out) {
  ByteWriter w(out);
  // The count is written as given; whether it agrees with the table size is not checked here.
  w.u8(count);
  w.bytes(table);
  return VciStatus::Ok;
}

// ---------------------------------------------------------------- decoders

VciStatus decodeOpen(ByteView msg, VciOpen& out) {
  const VciStatus s = checkFixed(msg, kVciOpenSize, VCI_CMD_OPEN);
  if (s != VciStatus::Ok) return s;
  ByteReader r(msg);
  // Skips the type byte that checkFixed already matched.
  r.skip(1);
  out.hCll = r.u16();
  out.pin1 = r.u8();
  out.pin2 = r.u8();
  out.flags = r.u8();
  out.channel = r.u8();
  out.busType = r.u32();
  out.protocol = r.u32();
  return VciStatus::Ok;
}

VciStatus decodeRemoteOpen(ByteView msg, VciRemoteOpen& out) {
  // Exactly 3 bytes, where bytes 1-2 are state and reserved rather than a link handle.
  const VciStatus s = checkFixed(msg, kVciHeaderSize, VCI_CMD_OPEN);
  if (s != VciStatus::Ok) return s;
  out.state = msg[1];
  out.reserved = msg[2];
  return VciStatus::Ok;
}

VciStatus decodeShort(ByteView msg, VciShort& out) {
  if (msg.empty()) return VciStatus::Truncated;
  // The type is checked against the five short types first. The checkFixed call then only enforces
  // the exact 3-byte size.
  if (!isShortType(msg[0])) return VciStatus::WrongType;
  const VciStatus s = checkFixed(msg, kVciHeaderSize, msg[0]);
  if (s != VciStatus::Ok) return s;
  out.type = msg[0];
  out.hCll = vciGet16(msg.data() + 1);
  return VciStatus::Ok;
}

VciStatus decodeRequest(ByteView msg, VciRequest& out) {
  const VciStatus s = checkHead(msg, kVciReqHeaderSize, VCI_CMD_REQ);
  if (s != VciStatus::Ok) return s;
  ByteReader r(msg);
  r.skip(1);
  out.hCll = r.u16();
  out.hCoP = r.u32();
  out.time = r.u32();
  // The cast back restores negative cycle counts.
  out.numSendCycles = static_cast<std::int32_t>(r.u32());
  out.numReceiveCycles = static_cast<std::int32_t>(r.u32());
  out.flags = r.u8();
  out.copType = r.u8();
  const std::uint32_t d = r.u32();
  const std::uint32_t t = r.u32();
  const std::uint8_t count = r.u8();
  // A 64-bit sum, so two large lengths cannot wrap past the check.
  if (!r.has(std::uint64_t{d} + t)) return VciStatus::Truncated;
  r.bytes(d, out.data);
  r.bytes(t, out.tempParams);
  out.expected.clear();
  // count is at most 255, so this resize stays small. Entries are decoded in order, and the first
  // failure is returned with out partly filled.
  out.expected.resize(count);
  for (auto& e : out.expected) {
    const VciStatus es = decodeExpected(r, e);
    if (es != VciStatus::Ok) return es;
  }
  // Any byte after the last expected response gives BadLength.
  return r.left() == 0 ? VciStatus::Ok : VciStatus::BadLength;
}

VciStatus decodeResponse(ByteView msg, VciResponse& out) {
  const VciStatus s = checkHead(msg, kVciRespHeaderSize, VCI_CMD_RESP);
  if (s != VciStatus::Ok) return s;
  ByteReader r(msg);
  r.skip(1);
  out.hCll = r.u16();
  out.hCoP = r.u32();
  out.uniqueRespId = r.u32();
  out.acceptanceId = r.u32();
  out.txDoneTime = r.u32();
  out.startMsgTime = r.u32();
  out.rxFlags = r.u8();
  out.numHeaderBytes = r.u8();
  // All four header bytes are read whatever numHeaderBytes says, matching the encoder.
  r.array(out.header);
  out.numFooterBytes = r.u8();
  out.footer = r.u8();
  const std::uint32_t n = r.u32();
  // Checked after the fields are read, so on BadValue out already holds them. decodeMessage avoids
  // exposing that by decoding into a temporary record.
  if (out.numHeaderBytes > kVciMaxHeaderBytes || out.numFooterBytes > kVciMaxFooterBytes) return VciStatus::BadValue;
  const VciStatus ls = checkDeclared(n, r.left());
  if (ls != VciStatus::Ok) return ls;
  r.bytes(n, out.data);
  return VciStatus::Ok;
}

VciStatus decodeErr(ByteView msg, VciErr& out) {
  const VciStatus s = checkFixed(msg, kVciErrSize, VCI_CMD_ERR);
  if (s != VciStatus::Ok) return s;
  ByteReader r(msg);
  r.skip(1);
  out.hCll = r.u16();
  out.hCoP = r.u32();
  out.timestamp = r.u32();
  out.code = r.u16();
  return VciStatus::Ok;
}

VciStatus decodeParam(ByteView msg, VciParam& out) {
  const VciStatus s = checkHead(msg, kVciParamHeaderSize, VCI_CMD_PARAM);
  if (s != VciStatus::Ok) return s;
  ByteReader r(msg);
  r.skip(1);
  out.hCll = r.u16();
  out.hCoP = r.u32();
  out.kind = r.u8();
  const std::uint32_t n = r.u32();
  // Only the restore kinds may have a length of 0 with exactly one byte left, and the value of
  // that byte is not checked. Any other kind in this shape fails checkDeclared with BadLength.
  if (n == 0 && r.left() == 1 && (out.kind == kVciParamRestoreAppTp || out.kind == kVciParamRestorePhys)) {
    out.data.clear();  // restore request with its pad byte
    return VciStatus::Ok;
  }
  const VciStatus ls = checkDeclared(n, r.left());
  if (ls != VciStatus::Ok) return ls;
  r.bytes(n, out.data);
  return VciStatus::Ok;
}

VciStatus decodeIoc(ByteView msg, VciIoc& out) {
  const VciStatus s = checkFixed(msg, kVciIocSize, VCI_CMD_IOC);
  if (s != VciStatus::Ok) return s;
  ByteReader r(msg);
  r.skip(1);
  out.hCll = r.u16();
  out.code = r.u8();
  out.input1 = r.u32();
  out.input2 = r.u32();
  return VciStatus::Ok;
}

VciStatus decodeIor(ByteView msg, VciIor& out) {
  const VciStatus s = checkFixed(msg, kVciIorSize, VCI_CMD_IOR);
  if (s != VciStatus::Ok) return s;
  ByteReader r(msg);
  r.skip(1);
  out.hCll = r.u16();
  out.code = r.u8();
  out.value1 = r.u32();
  out.value2 = r.u32();
  return VciStatus::Ok;
}

VciStatus decodeData(ByteView msg, VciData& out) {
  const VciStatus s = checkHead(msg, kVciDataHeaderSize, VCI_CMD_DATA);
  if (s != VciStatus::Ok) return s;
  ByteReader r(msg);
  r.skip(1);
  out.hCll = r.u16();
  out.subCommand = r.u8();
  const std::uint32_t n = r.u32();
  // Example: n=5 with 5 bytes left gives Ok and 5 bytes of data; with 6 bytes left it gives
  // BadLength.
  const VciStatus ls = checkDeclared(n, r.left());
  if (ls != VciStatus::Ok) return ls;
  r.bytes(n, out.data);
  return VciStatus::Ok;
}

VciStatus decodeInfo(ByteView msg, VciInfo& out) {
  const VciStatus s = checkHead(msg, kVciInfoHeaderSize, VCI_INFO);
  if (s != VciStatus::Ok) return s;
  ByteReader r(msg);
  r.skip(1);
  out.unused = r.u8();
  out.value = r.u32();
  out.timeUs = r.u32();
  // The text ends at its zero byte, or with the message when the VCI left it out.
  const ByteView rest = r.rest();
  // No length check for this type: bytes after the zero are ignored, and a missing zero is
  // allowed.
  std::size_t len = 0;
  while (len < rest.size() && rest[len] != 0) ++len;
  out.text.assign(reinterpret_cast<const char*>(rest.data()), len);
  return VciStatus::Ok;
}

VciStatus decodeVehicleIdRequest(ByteView msg, VciVehicleIdRequest& out) {
  const VciStatus s = checkHead(msg, kVciVehicleIdRequestHeaderSize, VCI_CMD_VEHICLE_ID_REQUEST);
  if (s != VciStatus::Ok) return s;
  ByteReader r(msg);
  // Skips the type byte and the link handle, which is not stored in the record.
  r.skip(3);
  out.token = r.u64();
  const std::uint16_t len = r.u16();
  const std::uint16_t count = r.u16();
  out.timeoutMs = r.u32();
  // The DoIP request length is a 16-bit field checked against the bytes left.
  if (!r.has(len)) return VciStatus::Truncated;
  r.bytes(len, out.doipRequest);
  // Each address takes at least 5 bytes: a forged count fails before the list grows.
  if (!r.has(5ull * count)) return VciStatus::Truncated;
  out.targets.clear();
  out.targets.resize(count);
  for (auto& a : out.targets) {
    const VciStatus as = decodeAddress(r, a);
    if (as != VciStatus::Ok) return as;
  }
  // Bytes after the last target give BadLength.
  return r.left() == 0 ? VciStatus::Ok : VciStatus::BadLength;
}

VciStatus decodeVehicleIdResponse(ByteView msg, VciVehicleIdResponse& out) {
  const VciStatus s = checkHead(msg, kVciVehicleIdResponseHeaderSize, VCI_CMD_VEHICLE_ID_RESPONSE);
  if (s != VciStatus::Ok) return s;
  ByteReader r(msg);
  r.skip(1);
  out.token = r.u64();
  const std::uint16_t len = r.u16();
  out.result = r.u8();
  if (!r.has(len)) return VciStatus::Truncated;
  r.bytes(len, out.doipMessage);
  // The sender is present exactly when bytes remain. One byte holding a valid family but no
  // address bytes gives Truncated.
  out.hasSender = r.left() > 0;
  out.sender = VciIpAddress{};
  if (out.hasSender) {
    const VciStatus as = decodeAddress(r, out.sender);
    if (as != VciStatus::Ok) return as;
  }
  return r.left() == 0 ? VciStatus::Ok : VciStatus::BadLength;
}

VciStatus decodeCanSlots(ByteView slots, std::vector<VciCanSlot>& out) {
  // Only whole slots are accepted: 154 bytes give 2 slots, and 150 bytes give BadLength.
  if (slots.size() % kVciRawCanSlotSize != 0) return VciStatus::BadLength;
  out.clear();
  out.reserve(slots.size() / kVciRawCanSlotSize);
  for (std::size_t off = 0; off < slots.size(); off += kVciRawCanSlotSize) {
    ByteReader r(slots.subspan(off, kVciRawCanSlotSize));
    const std::uint8_t len = r.u8();
    // len counts the length byte itself, so 13 means no data and 77 means 64 bytes. On BadValue,
    // out keeps the slots decoded so far.
    if (len < kVciRawCanSlotHeaderSize || len > kVciRawCanSlotSize) return VciStatus::BadValue;
    VciCanSlot slot;
    slot.timestamp = r.u32();
    slot.acceptanceId = r.u32();
    slot.canId = r.u32();
    // The bytes past len are padding. They are skipped because each slot gets its own reader at
    // the next 77-byte offset.
    r.bytes(len - kVciRawCanSlotHeaderSize, slot.data);
    out.push_back(std::move(slot));
  }
  return VciStatus::Ok;
}

VciStatus decodeFilters(ByteView data, std::vector<VciFilter>& out) {
  // Only whole 36-byte records are accepted. Example: 72 bytes give 2 filters, and 70 bytes give
  // BadLength.
  if (data.size() % kVciFilterRecordSize != 0) return VciStatus::BadLength;
  out.clear();
  out.reserve(data.size() / kVciFilterRecordSize);
  ByteReader r(data);
  while (r.left() > 0) {
    VciFilter f;
    f.filterType = r.u32();
    f.filterNumber = r.u32();
    f.compareSize = r.u32();
    r.array(f.mask);
    r.array(f.pattern);
    out.push_back(f);
  }
  return VciStatus::Ok;
}

VciStatus decodeParamValues(ByteView data, std::vector<VciParamValue>& out) {
  // 8 bytes per {ComParamId, value} pair.
  if (data.size() % 8 != 0) return VciStatus::BadLength;
  out.clear();
  out.reserve(data.size() / 8);
  ByteReader r(data);
  while (r.left() > 0) {
    VciParamValue v;
    v.comParamId = r.u32();
    v.value = r.u32();
    out.push_back(v);
  }
  return VciStatus::Ok;
}

// ---------------------------------------------------------------- any message

namespace {
template <typename T, typename Fn>
VciStatus decodeInto(ByteView msg, VciMessage& out, Fn fn) {
  // Decodes into a fresh record, so out changes only when the result is Ok.
  T rec;
  const VciStatus s = fn(msg, rec);
  if (s == VciStatus::Ok) out = std::move(rec);
  return s;
}
}  // namespace

VciStatus decodeMessage(ByteView msg, VciMessage& out) {
  if (msg.empty()) return VciStatus::Truncated;
  switch (msg[0]) {
    case VCI_CMD_OPEN:
      // A 3-byte OPEN is the remote form. Any other size goes to decodeOpen, which accepts only
      // exactly 15 bytes.
      if (msg.size() == kVciHeaderSize) return decodeInto<VciRemoteOpen>(msg, out, decodeRemoteOpen);
      return decodeInto<VciOpen>(msg, out, decodeOpen);
    case VCI_CMD_CLOSE:
    case VCI_CMD_ECHO_REQ:
    case VCI_ECHO_RESP:
    case VCI_CMD_RDP_CLOSE_NOTICE:
    case VCI_CMD_J2534_VCI_LOST:
      return decodeInto<VciShort>(msg, out, decodeShort);
    case VCI_CMD_REQ:
      return decodeInto<VciRequest>(msg, out, decodeRequest);
    case VCI_CMD_RESP:
      return decodeInto<VciResponse>(msg, out, decodeResponse);
    case VCI_CMD_ERR:
      return decodeInto<VciErr>(msg, out, decodeErr);
    case VCI_CMD_PARAM:
      return decodeInto<VciParam>(msg, out, decodeParam);
    case VCI_CMD_IOC:
      return decodeInto<VciIoc>(msg, out, decodeIoc);
    case VCI_CMD_IOR:
      return decodeInto<VciIor>(msg, out, decodeIor);
    case VCI_CMD_DATA:
      return decodeInto<VciData>(msg, out, decodeData);
    case VCI_INFO:
      return decodeInto<VciInfo>(msg, out, decodeInfo);
    case VCI_CMD_VEHICLE_ID_REQUEST:
      return decodeInto<VciVehicleIdRequest>(msg, out, decodeVehicleIdRequest);
    case VCI_CMD_VEHICLE_ID_RESPONSE:
      return decodeInto<VciVehicleIdResponse>(msg, out, decodeVehicleIdResponse);
    // Type bytes not listed above, 16 and up, give WrongType.
    default:
      return VciStatus::WrongType;
  }
}

VciStatus encodeMessage(const VciMessage& m, Bytes& out) {
  return std::visit(
      [&out](const auto& rec) -> VciStatus {
        using T = std::decay_t<decltype(rec)>;
        // The final else catches VciVehicleIdResponse and any alternative not matched above, so a
        // new variant type needs its own branch here.
        if constexpr (std::is_same_v<T, VciOpen>)
          return encodeOpen(rec, out);
        else if constexpr (std::is_same_v<T, VciRemoteOpen>)
          return encodeRemoteOpen(rec, out);
        else if constexpr (std::is_same_v<T, VciShort>)
          return encodeShort(rec, out);
        else if constexpr (std::is_same_v<T, VciRequest>)
          return encodeRequest(rec, out);
        else if constexpr (std::is_same_v<T, VciResponse>)
          return encodeResponse(rec, out);
        else if constexpr (std::is_same_v<T, VciErr>)
          return encodeErr(rec, out);
        else if constexpr (std::is_same_v<T, VciParam>)
          return encodeParam(rec, out);
        else if constexpr (std::is_same_v<T, VciIoc>)
          return encodeIoc(rec, out);
        else if constexpr (std::is_same_v<T, VciIor>)
          return encodeIor(rec, out);
        else if constexpr (std::is_same_v<T, VciData>)
          return encodeData(rec, out);
        else if constexpr (std::is_same_v<T, VciInfo>)
          return encodeInfo(rec, out);
        else if constexpr (std::is_same_v<T, VciVehicleIdRequest>)
          return encodeVehicleIdRequest(rec, out);
        else
          return encodeVehicleIdResponse(rec, out);
      },
      m);
}

// ---------------------------------------------------------------- describe

namespace {

// Bytes from secretFrom on are shown as "**" (UDS keys and authentication data).
std::string hex(ByteView b, std::size_t max, std::size_t secretFrom = kNoSecret) {
  std::string s;
  // At most max bytes are shown, and a longer input is marked with " ...".
  const std::size_t n = b.size() < max ? b.size() : max;
  s.reserve(n * 3 + 4);
  // Holds " XX" plus the terminator.
  char buf[4];
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= secretFrom) {
      // Masked bytes keep their positions. Example: 27 02 AA BB with secretFrom 2 gives "27 02 **
      // **".
      s += i ? " **" : "**";
      continue;
    }
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    s += buf;
  }
  // Example: 40 bytes with max 32 give 32 hex pairs followed by " ...".
  if (n < b.size()) s += " ...";
  return s;
}

std::string address(const VciIpAddress& a) {
  char buf[64];
  // Any family other than 4 is printed as IPv6.
  if (a.family == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
    return buf;
  }
  std::string s;
  // Eight 16-bit groups in lowercase hex, without leading zeros or zero compression, e.g.
  // "fe80:0:0:0:1:2:3:4".
  for (std::size_t i = 0; i < 16; i += 2) {
    std::snprintf(buf, sizeof buf, i ? ":%x" : "%x", vciGet16(a.bytes.data() + i));
    s += buf;
  }
  return s;
}

template <typename... Args>
std::string fmt(const char* format, Args... args) {
  // Output longer than 511 characters is cut off by snprintf.
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

}  // namespace

std::string describeMessage(const VciMessage& m, std::size_t maxDataBytes) {
  return std::visit(
      [maxDataBytes](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, VciOpen>) {
          return fmt("VCI_CMD_OPEN hCll=%u pins=%u,%u flags=0x%02X channel=%u bus=%" PRIu32 " protocol=%" PRIu32,
                     r.hCll, r.pin1, r.pin2, r.flags, r.channel, r.busType, r.protocol);
        } else if constexpr (std::is_same_v<T, VciRemoteOpen>) {
          return fmt("VCI_CMD_OPEN (remote) state=%u", r.state);
        } else if constexpr (std::is_same_v<T, VciShort>) {
          return fmt("%s(%u) hCll=%u", vciMsgTypeName(r.type), r.type, r.hCll);
        } else if constexpr (std::is_same_v<T, VciRequest>) {
          return fmt("VCI_CMD_REQ hCll=%u hCoP=0x%08" PRIX32 " type=0x%02X time=%" PRIu32 " send=%" PRId32
                     " recv=%" PRId32 " flags=0x%02X temp=%zu expected=%zu data=[",
                     r.hCll, r.hCoP, r.copType, r.time, r.numSendCycles, r.numReceiveCycles, r.flags,
                     r.tempParams.size(), r.expected.size()) +
                 hex(r.data, maxDataBytes, udsSecretOffset(r.data.data(), r.data.size())) + "]";
        } else if constexpr (std::is_same_v<T, VciResponse>) {
          return fmt("VCI_CMD_RESP hCll=%u hCoP=0x%08" PRIX32 " urid=0x%08" PRIX32 " acc=%" PRIu32 " tx=%" PRIu32
                     " som=%" PRIu32 " rx=0x%02X data=[",
                     r.hCll, r.hCoP, r.uniqueRespId, r.acceptanceId, r.txDoneTime, r.startMsgTime, r.rxFlags) +
                 hex(r.data, maxDataBytes, udsSecretOffset(r.data.data(), r.data.size())) + "]";
        } else if constexpr (std::is_same_v<T, VciErr>) {
          return fmt("VCI_CMD_ERR hCll=%u hCoP=0x%08" PRIX32 " time=0x%08" PRIX32 " code=%u", r.hCll, r.hCoP,
                     r.timestamp, r.code);
        } else if constexpr (std::is_same_v<T, VciParam>) {
          return fmt("VCI_CMD_PARAM hCll=%u hCoP=0x%08" PRIX32 " kind=%u len=%zu data=[", r.hCll, r.hCoP, r.kind,
                     r.data.size()) +
                 hex(r.data, maxDataBytes) + "]";
        } else if constexpr (std::is_same_v<T, VciIoc>) {
          return fmt("VCI_CMD_IOC hCll=%u code=%u input1=0x%08" PRIX32 " input2=0x%08" PRIX32, r.hCll, r.code, r.input1,
                     r.input2);
        } else if constexpr (std::is_same_v<T, VciIor>) {
          return fmt("VCI_CMD_IOR hCll=%u code=%u value1=0x%08" PRIX32 " value2=0x%08" PRIX32, r.hCll, r.code, r.value1,
                     r.value2);
        } else if constexpr (std::is_same_v<T, VciData>) {
          return fmt("VCI_CMD_DATA hCll=%u sub=%u len=%zu data=[", r.hCll, r.subCommand, r.data.size()) +
                 hex(r.data, maxDataBytes) + "]";
        } else if constexpr (std::is_same_v<T, VciInfo>) {
          std::string text;
          // Control characters and DEL become '.', while bytes at 0x80 and above pass through
          // unchanged.
          for (const char c : r.text) text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '.' : c;
          return fmt("VCI_INFO value=%" PRIu32 " time=%" PRIu32 " text=\"", r.value, r.timeUs) + text + "\"";
        } else if constexpr (std::is_same_v<T, VciVehicleIdRequest>) {
          std::string s = fmt("VCI_CMD_VEHICLE_ID_REQUEST token=0x%016" PRIX64 " timeout=%" PRIu32 " request=[",
                              r.token, r.timeoutMs) +
                          hex(r.doipRequest, maxDataBytes) + "] targets=";
          // Targets are joined by commas without spaces; an empty list prints nothing after
          // "targets=".
          for (std::size_t i = 0; i < r.targets.size(); ++i) s += (i ? "," : "") + address(r.targets[i]);
          return s;
        } else {
          std::string s =
              fmt("VCI_CMD_VEHICLE_ID_RESPONSE token=0x%016" PRIX64 " result=%u message=[", r.token, r.result) +
              hex(r.doipMessage, maxDataBytes) + "]";
          if (r.hasSender) s += " sender=" + address(r.sender);
          return s;
        }
      },
      m);
}

}  // namespace kr7::vci
