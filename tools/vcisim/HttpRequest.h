#pragma once
// The simulated VCI's view of HTTP/1.1 requests: pure functions that take a
// request head, a query string or a multipart body apart. Every parser works
// on the bytes it was given and reports failure instead of guessing.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kr7::vcisim {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::string query;   // after "?", raw
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared without regard to case), or nullptr.
  const std::string* header(std::string_view name) const;
};

// One query item, both parts URL-decoded.
using QueryItem = std::pair<std::string, std::string>;

// Parses the head (request line and headers, without the final empty line).
bool parseHttpHead(std::string_view head, HttpRequest& out, std::string* why = nullptr);
// Splits "a=1&b=2" into items in order; an item without "=" has an empty value.
std::vector<QueryItem> parseQuery(std::string_view query);
// "%41" and "+" decoding; a broken escape is kept as it stands.
std::string urlDecode(std::string_view text);
// Escapes everything but letters, digits and "-._~".
std::string urlEncode(std::string_view text);

struct MultipartPart {
  std::string name;
  std::string filename;  // empty for a plain field
  std::string contentType;
  std::string data;
};

// The boundary of a "multipart/form-data; boundary=..." content type, or "".
std::string multipartBoundary(std::string_view contentType);
// Splits a multipart body; false when a boundary or a part head is malformed.
bool parseMultipart(std::string_view body, std::string_view boundary, std::vector<MultipartPart>& parts,
                    std::string* why = nullptr);

}  // namespace kr7::vcisim

namespace kr7::vcisim {

enum class ChunkedResult { Complete, Incomplete, Malformed };
// Decodes a chunked body from its start; trailers are skipped. Incomplete
// when the last chunk has not arrived yet.
ChunkedResult decodeChunked(std::string_view data, std::string& out);

}  // namespace kr7::vcisim
