/*
 * Builds, normalises and converts the packed records declared in DeviceRecord.h. Records start
 * from the make functions, which zero every byte and set length, id and type. Encode and decode
 * copy the bytes whole and turn only the numeric fields big-endian, so text fields travel
 * unchanged. terminateFields is applied to decoded records before their text is read. The V1
 * conversions copy field by field through fieldText and setField, so no text runs past a field's
 * width.
 */
#include "common/DeviceRecord.h"

namespace kr7 {
namespace {

template <size_t N>
void terminate(char (&field)[N]) noexcept {
  // Forces the last byte to NUL, so a field filled to its full width loses its last character; an
  // 8-character serial number keeps 7.
  field[N - 1] = '\0';
}

// Copies a text field with at most `maxChars` characters into another field.
template <size_t N, size_t M>
void copyField(char (&to)[N], const char (&from)[M], size_t maxChars) noexcept {
  std::string_view text = fieldText(from);
  if (text.size() > maxChars) text = text.substr(0, maxChars);
  setField(to, text);
}

}  // namespace

void terminateFields(DeviceRecord& r) noexcept {
  terminate(r.szId);
  terminate(r.szType);
  terminate(r.szAddrIPV4);
  terminate(r.szAddrIPV6);
  terminate(r.szStatus);
  terminate(r.szSerialNumber);
  terminate(r.szClip);
  terminate(r.szAlias);
  terminate(r.szHostAddrIPV4);
  terminate(r.szHostAddrIPV6);
  terminate(r.szHostAlias);
}

void terminateFields(DeviceRecordV1& r) noexcept {
  terminate(r.szId);
  terminate(r.szType);
  terminate(r.szAddrIPV4);
  terminate(r.szStatus);
  terminate(r.szSerialNumber);
  terminate(r.szClip);
  terminate(r.szAlias);
  terminate(r.szHostAddrIPV4);
  terminate(r.szHostAlias);
}

DeviceRecord makeDeviceRecord() noexcept {
  DeviceRecord r;
  std::memset(&r, 0, sizeof r);
  r.dwLength = kDeviceRecordSize;
  setField(r.szId, kDiscoveryId);
  setField(r.szType, kTypeRecord);
  return r;
}

DeviceRecordV1 makeDeviceRecordV1() noexcept {
  DeviceRecordV1 r;
  std::memset(&r, 0, sizeof r);
  r.dwLength = kDeviceRecordV1Size;
  setField(r.szId, kDiscoveryId);
  setField(r.szType, kTypeRecordV1);
  return r;
}

void encodeDeviceRecord(const DeviceRecord& record, uint8_t* out) noexcept {
  std::memcpy(out, &record, kDeviceRecordSize);
  // The memcpy puts host-order numbers in place, and these stores then overwrite them big-endian,
  // so the two steps must stay in this order.
  storeBe32(out + offsetof(DeviceRecord, dwLength), record.dwLength);
  storeBe32(out + offsetof(DeviceRecord, dwItemOffset), record.dwItemOffset);
}

DeviceRecord decodeDeviceRecord(const uint8_t* in) noexcept {
  DeviceRecord r;
  std::memcpy(&r, in, kDeviceRecordSize);
  r.dwLength = loadBe32(in + offsetof(DeviceRecord, dwLength));
  r.dwItemOffset = loadBe32(in + offsetof(DeviceRecord, dwItemOffset));
  return r;
}

void encodeDeviceRecordV1(const DeviceRecordV1& record, uint8_t* out) noexcept {
  std::memcpy(out, &record, kDeviceRecordV1Size);
  storeBe32(out + offsetof(DeviceRecordV1, dwLength), record.dwLength);
}

DeviceRecordV1 decodeDeviceRecordV1(const uint8_t* in) noexcept {
  DeviceRecordV1 r;
  std::memcpy(&r, in, kDeviceRecordV1Size);
  r.dwLength = loadBe32(in + offsetof(DeviceRecordV1, dwLength));
  return r;
}

DeviceRecord recordFromV1(const DeviceRecordV1& v1) noexcept {
  // szType stays "101" and the IPv6 fields and reserved area stay zero, as makeDeviceRecord left
  // them.
  DeviceRecord r = makeDeviceRecord();
  copyField(r.szId, v1.szId, sizeof r.szId - 1);
  // Addresses keep at most 18 characters, which for the 19-byte IPv4 fields is also the width
  // minus one.
  copyField(r.szAddrIPV4, v1.szAddrIPV4, 18);
  copyField(r.szStatus, v1.szStatus, sizeof r.szStatus - 1);
  copyField(r.szSerialNumber, v1.szSerialNumber, sizeof r.szSerialNumber - 1);
  copyField(r.szClip, v1.szClip, sizeof r.szClip - 1);
  copyField(r.szAlias, v1.szAlias, sizeof r.szAlias - 1);
  copyField(r.szHostAddrIPV4, v1.szHostAddrIPV4, 18);
  copyField(r.szHostAlias, v1.szHostAlias, sizeof r.szHostAlias - 1);
  return r;
}

DeviceRecordV1 recordToV1(const DeviceRecord& record) noexcept {
  // szId is not copied, so the V1 record keeps the identifier set by makeDeviceRecordV1, and
  // szType stays "100".
  DeviceRecordV1 v1 = makeDeviceRecordV1();
  copyField(v1.szAddrIPV4, record.szAddrIPV4, 18);
  copyField(v1.szStatus, record.szStatus, sizeof v1.szStatus - 1);
  copyField(v1.szSerialNumber, record.szSerialNumber, sizeof v1.szSerialNumber - 1);
  copyField(v1.szClip, record.szClip, sizeof v1.szClip - 1);
  copyField(v1.szAlias, record.szAlias, sizeof v1.szAlias - 1);
  copyField(v1.szHostAddrIPV4, record.szHostAddrIPV4, 18);
  copyField(v1.szHostAlias, record.szHostAlias, sizeof v1.szHostAlias - 1);
  return v1;
}

uint32_t serialNumberValue(const DeviceRecord& record) noexcept {
  return serialNumberValue(fieldText(record.szSerialNumber));
}

// Only the leading digits count: "12345X" gives 12345, while "" or "X1" gives 0. Checking after
// each digit keeps value at most 0xFFFFFFFF before the next multiply, so the 64-bit sum never
// wraps, and "99999999999" returns 0xFFFFFFFF.
uint32_t serialNumberValue(std::string_view text) noexcept {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + uint64_t(c - '0');
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(value);
}

void applyPreferredAddress(DeviceRecord& record, uint32_t preferredVersion) noexcept {
  // A record with one address or none is left as it is. Only when both are set is the other field
  // cleared, zeroed over its whole width.
  if (record.szAddrIPV4[0] == '\0' || record.szAddrIPV6[0] == '\0') return;
  if (preferredVersion == 6) {
    std::memset(record.szAddrIPV4, 0, sizeof record.szAddrIPV4);
  } else {
    std::memset(record.szAddrIPV6, 0, sizeof record.szAddrIPV6);
  }
}

}  // namespace kr7
