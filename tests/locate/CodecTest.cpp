// The pure pieces of the locator: form commands, URLs, key=value replies,
// the pairing resource and the 175-byte command messages.
#include <gtest/gtest.h>

#include "common/DeviceRecord.h"
#include "locate/DeviceCommand.h"
#include "locate/FormCommand.h"
#include "locate/HttpClient.h"
#include "locate/Locator.h"

namespace kr7::locate {
namespace {

// After the kind word and seconds comes the first bar; the form name then ends at the first colon,
// so the keys keep any later colons, as in "IPAddr=fe80::1".
TEST(FormCommandTest, SplitsAtTheFirstBarAndColons) {
  FormCommand c;
  ASSERT_TRUE(parseFormCommand("CHAR:30|DTEST&FORM_TRIGGER=getinfo_wlanmac:WLAN_MAC_ADDR", c));
  EXPECT_FALSE(c.isInt);
  EXPECT_EQ(c.limit, TimeLimit::Seconds);
  EXPECT_EQ(c.seconds, 30);
  EXPECT_EQ(c.form, "DTEST&FORM_TRIGGER=getinfo_wlanmac");
  EXPECT_EQ(c.keys, "WLAN_MAC_ADDR");
  ASSERT_TRUE(parseFormCommand("CHAR:10|CWINF:isStdMode=1&IPAddr=fe80::1", c));
  EXPECT_EQ(c.form, "CWINF");
  EXPECT_EQ(c.keys, "isStdMode=1&IPAddr=fe80::1");
}

// Without ":seconds" the limit is Default with 3 seconds; "-1" selects KeepPrevious.
TEST(FormCommandTest, LimitDefaultsToThreeSecondsAndNegativeKeepsThePrevious) {
  FormCommand c;
  ASSERT_TRUE(parseFormCommand("INT|AVMOD:DOIPset", c));
  EXPECT_TRUE(c.isInt);
  EXPECT_EQ(c.limit, TimeLimit::Default);
  EXPECT_EQ(c.seconds, 3);
  ASSERT_TRUE(parseFormCommand("CHAR:-1|CSID:VCIID", c));
  EXPECT_EQ(c.limit, TimeLimit::KeepPrevious);
}

TEST(FormCommandTest, RefusesMalformedCommands) {
  FormCommand c;
  // Each case breaks one rule: empty text, no bar, an unknown kind word, non-numeric seconds,
  // nothing after the bar, an empty form name, seconds too large to hold, a line break in the
  // keys.
  for (const char* bad : {"", "CHAR:10", "TEXT:10|CSID:VCIID", "CHAR:x|CSID:VCIID", "CHAR:10|", "CHAR:10|:k",
                          "CHAR:99999999999|A:b", "CHAR:10|CSID:a\nb"})
    EXPECT_FALSE(parseFormCommand(bad, c)) << bad;
}

// A path command is "seconds:path"; an absolute path, a ".." segment or a missing colon is
// refused.
TEST(FormCommandTest, PathCommands) {
  PathCommand p;
  ASSERT_TRUE(parsePathCommand("10:ioctl/Velkor/Pairing", p));
  EXPECT_EQ(p.seconds, 10);
  EXPECT_EQ(p.path, "ioctl/Velkor/Pairing");
  EXPECT_FALSE(parsePathCommand("10:/etc/passwd", p));
  EXPECT_FALSE(parsePathCommand("10:ioctl/../x", p));
  EXPECT_FALSE(parsePathCommand("ioctl", p));
}

// The "%" before the zone index is escaped to "%25", so "fe80::1%5" becomes "[fe80::1%255]"; an
// empty prefix still leaves the trailing slash.
TEST(UrlTest, Ipv6LiteralsGoInBracketsWithTheZoneEscaped) {
  EXPECT_EQ(baseUrl("fe80::1%5", true, 8080, "/cgi-bin"), "http://[fe80::1%255]:8080/cgi-bin/");
  EXPECT_EQ(baseUrl("10.0.0.2", false, 8080, "/cgi-bin"), "http://10.0.0.2:8080/cgi-bin/");
  EXPECT_EQ(baseUrl("fd00::2", true, 8080, ""), "http://[fd00::2]:8080/");
}

// Each UTF-8 byte of "é" is escaped on its own. Unescaping takes lower-case hex, leaves "+" alone
// and passes "%zz" and a truncated "%4" through as text.
TEST(UrlTest, EscapeAndUnescape) {
  EXPECT_EQ(urlEscape("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(urlUnescape("a%20b%26c%3dd+%zz%4"), "a b&c=d+%zz%4");
  EXPECT_EQ(urlUnescape(urlEscape("Host=x&Key=y")), "Host=x&Key=y");
}

// "xDHCP=9" comes first to show that only a whole key matches. "Empty=" gives an empty value,
// unlike the missing "PSK".
TEST(KeyedReplyTest, FindsWholeKeysOnly) {
  const std::string reply = "xDHCP=9&DHCP=1&IPAddr=10.0.0.2&SSID=my%20net&Empty=";
  EXPECT_EQ(findKeyValue(reply, "DHCP").value(), "1");
  EXPECT_EQ(findDecodedValue(reply, "SSID").value(), "my net");
  EXPECT_EQ(findKeyValue(reply, "Empty").value(), "");
  EXPECT_FALSE(findKeyValue(reply, "PSK").has_value());
  EXPECT_FALSE(findKeyValue("DHCP", "DHCP").has_value());
  EXPECT_FALSE(findKeyValue(reply, "").has_value());
}

// Key may be absent, and then the reused object's key is cleared rather than kept. Key before Host
// is refused.
TEST(PairingReplyTest, HostThenKey) {
  PairingReply p;
  ASSERT_TRUE(parsePairingReply("Host=bench-pc\r\nKey=1234\r\n", p));
  EXPECT_EQ(p.host, "bench-pc");
  EXPECT_EQ(p.key, "1234");
  ASSERT_TRUE(parsePairingReply("Host=only", p));
  EXPECT_EQ(p.host, "only");
  EXPECT_EQ(p.key, "");
  EXPECT_FALSE(parsePairingReply("Key=1\r\nHost=x\r\n", p));
}

// The tag must not carry a run of the default token's own text.
TEST(ShortTagTest, TellsSecretsApartWithoutShowingThem) {
  EXPECT_EQ(shortTag("secret").size(), 8u);
  EXPECT_NE(shortTag("secret"), shortTag("secreu"));
  EXPECT_EQ(shortTag(kDefaultToken).find("Zk3q"), std::string::npos);
}

TEST(TransferPercentTest, AsTheProgressCallbackComputesIt) {
  EXPECT_DOUBLE_EQ(transferPercent(0, 0, 0, 0), 0.0);
  EXPECT_DOUBLE_EQ(transferPercent(0, 0, 200, 100), 50.5);
  EXPECT_DOUBLE_EQ(transferPercent(100, 50, 0, 0), 50.25);
  EXPECT_DOUBLE_EQ(transferPercent(100, 100, 100, 100), 100.5);
}

// Big-endian layout: size 175 at 0, command word at 4, timeout in milliseconds at 8, then
// NUL-terminated text from 12 with the SID as eight upper-case hex digits; bytes from 93 on are
// zero.
TEST(DeviceCommandTest, EncodesTheLockRequest) {
  const CommandMessage m = encodeTextCommand(kCmdLockRequest, 2000, commandText("LOCK REQUEST", 0x1a2b3c4d));
  EXPECT_EQ(loadBe32(m.data()), 175u);
  EXPECT_EQ(loadBe32(m.data() + 4), 0u);
  EXPECT_EQ(loadBe32(m.data() + 8), 2000u);
  EXPECT_STREQ(reinterpret_cast<const char*>(m.data() + 12), "LOCK REQUEST;SID=1A2B3C4D");
  for (size_t i = 93; i < 175; ++i) EXPECT_EQ(m[i], 0) << i;
}

// The clock payload at 12 starts with a zero word; the seconds follow at 16.
TEST(DeviceCommandTest, ClockCarriesZeroThenSeconds) {
  const CommandMessage m = encodeSetTime(1700000000u);
  EXPECT_EQ(loadBe32(m.data() + 4), 5u);
  EXPECT_EQ(loadBe32(m.data() + 12), 0u);
  EXPECT_EQ(loadBe32(m.data() + 16), 1700000000u);
}

// Under 175 bytes, or null with length 0, is Short; another expected command is WrongCommand; a
// size field of 176 is BadSize.
TEST(DeviceCommandTest, AnswersAreCheckedBeforeUse) {
  CommandMessage a = encodeTextCommand(kCmdLockSign | kAnswerBit, 0, "");
  CommandAnswer out;
  EXPECT_EQ(decodeAnswer(a.data(), a.size(), 0x80000002u, out), AnswerStatus::Ok);
  EXPECT_EQ(decodeAnswer(a.data(), 174, 0x80000002u, out), AnswerStatus::Short);
  EXPECT_EQ(decodeAnswer(a.data(), a.size(), 0x80000000u, out), AnswerStatus::WrongCommand);
  storeBe32(a.data(), 176);
  EXPECT_EQ(decodeAnswer(a.data(), a.size(), 0x80000002u, out), AnswerStatus::BadSize);
  EXPECT_EQ(decodeAnswer(nullptr, 0, 0x80000002u, out), AnswerStatus::Short);
}

// Spaces are trimmed; the second pair gives the module name and version. No "image" key, or only
// that pair, is refused.
TEST(DeviceCommandTest, InventoryNeedsImageInItsKey) {
  ModuleInventory inv;
  ASSERT_TRUE(parseInventory(" image = 3.5.1 & KR7DVCI-APP = 2.0 ", inv));
  EXPECT_EQ(inv.imageVersion, "3.5.1");
  EXPECT_EQ(inv.moduleName, "KR7DVCI-APP");
  EXPECT_EQ(inv.moduleVersion, "2.0");
  EXPECT_FALSE(parseInventory("FIRMWARE=1&A=2", inv));
  EXPECT_FALSE(parseInventory("IMAGE=1", inv));
}

// Words 1 to 10 come back in host order, but word 0 keeps its received byte order, so it is
// compared with the raw bytes.
TEST(DeviceCommandTest, WlanNumbersKeepTheFirstAsReceived) {
  uint8_t data[44];
  for (uint32_t i = 0; i < 11; ++i) storeBe32(data + 4 * i, i + 1);
  const CommandMessage m = encodeDataCommand(kCmdWlanInfo | kAnswerBit, 0, data, sizeof data);
  CommandAnswer answer;
  ASSERT_EQ(decodeAnswer(m.data(), m.size(), 0x80000004u, answer), AnswerStatus::Ok);
  const auto numbers = decodeWlanNumbers(answer);
  uint32_t first = 0;
  std::memcpy(&first, data, 4);
  EXPECT_EQ(numbers[0], first);
  for (uint32_t i = 1; i < 11; ++i) EXPECT_EQ(numbers[i], i + 1);
}

TEST(SerialTest, DecimalTextComparedAsNumbers) {
  uint32_t s = 0;
  ASSERT_TRUE(parseSerial("0001001", s));
  EXPECT_EQ(s, 1001u);
  EXPECT_FALSE(parseSerial("", s));
  EXPECT_FALSE(parseSerial("12a", s));
  EXPECT_FALSE(parseSerial(nullptr, s));
}

// The IPv4 field's "/24" is dropped; once set, IPv6 wins with its zone index. The pairing id is a
// C string at byte 300, so "abc" is copied with its NUL.
TEST(RecordTest, AddressPrefersIpv6AndPairingIdSitsAt300) {
  DeviceRecord r = makeDeviceRecord();
  setField(r.szAddrIPV4, "10.0.0.2/24");
  EXPECT_EQ(recordAddress(r), "10.0.0.2");
  setField(r.szAddrIPV6, "fe80::2%3");
  EXPECT_EQ(recordAddress(r), "fe80::2%3");
  std::memcpy(reinterpret_cast<char*>(&r) + 300, "abc", 4);
  EXPECT_EQ(recordPairingId(r), "abc");
}

}  // namespace
}  // namespace kr7::locate
