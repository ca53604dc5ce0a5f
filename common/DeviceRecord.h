#pragma once
// The VCI status records of the discovery protocol: DeviceRecord (367 bytes,
// response type "101"), DeviceRecordV1 (159 bytes, type "100") and the
// DeviceItem blocks a VCI may append. The structures below are the host form
// (numbers in host order), laid out byte for byte like the wire form, so a
// record can be copied into a mailslot reply or a caller's list as it is. On
// the wire every number is big-endian; the encode/decode functions convert.
//
// Shared by the VCI back end, the discovery service, the locator library and
// the VCI simulator.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kr7 {

inline constexpr size_t kDeviceRecordSize = 367;
inline constexpr size_t kDeviceRecordV1Size = 159;
inline constexpr size_t kDeviceItemHeaderSize = 24;  // up to and including dwDataLength
inline constexpr size_t kDeviceItemFixedPart = 20;   // the extent of an item is 20 + dwDataLength
inline constexpr char kDiscoveryId[] = "KR7DVCI";
inline constexpr char kTypeRequest[] = "000";
inline constexpr char kTypeRecordV1[] = "100";
inline constexpr char kTypeRecord[] = "101";

// Offsets inside abReserved that the VCI fills (status text, pairing id).
inline constexpr size_t kReservedTextOffset = 268;
inline constexpr size_t kPairingIdOffset = 300;
inline constexpr size_t kPairingIdSize = 40;

#pragma pack(push, 1)
struct DeviceRecord {
  uint32_t dwLength;
  char szId[8];
  char szType[4];
  uint32_t dwItemOffset;
  char szAddrIPV4[19];
  char szAddrIPV6[50];
  char szStatus[5];
  char szSerialNumber[8];
  char szClip[3];
  char szAlias[25];
  char szHostAddrIPV4[19];
  char szHostAddrIPV6[50];
  char szHostAlias[64];
  uint8_t abReserved[104];
};

struct DeviceRecordV1 {
  uint32_t dwLength;
  char szId[8];
  char szType[4];
  char szAddrIPV4[19];
  char szStatus[5];
  char szSerialNumber[8];
  char szClip[3];
  char szAlias[25];
  char szHostAddrIPV4[19];
  char szHostAlias[64];
};

// The fixed head of a DeviceItem; the opaque payload follows it.
struct DeviceItem {
  uint32_t dwLength;
  uint8_t abOpaque[12];
  uint32_t dwNextOffset;
  uint32_t dwDataLength;
};
#pragma pack(pop)

static_assert(sizeof(DeviceRecord) == kDeviceRecordSize);
static_assert(sizeof(DeviceRecordV1) == kDeviceRecordV1Size);
static_assert(sizeof(DeviceItem) == kDeviceItemHeaderSize);
static_assert(offsetof(DeviceRecord, dwItemOffset) == 16);
static_assert(offsetof(DeviceRecord, szAddrIPV4) == 20);
static_assert(offsetof(DeviceRecord, szAddrIPV6) == 39);
static_assert(offsetof(DeviceRecord, szStatus) == 89);
static_assert(offsetof(DeviceRecord, szSerialNumber) == 94);
static_assert(offsetof(DeviceRecord, szClip) == 102);
static_assert(offsetof(DeviceRecord, szAlias) == 105);
static_assert(offsetof(DeviceRecord, szHostAddrIPV4) == 130);
static_assert(offsetof(DeviceRecord, szHostAddrIPV6) == 149);
static_assert(offsetof(DeviceRecord, szHostAlias) == 199);
static_assert(offsetof(DeviceRecord, abReserved) == 263);
static_assert(offsetof(DeviceRecordV1, szAddrIPV4) == 16);
static_assert(offsetof(DeviceRecordV1, szStatus) == 35);
static_assert(offsetof(DeviceRecordV1, szSerialNumber) == 40);
static_assert(offsetof(DeviceRecordV1, szClip) == 48);
static_assert(offsetof(DeviceRecordV1, szAlias) == 51);
static_assert(offsetof(DeviceRecordV1, szHostAddrIPV4) == 76);
static_assert(offsetof(DeviceRecordV1, szHostAlias) == 95);
static_assert(offsetof(DeviceItem, dwNextOffset) == 16);
static_assert(offsetof(DeviceItem, dwDataLength) == 20);

// Connection types, character 2 of szStatus.
inline constexpr char kConnWlanAccessPoint = '1';
inline constexpr char kConnWlanInfrastructure = '2';
inline constexpr char kConnUsb = '3';
inline constexpr char kConnEthernet = '4';
inline constexpr char kConnDockingStation = '5';
inline constexpr char kConnBluetooth = '7';
inline constexpr char kConnUmts = '8';

// Text of a fixed-width field up to its first NUL (never beyond its width).
template <size_t N>
std::string_view fieldText(const char (&field)[N]) noexcept {
  return std::string_view(field, ::strnlen(field, N));
}

// Writes text into a fixed-width field: cut to N-1 characters, NUL-padded.
template <size_t N>
void setField(char (&field)[N], std::string_view text) noexcept {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size() < N ? text.size() : N - 1);
}

// Makes every text field NUL-terminated inside its width (the last byte 0).
void terminateFields(DeviceRecord& record) noexcept;
void terminateFields(DeviceRecordV1& record) noexcept;

// A zeroed record with length, id and type set (367 / "101").
DeviceRecord makeDeviceRecord() noexcept;
DeviceRecordV1 makeDeviceRecordV1() noexcept;

// Wire conversion: `out` / `in` hold exactly the record's size in bytes.
void encodeDeviceRecord(const DeviceRecord& record, uint8_t* out) noexcept;
DeviceRecord decodeDeviceRecord(const uint8_t* in) noexcept;
void encodeDeviceRecordV1(const DeviceRecordV1& record, uint8_t* out) noexcept;
DeviceRecordV1 decodeDeviceRecordV1(const uint8_t* in) noexcept;

// A "100" answer rebuilt as a "101" record: length 367, type "101", no item
// offset, the V1 fields copied (addresses with at most 18 characters), IPv6
// fields empty, reserved area zero.
DeviceRecord recordFromV1(const DeviceRecordV1& v1) noexcept;
// The older form of a record, as handed to callers that ask for V1 lists.
DeviceRecordV1 recordToV1(const DeviceRecord& record) noexcept;

// The decimal value of a serial number text: its leading digits, 0 when none,
// 0xFFFFFFFF when they do not fit 32 bits.
uint32_t serialNumberValue(std::string_view text) noexcept;
// The same for szSerialNumber.
uint32_t serialNumberValue(const DeviceRecord& record) noexcept;

// Applies the preferred-address rule: a record with both addresses keeps only
// the IPv6 one when preferredVersion is 6, else only the IPv4 one.
void applyPreferredAddress(DeviceRecord& record, uint32_t preferredVersion) noexcept;

// Big-endian helpers for the wire forms.
inline uint32_t loadBe32(const uint8_t* p) noexcept {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void storeBe32(uint8_t* p, uint32_t v) noexcept {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace kr7
