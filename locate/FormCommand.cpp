/*
 * Parses short command texts into FormCommand and PathCommand values and supplies the string
 * helpers for building web-form URLs and reading their replies. Both parsers first refuse texts
 * longer than 4096 bytes or holding control bytes. They share parseLimit() for the seconds field
 * and write `out` only when the whole text was accepted. findKeyValue() returns views into the
 * caller's reply, while the other readers copy.
 */
#include "locate/FormCommand.h"

#include <charconv>
#include <cstdio>

namespace kr7::locate {

namespace {

// Empty means the default of 3 s; any negative number means keep the previous limit and leaves
// seconds untouched; 0 through 3600 are taken as given. The whole text must be digits with an
// optional leading '-', so "10x" and "+5" fail.
bool parseLimit(std::string_view text, TimeLimit& limit, int& seconds) noexcept {
  if (text.empty()) {
    limit = TimeLimit::Default;
    seconds = kDefaultLimitSeconds;
    return true;
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < 0) {
    limit = TimeLimit::KeepPrevious;
    return true;
  }
  if (value > kMaxLimitSeconds) return false;
  limit = TimeLimit::Seconds;
  seconds = value;
  return true;
}

bool hasControl(std::string_view text) noexcept {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool parseFormCommand(std::string_view text, FormCommand& out) noexcept {
  if (text.size() > kMaxCommandLength || hasControl(text)) return false;
  // Only the first '|' splits, so the tail may hold more of them. Example: "INT:10|net:ip=1" gives
  // isInt, 10 s, form "net" and keys "ip=1"; "CHAR|net" gives the default limit and no keys.
  const size_t bar = text.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view head = text.substr(0, bar);
  const std::string_view tail = text.substr(bar + 1);
  const size_t colon = head.find(':');
  const std::string_view type = head.substr(0, colon);
  const std::string_view seconds = colon == std::string_view::npos ? std::string_view{} : head.substr(colon + 1);
  // The type must match exactly, letter case included.
  if (type != "CHAR" && type != "INT") return false;
  FormCommand result;
  result.isInt = type == "INT";
  if (!parseLimit(seconds, result.limit, result.seconds)) return false;
  const size_t formEnd = tail.find(':');
  // The copies can throw bad_alloc, which must not escape this noexcept function.
  try {
    result.form = std::string(tail.substr(0, formEnd));
    if (formEnd != std::string_view::npos) result.keys = std::string(tail.substr(formEnd + 1));
  } catch (...) {
    return false;
  }
  if (result.form.empty()) return false;
  out = std::move(result);
  return true;
}

bool parsePathCommand(std::string_view text, PathCommand& out) noexcept {
  if (text.size() > kMaxCommandLength || hasControl(text)) return false;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  PathCommand result;
  if (!parseLimit(text.substr(0, colon), result.limit, result.seconds)) return false;
  const std::string_view path = text.substr(colon + 1);
  // A path names a resource of the VCI: no scheme, no authority, no way up.
  if (path.empty() || path.front() == '/' || path.find("..") != std::string_view::npos ||
      path.find("//") != std::string_view::npos || path.find_first_of(" #\\") != std::string_view::npos)
    return false;
  // Example: "10:ioctl/a/b" is accepted with a 10 s limit, while "10:/a", "10:a/../b" and "10:a b"
  // are refused by the check above.
  try {
    result.path = std::string(path);
  } catch (...) {
    return false;
  }
  out = std::move(result);
  return true;
}

std::string urlHost(std::string_view host, bool isIpv6) {
  if (!isIpv6) return std::string(host);
  std::string text(host);
  // Only the last '%' is rewritten: "fe80::1%eth0" becomes "[fe80::1%25eth0]".
  if (const size_t zone = text.rfind('%'); zone != std::string::npos) text.replace(zone, 1, "%25");
  return "[" + text + "]";
}

std::string baseUrl(std::string_view host, bool isIpv6, unsigned port, std::string_view path) {
  return "http://" + urlHost(host, isIpv6) + ":" + std::to_string(port) + std::string(path) + "/";
}

std::string urlEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each escaped byte becomes three characters, so three times the input length is the most ever
  // needed.
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
        u == '_' || u == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high nibble comes first, then the low one, in upper case: a space (0x20) becomes "%20"
      // and byte 0xE9 becomes "%E9".
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string urlUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two more characters after it; "%4" at the end or "%zz" is copied unchanged, and
    // "%00" yields a NUL byte in the result.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string_view> findKeyValue(std::string_view reply, std::string_view key) noexcept {
  if (key.empty()) return std::nullopt;
  // Each match of key is checked in turn; advancing by one position also finds a later match that
  // overlaps an earlier one.
  for (size_t at = reply.find(key); at != std::string_view::npos; at = reply.find(key, at + 1)) {
    const size_t after = at + key.size();
    // A match must be followed by '=' and must start the reply or follow an '&', so key "ip" skips
    // "myip=1" and "ipx=2". Example: "a=1&ip=2&b=3" gives "2"; "ip=" gives an empty value.
    if (after >= reply.size() || reply[after] != '=') continue;
    if (at != 0 && reply[at - 1] != '&') continue;
    const size_t end = reply.find('&', after + 1);
    // The view points into reply, which must outlive it.
    return reply.substr(after + 1, end == std::string_view::npos ? std::string_view::npos : end - after - 1);
  }
  return std::nullopt;
}

std::optional<std::string> findDecodedValue(std::string_view reply, std::string_view key) {
  const auto raw = findKeyValue(reply, key);
  if (!raw) return std::nullopt;
  return urlUnescape(*raw);
}

bool parsePairingReply(std::string_view reply, PairingReply& out) {
  constexpr std::string_view kHost = "Host=";
  constexpr std::string_view kKey = "Key=";
  if (reply.substr(0, kHost.size()) != kHost) return false;
  // The host value runs to the first CR or to the end. Example: "Host=abc\r\nKey=xyz\r\n" gives
  // host "abc" and key "xyz".
  const size_t hostEnd = reply.find('\r', kHost.size());
  PairingReply result;
  result.host = std::string(
      reply.substr(kHost.size(), hostEnd == std::string_view::npos ? std::string_view::npos : hostEnd - kHost.size()));
  if (hostEnd != std::string_view::npos) {
    size_t next = hostEnd + 1;
    // The LF after the CR is optional; a second line that does not start with "Key=" leaves the
    // key empty.
    if (next < reply.size() && reply[next] == '\n') ++next;
    const std::string_view rest = reply.substr(next);
    if (rest.substr(0, kKey.size()) == kKey) {
      const size_t keyEnd = rest.find('\r', kKey.size());
      result.key = std::string(
          rest.substr(kKey.size(), keyEnd == std::string_view::npos ? std::string_view::npos : keyEnd - kKey.size()));
    }
  }
  out = std::move(result);
  return true;
}

std::string shortTag(std::string_view secret) {
  // FNV-1a: enough to tell two values apart in a log, useless to recover them.
  uint32_t hash = 2166136261u;
  for (const char c : secret) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  char text[9];
  // %08x pads to eight digits, and the buffer holds those plus the terminating NUL.
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

}  // namespace kr7::locate
