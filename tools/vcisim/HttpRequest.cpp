/*
 * Stateless parsers for the simulated VCI's HTTP handling. parseHttpHead() splits the request line
 * and headers into an HttpRequest. parseQuery() and urlDecode() take form queries apart, and
 * urlEncode() escapes reply values. multipartBoundary() and parseMultipart() split uploads, and
 * decodeChunked() rebuilds a chunked body. The shared helpers compare ASCII without case, trim
 * blanks and CR, and read head lines.
 */
#include "tools/vcisim/HttpRequest.h"

#include <algorithm>
#include <cctype>

namespace kr7::vcisim {

namespace {

// Compares byte by byte in ASCII lower case; strings of different length never match.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs at both ends, and also a CR at the end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Next line of a head; lines end at LF, a CR before it is dropped.
bool nextLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  const size_t lf = rest.find('\n');
  line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

// Always returns false, so callers can write "return fail(...)".
bool fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

// The value of a "name=value" or name="value" parameter in a header value.
std::string headerParameter(std::string_view value, std::string_view name) {
  // The parameter name must match exactly, ignoring case, so searching "name" in `form-data;
  // name="f"; filename="a.bin"` gives "f" and skips filename. Quotes are removed only when both
  // are present; a missing parameter gives "".
  size_t pos = 0;
  while (pos < value.size()) {
    size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) semi = value.size();
    const std::string_view item = trim(value.substr(pos, semi - pos));
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && equalsNoCase(trim(item.substr(0, eq)), name)) {
      std::string_view v = trim(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    pos = semi + 1;
  }
  return {};
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  // Linear search, so with duplicate headers the first one wins.
  for (const auto& [key, value] : headers)
    if (equalsNoCase(key, name)) return &value;
  return nullptr;
}

// "GET /a?b=1 HTTP/1.1" gives method "GET", target "/a?b=1", path "/a" and query "b=1". A line
// that starts with a space, has an empty target or has fewer than two spaces is rejected. On
// failure out may already hold some fields.
bool parseHttpHead(std::string_view head, HttpRequest& out, std::string* why) {
  std::string_view line;
  if (!nextLine(head, line)) return fail(why, "empty request");
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return fail(why, "bad request line");
  if (line.substr(sp2 + 1).substr(0, 5) != "HTTP/") return fail(why, "bad protocol");
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (out.target.empty() || out.target.front() != '/') return fail(why, "bad target");
  const size_t q = out.target.find('?');
  out.path = out.target.substr(0, q);
  out.query = q == std::string::npos ? std::string{} : out.target.substr(q + 1);
  out.headers.clear();
  // Header values are trimmed but names are not; duplicates are kept in order.
  while (nextLine(head, line)) {
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(why, "bad header");
    out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

std::string urlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A space becomes "%20", not "+"; every other escaped byte, non-ASCII bytes included, becomes two
// upper-case hex digits.
std::string urlEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::vector<QueryItem> parseQuery(std::string_view query) {
  std::vector<QueryItem> items;
  size_t pos = 0;
  // Items are split on "&" and on the first "=" before decoding, so an encoded "%26" does not
  // split them. "a=1&&k=x=y" gives ("a","1") and ("k","x=y").
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view item = query.substr(pos, amp - pos);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos)
        items.emplace_back(urlDecode(item), std::string{});
      else
        items.emplace_back(urlDecode(item.substr(0, eq)), urlDecode(item.substr(eq + 1)));
    }
    pos = amp + 1;
  }
  return items;
}

std::string multipartBoundary(std::string_view contentType) {
  const size_t semi = contentType.find(';');
  // The media type before the first ";" must be multipart/form-data, in any case.
  if (semi == std::string_view::npos || !equalsNoCase(trim(contentType.substr(0, semi)), "multipart/form-data"))
    return {};
  return headerParameter(contentType.substr(semi + 1), "boundary");
}

bool parseMultipart(std::string_view body, std::string_view boundary, std::vector<MultipartPart>& parts,
                    std::string* why) {
  // The body must start with "--boundary"; every later delimiter is CRLF plus "--boundary". After
  // a delimiter, "--" ends the body, while CRLF opens a part head that ends at a blank line. Part
  // data stops before the CRLF of the next delimiter, and parts are appended to what the vector
  // already holds.
  if (boundary.empty() || boundary.size() > 200) return fail(why, "bad boundary");
  const std::string first = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + first;
  if (body.substr(0, first.size()) != first) return fail(why, "no first boundary");
  size_t pos = first.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") return true;  // closing boundary
    if (body.substr(pos, 2) != "\r\n") return fail(why, "bad boundary line");
    pos += 2;
    const size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return fail(why, "part head not ended");
    MultipartPart part;
    std::string_view rest = body.substr(pos, headEnd - pos);
    std::string_view line;
    while (nextLine(rest, line)) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail(why, "bad part header");
      const std::string_view name = trim(line.substr(0, colon));
      const std::string_view value = trim(line.substr(colon + 1));
      if (equalsNoCase(name, "Content-Disposition")) {
        part.name = headerParameter(value, "name");
        part.filename = headerParameter(value, "filename");
      } else if (equalsNoCase(name, "Content-Type")) {
        part.contentType = std::string(value);
      }
    }
    const size_t dataStart = headEnd + 4;
    const size_t dataEnd = body.find(delimiter, dataStart);
    if (dataEnd == std::string_view::npos) return fail(why, "part not ended");
    part.data = std::string(body.substr(dataStart, dataEnd - dataStart));
    parts.push_back(std::move(part));
    pos = dataEnd + delimiter.size();
  }
}

}  // namespace kr7::vcisim

namespace kr7::vcisim {

ChunkedResult decodeChunked(std::string_view data, std::string& out) {
  // Decodes again from the start on every call. Example: "5\r\nhello\r\n0\r\n\r\n" gives "hello"
  // and Complete.
  out.clear();
  size_t pos = 0;
  for (;;) {
    const size_t lineEnd = data.find("\r\n", pos);
    if (lineEnd == std::string_view::npos)
      return data.size() - pos > 20 ? ChunkedResult::Malformed : ChunkedResult::Incomplete;
    size_t size = 0;
    size_t i = pos;
    for (; i < lineEnd && hexValue(data[i]) >= 0; ++i) {
      // The check comes before the shift, so size stays far below overflow.
      if (size > (size_t{1} << 40)) return ChunkedResult::Malformed;
      size = size * 16 + static_cast<size_t>(hexValue(data[i]));
    }
    // A size needs at least one hex digit, and only ";" with an extension may follow it.
    if (i == pos || (i < lineEnd && data[i] != ';')) return ChunkedResult::Malformed;
    pos = lineEnd + 2;
    if (size == 0) {
      // Trailers end with an empty line.
      for (;;) {
        const size_t end = data.find("\r\n", pos);
        if (end == std::string_view::npos) return ChunkedResult::Incomplete;
        if (end == pos) return ChunkedResult::Complete;
        pos = end + 2;
      }
    }
    // The chunk data and its closing CRLF must be there in full, or the result is Incomplete.
    if (data.size() - pos < size + 2) return ChunkedResult::Incomplete;
    if (data.substr(pos + size, 2) != "\r\n") return ChunkedResult::Malformed;
    out.append(data.substr(pos, size));
    pos += size + 2;
  }
}

}  // namespace kr7::vcisim
