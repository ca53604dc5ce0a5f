#pragma once
// The text side of the VCI's web-form interface, as pure functions: the
// short command strings that name a form and its keys, URL building (IPv6
// literals in brackets, the zone written "%25"), URL escaping, and readers of
// key=value replies and of the pairing resource. Nothing here does I/O, so
// the fuzzers drive these functions directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr7::locate {

// How a command sets the total time limit of its request.
enum class TimeLimit { Default, Seconds, KeepPrevious };

// TYPE ":" SECONDS "|" FORM ":" KEYS
struct FormCommand {
  bool isInt = false;  // TYPE "INT"; "CHAR" otherwise
  TimeLimit limit = TimeLimit::Default;
  int seconds = 3;
  std::string form;  // may carry "&..." query parts, never a ":"
  std::string keys;  // may hold ":" and "="
};

// SECONDS ":" PATH
struct PathCommand {
  TimeLimit limit = TimeLimit::Default;
  int seconds = 3;
  std::string path;
};

inline constexpr int kDefaultLimitSeconds = 3;
// A limit above this many seconds is refused (the longest the system uses is 120 s).
inline constexpr int kMaxLimitSeconds = 3600;
// Longest command text taken.
inline constexpr size_t kMaxCommandLength = 4096;

bool parseFormCommand(std::string_view text, FormCommand& out) noexcept;
bool parsePathCommand(std::string_view text, PathCommand& out) noexcept;

// The host as written in a URL: IPv6 literals in brackets with the last "%"
// (the zone separator) written "%25".
std::string urlHost(std::string_view host, bool isIpv6);
// "http://" host ":" port path "/"
std::string baseUrl(std::string_view host, bool isIpv6, unsigned port, std::string_view path);

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string urlEscape(std::string_view text);
// Decodes %XX sequences ("+" stays as it is, like libcurl's unescape).
std::string urlUnescape(std::string_view text);

// The raw value of `key` in a reply of key=value items joined with "&": the
// text after the first "key=" that starts the reply or follows an "&", up to
// the next "&" or the end. Nothing when the key is missing.
std::optional<std::string_view> findKeyValue(std::string_view reply, std::string_view key) noexcept;
// The same, URL-decoded.
std::optional<std::string> findDecodedValue(std::string_view reply, std::string_view key);

// "Host=" name CR LF "Key=" key CR LF
struct PairingReply {
  std::string host;
  std::string key;
};
// False when the reply does not begin with "Host=". A missing "Key=" line
// leaves the key empty.
bool parsePairingReply(std::string_view reply, PairingReply& out);

// A short, non-reversible tag of a secret or URL for log lines (8 hex digits).
std::string shortTag(std::string_view secret);

}  // namespace kr7::locate
