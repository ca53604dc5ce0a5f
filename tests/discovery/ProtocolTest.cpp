// Golden bytes of the discovery datagrams, the status query and the mailslot
// messages, written from the field tables (offsets typed in by hand), and the
// parsers' handling of broken input.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/DeviceRecord.h"
#include "common/DiscoveryProtocol.h"
#include "common/ExchangeMessage.h"

namespace kr7 {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the text without a terminator. Each buffer is zero-filled when created, so the following
// zero bytes end the text.
void put(Bytes& b, size_t offset, const std::string& text) { std::memcpy(b.data() + offset, text.data(), text.size()); }
// Writes v most significant byte first, the order the discovery datagrams use.
void putBe(Bytes& b, size_t offset, uint32_t v) {
  b[offset] = uint8_t(v >> 24);
  b[offset + 1] = uint8_t(v >> 16);
  b[offset + 2] = uint8_t(v >> 8);
  b[offset + 3] = uint8_t(v);
}
// Writes v in the machine's own byte order, as used by the mailslot messages and the host form of
// the record.
void putHost(Bytes& b, size_t offset, uint32_t v) { std::memcpy(b.data() + offset, &v, 4); }

// A "101" record as a VCI sends it.
Bytes goldenRecord() {
  // This is the 367-byte wire record: a big-endian length, the identifier, type "101", an item
  // offset of 0 at 16, and text fields at fixed offsets. Gaps stay zero.
  Bytes b(367, 0);
  putBe(b, 0, 367);
  put(b, 4, "KR7DVCI");
  put(b, 12, "101");
  putBe(b, 16, 0);
  put(b, 20, "192.168.10.20");
  put(b, 39, "fd00::20");
  put(b, 89, "1040");
  put(b, 94, "0012345");
  put(b, 102, "OK");
  put(b, 105, "Workshop 3");
  put(b, 130, "192.168.10.1");
  put(b, 149, "fd00::1");
  put(b, 199, "TESTER-PC");
  put(b, 268, "ready");
  put(b, 300, "PAIR-0123456789");
  return b;
}

Bytes goldenRecordV1() {
  // The 159-byte record of type "100" has no item offset and no IPv6 fields, so its fields sit at
  // other offsets.
  Bytes b(159, 0);
  putBe(b, 0, 159);
  put(b, 4, "KR7DVCI");
  put(b, 12, "100");
  put(b, 16, "192.168.10.21");
  put(b, 35, "0020");
  put(b, 40, "0054321");
  put(b, 48, "AB");
  put(b, 51, "Old VCI");
  put(b, 76, "192.168.10.2");
  put(b, 95, "OLD-PC");
  return b;
}

TEST(DiscoveryProtocol, RequestMatchesGoldenBytes) {
  // The 43-byte request holds a big-endian length, the identifier, type "000", the host interface
  // text at 16, a zero at 35 and the timestamp at 39.
  Bytes expected(43, 0);
  putBe(expected, 0, 43);
  put(expected, 4, "KR7DVCI");
  put(expected, 12, "000");
  put(expected, 16, "10.1.2.3/24");
  putBe(expected, 35, 0);
  putBe(expected, 39, 0x5F5E1000u);
  const auto built = buildDiscoveryRequest("10.1.2.3/24", 0x5F5E1000u);
  EXPECT_EQ(Bytes(built.begin(), built.end()), expected);

  DiscoveryRequest parsed;
  ASSERT_TRUE(parseDiscoveryRequest(expected.data(), expected.size(), parsed));
  EXPECT_EQ(parsed.hostInterface, "10.1.2.3/24");
  EXPECT_EQ(parsed.timestamp, 0x5F5E1000u);
}

// The prefix is the count of leading ones in the mask: 0xFFFFFF00 gives 24, 0xFFFF0000 gives 16
// and all ones give 32. Both arguments are passed in network order, hence htonl.
TEST(DiscoveryProtocol, HostInterfaceTextUsesLeadingOnesOfTheMask) {
  EXPECT_EQ(hostInterfaceText(htonl(0x0A010203), htonl(0xFFFFFF00)), "10.1.2.3/24");
  EXPECT_EQ(hostInterfaceText(htonl(0xC0A80001), htonl(0xFFFF0000)), "192.168.0.1/16");
  EXPECT_EQ(hostInterfaceText(htonl(0xC0A80001), htonl(0xFFFFFFFF)), "192.168.0.1/32");
}

TEST(DiscoveryProtocol, RecordBuildsAndParsesGoldenBytes) {
  const Bytes golden = goldenRecord();
  ParsedAnswer answer;
  ASSERT_TRUE(parseResponseDatagram(golden.data(), golden.size(), answer));
  const DeviceRecord& r = answer.record;
  EXPECT_FALSE(answer.wasV1);
  EXPECT_EQ(r.dwLength, 367u);
  EXPECT_EQ(fieldText(r.szType), "101");
  EXPECT_EQ(fieldText(r.szAddrIPV4), "192.168.10.20");
  EXPECT_EQ(fieldText(r.szAddrIPV6), "fd00::20");
  EXPECT_EQ(fieldText(r.szStatus), "1040");
  EXPECT_EQ(fieldText(r.szSerialNumber), "0012345");
  EXPECT_EQ(serialNumberValue(r), 12345u);
  EXPECT_EQ(fieldText(r.szClip), "OK");
  EXPECT_EQ(fieldText(r.szAlias), "Workshop 3");
  EXPECT_EQ(fieldText(r.szHostAddrIPV4), "192.168.10.1");
  EXPECT_EQ(fieldText(r.szHostAddrIPV6), "fd00::1");
  EXPECT_EQ(fieldText(r.szHostAlias), "TESTER-PC");
  // The field at offset 300 has no named member, so it is read through a raw offset into the
  // record.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r) + 300), "PAIR-0123456789");
  EXPECT_TRUE(answer.items.empty());

  // Host form is the wire form with the numbers in host order.
  Bytes host(golden);
  // Only the length at 0 is rewritten. The item offset at 16 is zero, which reads the same in
  // either byte order, and the rest is text.
  putHost(host, 0, 367);
  EXPECT_EQ(std::memcmp(&r, host.data(), 367), 0);

  // Encoding and building must both reproduce the golden bytes exactly.
  Bytes encoded(367);
  encodeDeviceRecord(r, encoded.data());
  EXPECT_EQ(encoded, golden);
  EXPECT_EQ(buildResponseDatagram(r), golden);
}

// A V1 datagram is built from fields set one by one. Parsing turns it into a 367-byte "101" record
// with wasV1 set, the fields V1 lacks empty and the reserved bytes zero.
TEST(DiscoveryProtocol, V1RecordBuildsAndBecomesA101Record) {
  const Bytes golden = goldenRecordV1();
  DeviceRecordV1 v1 = makeDeviceRecordV1();
  setField(v1.szAddrIPV4, "192.168.10.21");
  setField(v1.szStatus, "0020");
  setField(v1.szSerialNumber, "0054321");
  setField(v1.szClip, "AB");
  setField(v1.szAlias, "Old VCI");
  setField(v1.szHostAddrIPV4, "192.168.10.2");
  setField(v1.szHostAlias, "OLD-PC");
  EXPECT_EQ(buildResponseDatagramV1(v1), golden);

  ParsedAnswer answer;
  ASSERT_TRUE(parseResponseDatagram(golden.data(), golden.size(), answer));
  EXPECT_TRUE(answer.wasV1);
  const DeviceRecord& r = answer.record;
  EXPECT_EQ(r.dwLength, 367u);
  EXPECT_EQ(fieldText(r.szType), "101");
  EXPECT_EQ(r.dwItemOffset, 0u);
  EXPECT_EQ(fieldText(r.szAddrIPV4), "192.168.10.21");
  EXPECT_EQ(fieldText(r.szAddrIPV6), "");
  EXPECT_EQ(fieldText(r.szSerialNumber), "0054321");
  EXPECT_EQ(fieldText(r.szAlias), "Old VCI");
  EXPECT_EQ(fieldText(r.szHostAddrIPV6), "");
  EXPECT_EQ(fieldText(r.szHostAlias), "OLD-PC");
  for (uint8_t b : r.abReserved) ASSERT_EQ(b, 0);
}

TEST(DiscoveryProtocol, ItemsFollowTheRecordAndAreStoredInHostOrder) {
  Bytes b = goldenRecord();
  // Two items: 24 + 3 and 24 + 5 bytes of payload.
  Bytes item1(27, 0);
  // As written here, an item has a length at 0, 12 opaque bytes at 4, the next-item offset at 16
  // (0 ends the chain) and its payload from 24.
  putBe(item1, 0, 27);
  put(item1, 4, "opaque-12345");
  // The next offset 27 equals item1's own length, so item2 follows directly.
  putBe(item1, 16, 27);
  putBe(item1, 20, 7);
  put(item1, 24, "abc");
  Bytes item2(29, 0);
  putBe(item2, 0, 29);
  putBe(item2, 16, 0);
  putBe(item2, 20, 9);
  put(item2, 24, "hello");
  b.insert(b.end(), item1.begin(), item1.end());
  b.insert(b.end(), item2.begin(), item2.end());
  // The datagram length now covers record and items, and the record's offset at 16 points at the
  // first item, at 367.
  putBe(b, 0, static_cast<uint32_t>(b.size()));
  putBe(b, 16, 367);

  ParsedAnswer answer;
  ASSERT_TRUE(parseResponseDatagram(b.data(), b.size(), answer));
  ASSERT_EQ(answer.items.size(), 2u);
  uint32_t length = 0;
  // Parsed items are kept in host byte order, so the length reads back with a plain memcpy.
  std::memcpy(&length, answer.items[0].data(), 4);
  EXPECT_EQ(length, 27u);
  EXPECT_EQ(std::string(answer.items[0].begin() + 4, answer.items[0].begin() + 16), "opaque-12345");
  EXPECT_EQ(std::string(answer.items[1].begin() + 24, answer.items[1].end()), "hello");

  // And the builder produces the same wire bytes from the host items.
  DeviceRecord r = answer.record;
  // Building from the host items restores the big-endian wire bytes exactly.
  EXPECT_EQ(buildResponseDatagram(r, answer.items), b);
}

// Each case holds a name, the damage done to a golden record, whether the parse must succeed, and
// how many items must survive.
struct BrokenCase {
  const char* name;
  void (*mutate)(Bytes&);
  bool accepted;
  size_t items;
};

// Faults in the header drop the whole datagram. Faults in the items keep the record and drop the
// bad items, while a looping chain keeps its first item. Text without terminators is accepted.
TEST(DiscoveryProtocol, BrokenDatagramsAreDroppedOrCut) {
  const BrokenCase cases[] = {
      {"too short for a header", [](Bytes& b) { b.resize(10); }, false, 0},
      {"length below 16", [](Bytes& b) { putBe(b, 0, 15); }, false, 0},
      {"length beyond the datagram", [](Bytes& b) { putBe(b, 0, 5000); }, false, 0},
      {"wrong identifier", [](Bytes& b) { put(b, 4, "KR7DVCX"); }, false, 0},
      {"unknown type", [](Bytes& b) { put(b, 12, "102"); }, false, 0},
      {"101 shorter than a record",
       [](Bytes& b) {
         // 200 bytes pass the header checks but are too short for a "101" record.
         b.resize(200);
         putBe(b, 0, 200);
       },
       false, 0},
      {"100 shorter than a V1 record",
       [](Bytes& b) {
         put(b, 12, "100");
         b.resize(100);
         putBe(b, 0, 100);
       },
       false, 0},
      {"item offset outside", [](Bytes& b) { putBe(b, 16, 0xFFFFFFF0u); }, true, 0},
      {"item offset inside, no room for the item", [](Bytes& b) { putBe(b, 16, 360); }, true, 0},
      {"item data length outside",
       [](Bytes& b) {
         Bytes item(24, 0);
         // The length fields reach far past the datagram end, so the item is dropped while the
         // record is kept.
         putBe(item, 0, 0x7FFFFFF0u);
         putBe(item, 20, 0x7FFFFFDCu);
         b.insert(b.end(), item.begin(), item.end());
         putBe(b, 0, static_cast<uint32_t>(b.size()));
         putBe(b, 16, 367);
       },
       true, 0},
      {"lengths disagree",
       [](Bytes& b) {
         Bytes item(24, 0);
         // The item claims 30 bytes while only 24 are present.
         putBe(item, 0, 30);
         putBe(item, 20, 4);
         b.insert(b.end(), item.begin(), item.end());
         putBe(b, 0, static_cast<uint32_t>(b.size()));
         putBe(b, 16, 367);
       },
       true, 0},
      {"item chain loops on itself",
       [](Bytes& b) {
         // This item is itself valid and is kept. Only its next offset is damaged, below, so the
         // chain stops after it.
         Bytes item(24, 0);
         putBe(item, 0, 24);
         putBe(item, 16, 0);
         putBe(item, 20, 4);
         b.insert(b.end(), item.begin(), item.end());
         putBe(b, 0, static_cast<uint32_t>(b.size()));
         putBe(b, 16, 367);
         // next offset pointing back to the record start region, repeatedly
         putBe(b, 367 + 16, 0xFFFFFFFFu);
       },
       true, 1},
      {"text fields without terminator", [](Bytes& b) { std::memset(b.data() + 20, 'A', 367 - 20); }, true, 0},
  };
  // Every case starts from a fresh golden record. A reason string is passed, but its text is not
  // checked.
  for (const auto& c : cases) {
    Bytes b = goldenRecord();
    c.mutate(b);
    ParsedAnswer answer;
    std::string why;
    EXPECT_EQ(parseResponseDatagram(b.data(), b.size(), answer, &why), c.accepted) << c.name;
    EXPECT_EQ(answer.items.size(), c.items) << c.name;
    if (c.accepted) {
      // Each parsed text must be shorter than its array, so the parser ends unterminated fields
      // within their bounds.
      EXPECT_LT(fieldText(answer.record.szAlias).size(), sizeof answer.record.szAlias) << c.name;
      EXPECT_LT(fieldText(answer.record.szHostAlias).size(), sizeof answer.record.szHostAlias) << c.name;
    }
  }
}

// The 175-byte query holds a big-endian length, 6 and 0, then the query text with the session id
// from 12. The remainder is zero.
TEST(DiscoveryProtocol, StatusQueryAndReplyGoldenBytes) {
  const std::string sid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  Bytes expected(175, 0);
  putBe(expected, 0, 175);
  putBe(expected, 4, 6);
  putBe(expected, 8, 0);
  put(expected, 12, "DEVICE STATUS;SID=" + sid);
  const auto query = buildStatusQuery(sid);
  EXPECT_EQ(Bytes(query.begin(), query.end()), expected);
  std::string parsedId;
  ASSERT_TRUE(parseStatusQuery(expected.data(), expected.size(), parsedId));
  EXPECT_EQ(parsedId, sid);

  // The 12-byte reply header holds the length 379 (12 + 367) and kind 6 with its top bit set. The
  // record follows it.
  Bytes reply(12, 0);
  putBe(reply, 0, 379);
  putBe(reply, 4, 0x80000006u);
  const Bytes record = goldenRecord();
  reply.insert(reply.end(), record.begin(), record.end());
  ParsedAnswer answer;
  size_t consumed = 0;
  ASSERT_EQ(parseStatusReply(reply.data(), reply.size(), answer, consumed), StatusReplyResult::Done);
  EXPECT_EQ(consumed, 379u);
  EXPECT_EQ(fieldText(answer.record.szSerialNumber), "0012345");
  // One byte short of the stated length asks for more data. Clearing the top bit of the kind makes
  // the reply bad.
  EXPECT_EQ(parseStatusReply(reply.data(), 378, answer, consumed), StatusReplyResult::NeedMore);
  putBe(reply, 4, 0x00000006u);
  EXPECT_EQ(parseStatusReply(reply.data(), reply.size(), answer, consumed), StatusReplyResult::BadAnswer);
}

// Two replies are joined back to back. consumed equals the size of one reply, so the caller keeps
// the rest for the next call.
TEST(DiscoveryProtocol, StatusReplyWithItemsAndCarryOver) {
  DeviceRecord r = makeDeviceRecord();
  setField(r.szSerialNumber, "0000042");
  const uint8_t opaque[12] = {};
  Bytes reply = buildStatusReply(r, {makeDeviceItem(opaque, "one"), makeDeviceItem(opaque, "two!")});
  const size_t single = reply.size();
  const Bytes copy = reply;
  reply.insert(reply.end(), copy.begin(), copy.end());  // two replies back to back
  ParsedAnswer answer;
  size_t consumed = 0;
  ASSERT_EQ(parseStatusReply(reply.data(), reply.size(), answer, consumed), StatusReplyResult::Done);
  EXPECT_EQ(consumed, single);
  EXPECT_EQ(answer.items.size(), 2u);
  // Cut inside the items: wait for more bytes.
  EXPECT_EQ(parseStatusReply(reply.data(), single - 3, answer, consumed), StatusReplyResult::NeedMore);
}

// Argument 4 keeps the IPv4 address and clears IPv6, and 6 does the reverse.
TEST(DeviceRecord, PreferredAddressKeepsOneOfBoth) {
  DeviceRecord r = makeDeviceRecord();
  setField(r.szAddrIPV4, "10.0.0.1");
  setField(r.szAddrIPV6, "fd00::1");
  DeviceRecord four = r;
  applyPreferredAddress(four, 4);
  EXPECT_EQ(fieldText(four.szAddrIPV4), "10.0.0.1");
  EXPECT_EQ(fieldText(four.szAddrIPV6), "");
  DeviceRecord six = r;
  applyPreferredAddress(six, 6);
  EXPECT_EQ(fieldText(six.szAddrIPV4), "");
  EXPECT_EQ(fieldText(six.szAddrIPV6), "fd00::1");
}

TEST(ExchangeMessage, RequestGoldenBytes) {
  // The 148 bytes are in host order: total length, kind 1, the reply slot at 8 as two bytes per
  // character with the high byte zero, room for 64 characters up to 136, the command length 8
  // ("GETINFO" plus its NUL) at 136, and the command at 140.
  Bytes expected(140 + 8, 0);
  putHost(expected, 0, 148);
  putHost(expected, 4, 1);
  const std::string slot = "\\\\.\\mailslot\\kr7dvci_in-x";
  for (size_t i = 0; i < slot.size(); ++i) expected[8 + 2 * i] = static_cast<uint8_t>(slot[i]);
  putHost(expected, 136, 8);
  put(expected, 140, "GETINFO");
  EXPECT_EQ(buildExchangeRequest(slot, "GETINFO"), expected);

  ExchangeRequest request;
  ASSERT_EQ(parseExchangeRequest(expected.data(), expected.size(), request), RequestParse::Ok);
  EXPECT_EQ(request.replySlot, slot);
  EXPECT_EQ(request.command, "GETINFO");
}

TEST(ExchangeMessage, BrokenRequests) {
  const Bytes good = buildExchangeRequest("\\\\.\\mailslot\\a", "GETVERSION");
  struct Case {
    const char* name;
    Bytes bytes;
    RequestParse expected;
  };
  Bytes wrongKind = good;
  putHost(wrongKind, 4, 2);
  Bytes sizeDiffers = good;
  putHost(sizeDiffers, 0, 1000);
  // A 140-byte message is a header alone, without any command bytes.
  Bytes headerOnly(140, 0);
  putHost(headerOnly, 0, 140);
  putHost(headerOnly, 4, 1);
  Bytes unterminatedSlot = good;
  // All 64 character positions of the slot become 'a', so the slot has no terminator.
  for (size_t i = 0; i < 64; ++i) unterminatedSlot[8 + 2 * i] = 'a';
  Bytes controlInSlot = good;
  // Offset 10 is the slot's second character, and a line feed there is refused.
  controlInSlot[10] = 0x0A;
  Bytes noNul = good;
  // The last byte is the command's NUL. Replacing it is tolerated, and the command then ends with
  // the X.
  noNul.back() = 'X';
  const Case cases[] = {
      {"7 bytes", Bytes(good.begin(), good.begin() + 7), RequestParse::TooShort},
      {"kind 2", wrongKind, RequestParse::WrongKind},
      {"size field differs", sizeDiffers, RequestParse::Malformed},
      {"no command", headerOnly, RequestParse::Malformed},
      {"slot not terminated", unterminatedSlot, RequestParse::Malformed},
      {"control character in slot", controlInSlot, RequestParse::Malformed},
      {"command without NUL", noNul, RequestParse::Ok},
  };
  for (const auto& c : cases) {
    ExchangeRequest request;
    EXPECT_EQ(parseExchangeRequest(c.bytes.data(), c.bytes.size(), request), c.expected) << c.name;
  }
  ExchangeRequest request;
  ASSERT_EQ(parseExchangeRequest(noNul.data(), noNul.size(), request), RequestParse::Ok);
  EXPECT_EQ(request.command, "GETVERSIONX");
}

TEST(ExchangeMessage, RepliesGoldenBytesAndEmptyForms) {
  // The 20 bytes are in host order: length, reply type 2, text length 8 including its NUL, then
  // the text.
  Bytes version(12 + 8, 0);
  putHost(version, 0, 20);
  putHost(version, 4, 2);
  putHost(version, 8, 8);
  put(version, 12, "1.0.0.0");
  EXPECT_EQ(buildTextReply(ReplyType::Version, "1.0.0.0"), version);

  // An empty list is still 379 bytes, the size of a header plus one record (12 + 367), with the
  // count 0 at offset 8.
  const Bytes emptyList = buildDeviceListReply({});
  ASSERT_EQ(emptyList.size(), 379u);
  uint32_t count = 1;
  std::memcpy(&count, emptyList.data() + 8, 4);
  EXPECT_EQ(count, 0u);
  // An empty items reply is 13 bytes and ends in a zero byte.
  const Bytes emptyItems = buildItemsReply({});
  ASSERT_EQ(emptyItems.size(), 13u);
  EXPECT_EQ(emptyItems.back(), 0);

  DeviceRecord r = makeDeviceRecord();
  setField(r.szSerialNumber, "0000007");
  const Bytes list = buildDeviceListReply({r, r});
  ASSERT_EQ(list.size(), 12u + 2 * 367u);
  ExchangeReply reply;
  ASSERT_TRUE(parseExchangeReply(list.data(), list.size(), reply));
  ASSERT_EQ(reply.records.size(), 2u);
  EXPECT_EQ(fieldText(reply.records[1].szSerialNumber), "0000007");

  Bytes lying = list;
  putHost(lying, 8, 3);  // three records claimed, two present
  EXPECT_FALSE(parseExchangeReply(lying.data(), lying.size(), reply));
  Bytes longText = version;
  // A text length of 100 runs past the 20-byte reply, so the reply is refused.
  putHost(longText, 8, 100);
  EXPECT_FALSE(parseExchangeReply(longText.data(), longText.size(), reply));
}

// Item data holds a host-order serial followed by a device item. splitItemData uses the item's own
// length to find where it ends.
TEST(ExchangeMessage, ItemDataSplitsByItemLength) {
  const uint8_t opaque[12] = {};
  const Bytes a = makeDeviceItem(opaque, "abc");
  Bytes data(4 + a.size());
  putHost(data, 0, 42);
  std::memcpy(data.data() + 4, a.data(), a.size());
  std::vector<SerialItem> items;
  ASSERT_TRUE(splitItemData(data, items));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].serial, 42u);
  EXPECT_EQ(items[0].item, a);
  data[4] = 0xFF;  // item length beyond the data
  EXPECT_FALSE(splitItemData(data, items));
}

}  // namespace
}  // namespace kr7
