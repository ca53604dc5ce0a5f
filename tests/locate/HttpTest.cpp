// The web-form client against a loopback server of the test's own: the token
// header on every request, no proxy whatever the environment says, the retry
// and time-limit rules, reply limits and the mapping to form result codes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "locate/FormSession.h"
#include "tests/locate/LoopbackHttpServer.h"
#include "tests/support/TempRoot.h"

namespace kr7::locate {
namespace {

using test::HttpAnswer;
using test::HttpExchange;
using test::LoopbackHttpServer;
using Clock = std::chrono::steady_clock;

// Matches only a header line exactly equal to "<kTokenHeader>: <kDefaultToken>"; other spacing or
// letter case would not count.
bool hasToken(const HttpExchange& e) {
  for (const std::string& h : e.headers)
    if (h == std::string(kTokenHeader) + ": " + kDefaultToken) return true;
  return false;
}

// Each test gets a fresh temporary root; only the download test writes into it.
class HttpTest : public ::testing::Test {
 protected:
  test::TempRoot m_root;
};

// The server serves one connection at a time, so requests() lists them in call order. Eight calls,
// one per request kind including a raw upload, give eight requests, and every one must carry the
// token header.
TEST_F(HttpTest, EveryRequestKindCarriesTheTokenHeader) {
  LoopbackHttpServer server([](const HttpExchange&) { return HttpAnswer{200, "VCIID=abc"}; });
  FormSession s("127.0.0.1", server.port());
  std::string reply;
  EXPECT_EQ(s.readSingle("CHAR:10|CSID:VCIID", reply), kFormOk);
  EXPECT_EQ(s.read("CHAR:10|POWER:DozeEnable,DozeTime", reply), kFormOk);
  const std::string value = "a b";
  EXPECT_EQ(s.writeValue("CHAR:10|ACONN:CountryCode", &value), kFormOk);
  EXPECT_EQ(s.writePairs("CHAR:10|POWER:DozeEnable=1&DozeTime=5"), kFormOk);
  EXPECT_EQ(s.pathRead("10:ioctl/Velkor/WLAN", reply), kFormOk);
  EXPECT_EQ(s.pathWrite("10:ioctl/Velkor/Pairing", "Host=h&Key=k"), kFormOk);
  EXPECT_EQ(s.fixedRead("status.cgi", reply), kFormOk);
  const HttpResult upload = s.http().upload(s.baseUrl() + "fupload.cgi", {"COPYNAME=field;COPYCONTENTS=data"});
  EXPECT_TRUE(upload.ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 8u);
  for (const auto& r : requests) EXPECT_TRUE(hasToken(r)) << r.requestLine;
  // A single read uses REQ_TYPE=S; a value write adds FORM_TRIGGER=submit and REQ_TYPE=NE and
  // escapes "a b" to "a%20b"; path commands go to the path as given, a write appending its pairs
  // as the query.
  EXPECT_EQ(requests[0].requestLine, "GET /cgi-bin/formular.fcgi?REQ_TYPE=S&FORM_ID=CSID&REQ_KEYS=VCIID HTTP/1.1");
  EXPECT_EQ(requests[2].requestLine,
            "GET /cgi-bin/formular.fcgi?FORM_TRIGGER=submit&REQ_TYPE=NE&FORM_ID=ACONN&CountryCode=a%20b HTTP/1.1");
  EXPECT_EQ(requests[4].requestLine, "GET /ioctl/Velkor/WLAN HTTP/1.1");
  EXPECT_EQ(requests[5].requestLine, "GET /ioctl/Velkor/Pairing?Host=h&Key=k HTTP/1.1");
  EXPECT_EQ(requests[7].requestLine, "POST /cgi-bin/fupload.cgi HTTP/1.1");
}

// All four proxy variables point at a live server and no_proxy is cleared, so only the client's
// own settings can keep it off the proxy; the proxy must see no connection.
TEST_F(HttpTest, AProxyInTheEnvironmentIsNeverUsed) {
  LoopbackHttpServer proxy([](const HttpExchange&) { return HttpAnswer{200, "from proxy"}; });
  LoopbackHttpServer vci([](const HttpExchange&) { return HttpAnswer{200, "from vci"}; });
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(name, proxyUrl.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  FormSession s("127.0.0.1", vci.port());
  std::string reply;
  EXPECT_EQ(s.readSingle("CHAR:10|CSID:VCIID", reply), kFormOk);
  // Unset right after the request so later tests run without them.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  EXPECT_EQ(reply, "from vci");
  EXPECT_EQ(proxy.connections(), 0u);
  EXPECT_EQ(vci.connections(), 1u);
}

// Eleven tries with the default one-second delay leave ten gaps, hence at least about 10 s; 9500
// ms allows timer slack.
TEST_F(HttpTest, ARefusedPortIsTriedElevenTimesOneSecondApart) {
  FormSession s("127.0.0.1", test::refusedPort());
  const auto start = Clock::now();
  const HttpResult r = s.http().get(s.baseUrl() + "status.cgi");
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.attempts, 1 + kMaxRetries);
  EXPECT_FALSE(r.ok());
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::milliseconds(14000));
  std::string reply;
  // With a 1 ms delay the same refusal maps to kFormGeneralError quickly.
  s.http().setRetryDelay(std::chrono::milliseconds(1));
  EXPECT_EQ(s.fixedRead("status.cgi", reply), kFormGeneralError);
}

// "CHAR:1" gives a one-second limit; finishing under 2.5 s on a single connection shows a timeout
// is not retried.
TEST_F(HttpTest, ASilentServerTimesOutOnceWithoutRetry) {
  LoopbackHttpServer server([](const HttpExchange&) {
    HttpAnswer a;
    a.silent = true;
    return a;
  });
  FormSession s("127.0.0.1", server.port());
  std::string reply;
  const auto start = Clock::now();
  EXPECT_EQ(s.readSingle("CHAR:1|CSID:VCIID", reply), kFormTimeout);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(server.connections(), 1u);
}

// "CHAR" with no seconds falls back to 3 s, so the timeout lands between 2.9 and 4.5 s.
TEST_F(HttpTest, ACommandWithoutSecondsHasAThreeSecondLimit) {
  LoopbackHttpServer server([](const HttpExchange&) {
    HttpAnswer a;
    a.silent = true;
    return a;
  });
  FormSession s("127.0.0.1", server.port());
  std::string reply;
  const auto start = Clock::now();
  EXPECT_EQ(s.readSingle("CHAR|CSID:VCIID", reply), kFormTimeout);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
}

// A 500 status counts as a failed attempt and is retried, 1 + kMaxRetries connections in all, and
// the reply argument is left as it was.
TEST_F(HttpTest, NonOkStatusIsRetriedThenAGeneralError) {
  LoopbackHttpServer server([](const HttpExchange&) { return HttpAnswer{500, "no"}; });
  FormSession s("127.0.0.1", server.port());
  s.http().setRetryDelay(std::chrono::milliseconds(5));
  std::string reply = "unchanged";
  EXPECT_EQ(s.readSingle("CHAR:10|CSID:VCIID", reply), kFormGeneralError);
  EXPECT_EQ(reply, "unchanged");
  EXPECT_EQ(server.connections(), 1u + kMaxRetries);
}

// A 100000-byte body is cut to kMaxPassedBody, while a 3 MiB body makes the whole read a general
// error.
TEST_F(HttpTest, OversizedBodiesAreCutToWhatIsPassedOn) {
  LoopbackHttpServer server([](const HttpExchange&) { return HttpAnswer{200, std::string(100000, 'x')}; });
  FormSession s("127.0.0.1", server.port());
  std::string reply;
  EXPECT_EQ(s.read("CHAR:10|GSINF:VersionSystem", reply), kFormOk);
  EXPECT_EQ(reply.size(), kMaxPassedBody);
  LoopbackHttpServer endless([](const HttpExchange&) { return HttpAnswer{200, std::string(3 * 1024 * 1024, 'y')}; });
  FormSession e("127.0.0.1", endless.port());
  EXPECT_EQ(e.read("CHAR:10|GSINF:VersionSystem", reply), kFormGeneralError);
}

// The handler reads answer by reference, so each step sets the reply of the next request. An empty
// reply to a write is success; one starting "ERROR" becomes kFormRequestError.
TEST_F(HttpTest, WriteResults) {
  std::string answer;
  LoopbackHttpServer server([&](const HttpExchange&) { return HttpAnswer{200, answer}; });
  FormSession s("127.0.0.1", server.port());
  answer = "";
  EXPECT_EQ(s.writeValue("CHAR:10|ACONN:enConnWLanAP=1", nullptr), kFormOk);
  answer = "ERROR unknown form";
  EXPECT_EQ(s.writePairs("CHAR:10|NOPE:a=1"), kFormRequestError);
  EXPECT_STREQ(formResultText(s.result()), "request error");
  answer = "done";
  EXPECT_EQ(s.writeNumber("INT:10|AVMOD:DOIPset", -12), kFormOk);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The trailing space in each search proves the pair ends the query: the value from the command,
  // and -12 written with its sign.
  EXPECT_NE(requests[0].requestLine.find("&enConnWLanAP=1 "), std::string::npos) << requests[0].requestLine;
  EXPECT_NE(requests[2].requestLine.find("&DOIPset=-12 "), std::string::npos) << requests[2].requestLine;
}

// Each answer waits 200 ms before sending. The flag is already set, so the first session's
// transfer ends early, while the session without the flag still completes.
TEST_F(HttpTest, AnAbortFlagEndsOnlyItsOwnTransfer) {
  LoopbackHttpServer server([](const HttpExchange&) { return HttpAnswer{200, std::string(200000, 'z'), 200}; });
  std::atomic<bool> abort{true};
  FormSession aborted("127.0.0.1", server.port());
  aborted.http().setAbortFlag(&abort);
  FormSession other("127.0.0.1", server.port());
  std::string reply;
  EXPECT_NE(aborted.fixedRead("UserLog.cgi", reply), kFormOk);
  EXPECT_EQ(other.fixedRead("UserLog.cgi", reply), kFormOk);
}

TEST_F(HttpTest, DownloadToAFile) {
  LoopbackHttpServer server([](const HttpExchange&) { return HttpAnswer{200, "log line\n"}; });
  FormSession s("127.0.0.1", server.port());
  const std::string path = (m_root.tmp() / "user.log").string();
  // An empty URL fails with a nonzero code, 26 here; a real download returns 0 and writes the body
  // to the file.
  EXPECT_EQ(s.http().downloadToFile("", path), 26);
  EXPECT_EQ(s.http().downloadToFile(s.baseUrl() + "UserLog.cgi", path), 0);
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  EXPECT_STREQ(line, "log line\n");
}

}  // namespace
}  // namespace kr7::locate
