#pragma once
// One VCI's web-form interface for one operation: builds the URLs of every
// request kind from FormCommand texts, performs them through HttpClient and
// maps the outcome to the form result codes (0 "Ok" ... -1000 "general
// error"). Made, used and dropped by the calling function.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "locate/FormCommand.h"
#include "locate/HttpClient.h"

namespace kr7::locate {

enum FormResult : int {
  kFormOk = 0,
  kFormInvalidIdentifier = -994,
  kFormInvalidVersion = -995,
  kFormAmbiguous = -996,
  kFormTimeout = -997,
  kFormRequestError = -998,
  kFormDeviceNotAvailable = -999,
  kFormGeneralError = -1000,
};
const char* formResultText(int result) noexcept;

inline constexpr unsigned kWebPort = 8080;

class FormSession {
 public:
  // host: dotted IPv4 or an IPv6 literal (with its zone, if any).
  explicit FormSession(std::string host, unsigned port = kWebPort);

  HttpClient& http() noexcept { return m_http; }
  const std::string& baseUrl() const noexcept { return m_base; }
  int result() const noexcept { return m_result; }

  // Single read ("REQ_TYPE=S"): the reply text.
  int readSingle(std::string_view command, std::string& value);
  // Single read of an INT command: the reply as a number.
  int readNumber(std::string_view command, int64_t& value);
  // Read ("REQ_TYPE=R"): key=value items joined with "&".
  int read(std::string_view command, std::string& reply);
  // Write one value: for CHAR the caller's text, or the text after "=" in
  // the command when `value` is null; for INT the number.
  int writeValue(std::string_view command, const std::string* value);
  int writeNumber(std::string_view command, int64_t value);
  // Write pairs: KEYS is the "&"-joined list.
  int writePairs(std::string_view command);
  // Path read and write ("10:ioctl/Velkor/Pairing").
  int pathRead(std::string_view command, std::string& reply);
  int pathWrite(std::string_view command, std::string_view query);
  // A fixed URL relative to the base URL.
  int fixedRead(std::string_view relative, std::string& reply);

 private:
  bool apply(TimeLimit limit, int seconds) noexcept;
  int perform(const std::string& url, std::string* reply, bool isWrite);
  int writeUrl(const FormCommand& command, const std::string& assignment);

  std::string m_host;
  bool m_ipv6 = false;
  unsigned m_port;
  std::string m_base;
  HttpClient m_http;
  int m_result = kFormOk;
};

// Whether a host is IPv6: the family of the first stream-socket answer.
bool hostIsIpv6(const std::string& host) noexcept;

}  // namespace kr7::locate
