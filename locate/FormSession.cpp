/*
 * Turns command texts into HTTP GET requests on the device's web interface and maps their outcome
 * to form result codes. Most calls parse their text with the FormCommand parsers, set the time
 * limit on the shared HttpClient and build the URL either under the /cgi-bin base or from the host
 * root. perform() then runs the request and stores the code in m_result for result(). A parse
 * failure sets kFormInvalidIdentifier without sending any request, and fixedRead() uses its
 * relative URL as given.
 */
#include "locate/FormSession.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>

#include "platform/DebugOutput.h"

namespace kr7::locate {

// Unknown codes fall through to "general error", the same text as kFormGeneralError.
const char* formResultText(int result) noexcept {
  switch (result) {
    case kFormOk:
      return "Ok";
    case kFormInvalidIdentifier:
      return "invalid identifier";
    case kFormInvalidVersion:
      return "invalid version";
    case kFormAmbiguous:
      return "ambiguous";
    case kFormTimeout:
      return "timeout";
    case kFormRequestError:
      return "request error";
    case kFormDeviceNotAvailable:
      return "device not available";
    default:
      return "general error";
  }
}

bool hostIsIpv6(const std::string& host) noexcept {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // When resolution fails, the host counts as IPv6 if it holds a ':', so an IPv6 literal is still
  // bracketed.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
    return host.find(':') != std::string::npos;
  // When a name resolves to both families, only the first answer decides.
  const bool v6 = list->ai_family == AF_INET6;
  ::freeaddrinfo(list);
  return v6;
}

// m_ipv6 and m_base are computed from members set before them, which works because the declaration
// order is m_host, m_ipv6, m_port, m_base.
FormSession::FormSession(std::string host, unsigned port)
    : m_host(std::move(host)),
      m_ipv6(hostIsIpv6(m_host)),
      m_port(port),
      m_base(locate::baseUrl(m_host, m_ipv6, m_port, "/cgi-bin")) {}

// KeepPrevious sets nothing, so the client keeps whatever limit the last request used. Example:
// "CHAR:20|f" sets 20000 ms, and a following "CHAR:-1|g" also runs with 20000 ms.
bool FormSession::apply(TimeLimit limit, int seconds) noexcept {
  if (limit == TimeLimit::Default) m_http.setTotalLimitMs(kDefaultLimitSeconds * 1000L);
  if (limit == TimeLimit::Seconds) m_http.setTotalLimitMs(seconds * 1000L);
  return true;
}

int FormSession::perform(const std::string& url, std::string* reply, bool isWrite) {
  const HttpResult result = m_http.get(url);
  // A timeout is checked before the general failure so it keeps its own code; for writes, a body
  // starting with "ERROR" counts as a request error.
  if (result.timedOut()) {
    m_result = kFormTimeout;
  } else if (!result.ok()) {
    m_result = kFormGeneralError;
  } else if (isWrite && result.body.rfind("ERROR", 0) == 0) {
    m_result = kFormRequestError;
  } else {
    m_result = kFormOk;
    // The reply is written only on success and the caller's text is left unchanged otherwise.
    if (reply != nullptr) *reply = result.body;
  }
  if (m_result != kFormOk)
    platform::debugOutputf("KR7DVCI FormSession [%s] --> %d %s (%d attempts)\n", shortTag(url).c_str(), m_result,
                           formResultText(m_result), result.attempts);
  return m_result;
}

int FormSession::readSingle(std::string_view text, std::string& value) {
  FormCommand command;
  if (!parseFormCommand(text, command)) return m_result = kFormInvalidIdentifier;
  apply(command.limit, command.seconds);
  // Example: "CHAR:5|net:ip" requests the base plus
  // "formular.fcgi?REQ_TYPE=S&FORM_ID=net&REQ_KEYS=ip" with a 5 s limit.
  return perform(m_base + "formular.fcgi?REQ_TYPE=S&FORM_ID=" + command.form + "&REQ_KEYS=" + command.keys, &value,
                 false);
}

int FormSession::readNumber(std::string_view text, int64_t& value) {
  std::string reply;
  if (const int rc = readSingle(text, reply); rc != kFormOk) return rc;
  // Only the text before the first CR, LF or '&' is parsed, and from_chars stops at the first
  // non-digit: "42\r\n" gives 42, "12abc" gives 12 and "abc" a general error.
  const size_t end = reply.find_first_of("\r\n&");
  const std::string_view digits = std::string_view(reply).substr(0, end);
  int64_t number = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || ptr == digits.data()) return m_result = kFormGeneralError;
  value = number;
  return kFormOk;
}

int FormSession::read(std::string_view text, std::string& reply) {
  FormCommand command;
  if (!parseFormCommand(text, command)) return m_result = kFormInvalidIdentifier;
  apply(command.limit, command.seconds);
  return perform(m_base + "formular.fcgi?REQ_TYPE=R&FORM_ID=" + command.form + "&REQ_KEYS=" + command.keys, &reply,
                 false);
}

int FormSession::writeUrl(const FormCommand& command, const std::string& assignment) {
  apply(command.limit, command.seconds);
  return perform(m_base + "formular.fcgi?FORM_TRIGGER=submit&REQ_TYPE=NE&FORM_ID=" + command.form + "&" + assignment,
                 nullptr, true);
}

int FormSession::writeValue(std::string_view text, const std::string* value) {
  FormCommand command;
  if (!parseFormCommand(text, command)) return m_result = kFormInvalidIdentifier;
  // The key is the text before the first '='. Example: "CHAR|net:name=abc" with a null value sends
  // "name=abc" as written; with the value "a b" it sends "name=a%20b"; with no '=' and a null
  // value it sends "name=".
  const size_t eq = command.keys.find('=');
  const std::string key = command.keys.substr(0, eq);
  std::string data;
  if (value != nullptr)
    data = urlEscape(*value);
  else if (eq != std::string::npos)
    data = command.keys.substr(eq + 1);
  return writeUrl(command, key + "=" + data);
}

int FormSession::writeNumber(std::string_view text, int64_t value) {
  FormCommand command;
  if (!parseFormCommand(text, command)) return m_result = kFormInvalidIdentifier;
  const std::string key = command.keys.substr(0, command.keys.find('='));
  // std::to_string writes negatives with a '-', for example "key=-5".
  return writeUrl(command, key + "=" + std::to_string(value));
}

int FormSession::writePairs(std::string_view text) {
  FormCommand command;
  if (!parseFormCommand(text, command)) return m_result = kFormInvalidIdentifier;
  // KEYS is sent as written, without escaping.
  return writeUrl(command, command.keys);
}

int FormSession::pathRead(std::string_view text, std::string& reply) {
  PathCommand command;
  if (!parsePathCommand(text, command)) return m_result = kFormInvalidIdentifier;
  apply(command.limit, command.seconds);
  // Path requests go to the host root, not under /cgi-bin.
  return perform("http://" + urlHost(m_host, m_ipv6) + ":" + std::to_string(m_port) + "/" + command.path, &reply,
                 false);
}

int FormSession::pathWrite(std::string_view text, std::string_view query) {
  PathCommand command;
  if (!parsePathCommand(text, command)) return m_result = kFormInvalidIdentifier;
  apply(command.limit, command.seconds);
  return perform("http://" + urlHost(m_host, m_ipv6) + ":" + std::to_string(m_port) + "/" + command.path + "?" +
                     std::string(query),
                 nullptr, true);
}

int FormSession::fixedRead(std::string_view relative, std::string& reply) {
  // No limit is set here, so the request runs with whatever limit the last call set.
  return perform(m_base + std::string(relative), &reply, false);
}

}  // namespace kr7::locate
