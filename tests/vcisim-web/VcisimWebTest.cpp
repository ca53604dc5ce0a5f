// The web-form server: token check, form reads and writes through the store,
// the access log, uploads with their SHA-256, size limits; and the pure
// request parsers under it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tools/vcisim/CFormStore.h"
#include "tools/vcisim/CSimLog.h"
#include "tools/vcisim/CWebServer.h"
#include "tools/vcisim/HttpRequest.h"

using namespace kr7::vcisim;

namespace {

// status stays 0 when there is no connection or the reply has no "HTTP/1.1 <code>" line.
struct Reply {
  int status = 0;
  std::string body;
};

// Connects to loopback and sets a 5-second receive timeout; returns -1 when connect fails.
int connectTo(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends raw request bytes and reads the whole answer (the server closes).
Reply exchange(unsigned port, const std::string& request) {
  Reply r;
  const int fd = connectTo(port);
  if (fd < 0) return r;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) data.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // sscanf leaves status at 0 when the reply does not start with an HTTP/1.1 status line.
  std::sscanf(data.c_str(), "HTTP/1.1 %d", &r.status);
  const size_t at = data.find("\r\n\r\n");
  // The body is everything after the first blank line, so it is empty when the head never ended.
  if (at != std::string::npos) r.body = data.substr(at + 4);
  return r;
}

// A null token leaves out the token header. The last CRLF ends the request head.
std::string get(const std::string& target, const char* token) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: vci\r\n";
  if (token) req += std::string(kTokenHeader) + ": " + token + "\r\n";
  return req + "\r\n";
}

// Each test gets a fresh log, store and server. Port 0 lets the server pick a free port, which
// port() reads back. m_log and m_store are declared before m_web, so they are built before the
// server that holds them and destroyed after it.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WebServerConfig config;
    config.port = 0;
    // The 4096-byte body limit is what OversizedRequestsAreRefused runs into with Content-Length
    // 999999.
    config.maxBody = 4096;
    std::string error;
    ASSERT_TRUE(m_web.start(config, error)) << error;
  }
  Reply getWithToken(const std::string& target) { return exchange(m_web.port(), get(target, kDefaultToken)); }

  CSimLog m_log;
  CFormStore m_store;
  CWebServer m_web{m_log, m_store};
};

}  // namespace

// The same write is tried with no token and with a wrong 44-character token. DozeTime keeps its
// default "300". The refused request's GET line is still logged.
TEST_F(WebServerTest, RequestsWithoutTheTokenAreRefusedAndChangeNothing) {
  const std::string write = "/cgi-bin/formular.fcgi?FORM_TRIGGER=submit&REQ_TYPE=NE&FORM_ID=POWER&DozeTime=9";
  Reply r = exchange(m_web.port(), get(write, nullptr));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "ERROR access denied");
  r = exchange(m_web.port(), get(write, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(m_store.get("POWER", "DozeTime"), "300");
  EXPECT_TRUE(m_log.contains("web token refused"));
  EXPECT_TRUE(m_log.contains("web GET " + write));
}

TEST_F(WebServerTest, TheAccessLogHoldsEveryHeaderWithTheToken) {
  const Reply r = getWithToken("/cgi-bin/formular.fcgi?REQ_TYPE=S&FORM_ID=CSID&REQ_KEYS=VCIID");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "VCI-SIM");
  EXPECT_TRUE(m_log.contains("web header Host: vci"));
  EXPECT_TRUE(m_log.contains(std::string("web header X-KR7D-VCI-Locate: ") + kDefaultToken));
  // The logged reply carries the status and the body length: "VCI-SIM" is 7 bytes.
  EXPECT_TRUE(m_log.contains("web reply 200 7"));
}

// %20, %26 and %3D decode to space, '&' and '='. A write answers 200 with an empty body.
TEST_F(WebServerTest, WritesPairsAndReadsThemBackEncoded) {
  Reply r = getWithToken(
      "/cgi-bin/formular.fcgi?FORM_TRIGGER=submit&REQ_TYPE=NE&FORM_ID=CWINF&SSID=my%20net%26co&PSK=k%3Dy&DHCP=0");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(m_store.get("CWINF", "SSID"), "my net&co");
  // The read answers the keys in the order asked, drops the unknown key Missing, and URL-encodes
  // each value again.
  r = getWithToken("/cgi-bin/formular.fcgi?REQ_TYPE=R&FORM_ID=CWINF&REQ_KEYS=DHCP,SSID,Missing,PSK");
  EXPECT_EQ(r.body, "DHCP=0&SSID=my%20net%26co&PSK=k%3Dy");
  EXPECT_TRUE(m_log.contains("web WRITE CWINF SSID=my net&co"));
  EXPECT_TRUE(m_log.contains("web READ CWINF keys=DHCP,SSID,Missing,PSK"));
}

// An unknown form gets a text answer rather than a 404. Only an unknown path gives 404.
TEST_F(WebServerTest, UnknownFormsAndPathsAreAnswered) {
  EXPECT_EQ(getWithToken("/cgi-bin/formular.fcgi?FORM_TRIGGER=submit&REQ_TYPE=NE&FORM_ID=NOPE&a=1").body,
            "ERROR unknown form");
  EXPECT_EQ(getWithToken("/cgi-bin/nothing.cgi").status, 404);
  EXPECT_EQ(getWithToken("/cgi-bin/formular.fcgi?FORM_ID=DTEST&FORM_TRIGGER=getinfo_wlanmac&REQ_TYPE=S"
                         "&REQ_KEYS=WLAN_MAC_ADDR")
                .body,
            "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(getWithToken("/ioctl/Velkor/WLAN").body, "Quality=70");
}

// A submit carrying REQ_TYPE=R answers with the read of the key it just wrote. The SysRebootLock
// write is seen only through its log line.
TEST_F(WebServerTest, FixedWritesAnswerTheirRead) {
  const Reply r = getWithToken(
      "/cgi-bin/formular.fcgi?FORM_ID=SMGNT&REQ_TYPE=R&REQ_KEYS=SysBootNext&FORM_TRIGGER=submit&SysBootNext=1");
  EXPECT_EQ(r.body, "SysBootNext=1");
  getWithToken("/cgi-bin/formular.fcgi?FORM_ID=ASYS&REQ_TYPE=R&REQ_KEYS=dummy&FORM_TRIGGER=submit&SysRebootLock=1");
  EXPECT_TRUE(m_log.contains("web REBOOT"));
}

TEST_F(WebServerTest, PairingRoundTrip) {
  // %2D decodes to '-'. The stored pair is read back as CRLF-ended Key=value lines.
  EXPECT_EQ(getWithToken("/ioctl/Velkor/Pairing?Host=bench%2D7&Key=1b4e28ba-2fa1").status, 200);
  EXPECT_EQ(getWithToken("/ioctl/Velkor/Pairing").body, "Host=bench-7\r\nKey=1b4e28ba-2fa1\r\n");
  EXPECT_TRUE(m_log.contains("web PAIRING host=bench-7 key=1b4e28ba-2fa1"));
}

TEST_F(WebServerTest, AnUploadIsStoredWithItsSha256) {
  const std::string boundary = "xyzBOUNDARY42";
  // Two parts: a plain FORM_ID field and a file field whose content is "abc". The empty Expect
  // header goes with the request.
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"FORM_ID\"\r\n\r\nSUPD\r\n--" +
                           boundary +
                           "\r\nContent-Disposition: form-data; name=\"UPD_FW_FileBASEIMAGE\"; "
                           "filename=\"image.bin\"\r\nContent-Type: application/octet-stream\r\n\r\nabc\r\n--" +
                           boundary + "--\r\n";
  const std::string request = "POST /cgi-bin/fupload.cgi HTTP/1.1\r\nHost: vci\r\nExpect:\r\n" +
                              std::string(kTokenHeader) + ": " + kDefaultToken +
                              "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const Reply r = exchange(m_web.port(), request);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "upload complete");
  // SHA-256 of "abc" (FIPS 180-2 example).
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(m_web.uploadHash("UPD_FW_FileBASEIMAGE"), abc);
  EXPECT_TRUE(m_log.contains("web UPLOAD field=UPD_FW_FileBASEIMAGE filename=image.bin size=3 sha256=" + abc));
  // "flashing 0%" is exactly 11 characters, so the status page's first line reports the upload.
  EXPECT_EQ(getWithToken("/cgi-bin/status.cgi").body.substr(0, 11), "flashing 0%");
}

// A 20000-byte header line gets 431. A Content-Length of 999999 above maxBody gets 413 without any
// body being sent. A request line without target and version gets 400.
TEST_F(WebServerTest, OversizedRequestsAreRefused) {
  std::string huge = "GET /cgi-bin/status.cgi HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n";
  EXPECT_EQ(exchange(m_web.port(), huge).status, 431);
  const std::string post = "POST /cgi-bin/fupload.cgi HTTP/1.1\r\n" + std::string(kTokenHeader) + ": " + kDefaultToken +
                           "\r\nContent-Length: 999999\r\n\r\n";
  EXPECT_EQ(exchange(m_web.port(), post).status, 413);
  EXPECT_EQ(exchange(m_web.port(), "BROKEN\r\n\r\n").status, 400);
}

// set refuses a form the store does not know. A value holding '&', '=' and a newline survives the
// round trip through the file into a second store. resetToDefaults brings BuzzTime back to "5".
TEST(FormStore, AFileKeepsWrittenValues) {
  char dir[] = "/tmp/vcisim-store-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/settings";
  std::string error;
  {
    CFormStore store;
    ASSERT_TRUE(store.attachFile(path, error)) << error;
    EXPECT_TRUE(store.set("POWER", "BuzzTime", "a&b=c\nd"));
    EXPECT_FALSE(store.set("NOFORM", "x", "1"));
  }
  CFormStore again;
  ASSERT_TRUE(again.attachFile(path, error)) << error;
  EXPECT_EQ(again.get("POWER", "BuzzTime"), "a&b=c\nd");
  again.resetToDefaults();
  EXPECT_EQ(again.get("POWER", "BuzzTime"), "5");
  std::remove(path.c_str());
  ::rmdir(dir);
}

// Header lookup ignores case and trims the value's spaces. parseQuery turns %41 into 'A' and '+'
// into a space, while urlDecode keeps broken escapes as they are. urlEncode writes a space as %20.
// The three refusals are a missing target and version, a target not starting with '/', and a
// header line without a colon.
TEST(HttpParsing, HeadQueryAndEscapes) {
  HttpRequest r;
  ASSERT_TRUE(parseHttpHead("GET /a/b?x=1&y=%41+b HTTP/1.1\r\nHost: h\r\nX-A:  v  \r\n", r));
  EXPECT_EQ(r.path, "/a/b");
  EXPECT_EQ(r.query, "x=1&y=%41+b");
  ASSERT_NE(r.header("x-a"), nullptr);
  EXPECT_EQ(*r.header("x-a"), "v");
  const auto items = parseQuery(r.query);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].second, "A b");
  EXPECT_EQ(urlDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(urlEncode("a b&c"), "a%20b%26c");
  EXPECT_FALSE(parseHttpHead("GET\r\n", r));
  EXPECT_FALSE(parseHttpHead("GET x HTTP/1.1\r\n", r));
  EXPECT_FALSE(parseHttpHead("GET / HTTP/1.1\r\nNoColon\r\n", r));
}

TEST(HttpParsing, ChunkedAndMultipart) {
  std::string out;
  // The ";x" chunk extension is skipped, and the 0-size chunk ends the body.
  EXPECT_EQ(decodeChunked("3\r\nabc\r\n2;x\r\nde\r\n0\r\n\r\n", out), ChunkedResult::Complete);
  EXPECT_EQ(out, "abcde");
  EXPECT_EQ(decodeChunked("3\r\nab", out), ChunkedResult::Incomplete);
  EXPECT_EQ(decodeChunked("zz\r\n", out), ChunkedResult::Malformed);
  // Eighteen hex digits exceed 64 bits, so that size is refused instead of wrapping.
  EXPECT_EQ(decodeChunked("ffffffffffffffffff\r\n", out), ChunkedResult::Malformed);
  // Quotes around the boundary value are removed. A non-multipart type yields an empty boundary.
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=\"q1\""), "q1");
  EXPECT_EQ(multipartBoundary("text/plain"), "");
  std::vector<MultipartPart> parts;
  EXPECT_TRUE(parseMultipart("--q1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--q1--", "q1", parts));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data, "1");
  parts.clear();
  // A part never closed by a boundary, or data with no boundary at all, makes parseMultipart fail.
  EXPECT_FALSE(parseMultipart("--q1\r\nContent-Disposition: x\r\n\r\nunended", "q1", parts));
  EXPECT_FALSE(parseMultipart("nothing", "q1", parts));
}

TEST(WebServerUploads, AreKeptInTheUploadFolderUnderTheirFieldName) {
  char dir[] = "/tmp/vcisim-uploads-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  CSimLog log;
  CFormStore store;
  CWebServer web(log, store);
  WebServerConfig config;
  config.port = 0;
  config.uploadDir = dir;
  std::string error;
  ASSERT_TRUE(web.start(config, error)) << error;
  // The filename "../p.bin" is not used for storage; the part is saved under its field name. The
  // data ends before the CRLF that precedes the closing boundary, so the inner CRLF stays and 5
  // bytes are stored.
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"UPD_FW_FileSOFTPACK\"; filename=\"../p.bin\"\r\n\r\n"
      "\x01\x02\r\n\x03\r\n--b--\r\n";
  const std::string request =
      "POST /cgi-bin/fupload.cgi HTTP/1.1\r\n" + std::string(kTokenHeader) + ": " + kDefaultToken +
      "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  // This SOFTPACK upload answers "update succeeded", while the BASEIMAGE upload above answers
  // "upload complete".
  EXPECT_EQ(exchange(web.port(), request).body, "update succeeded");
  const std::string path = std::string(dir) + "/UPD_FW_FileSOFTPACK";
  std::ifstream in(path, std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, std::string("\x01\x02\r\n\x03", 5));
  web.stop();
  std::remove(path.c_str());
  ::rmdir(dir);
}
