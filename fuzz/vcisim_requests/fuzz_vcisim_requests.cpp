// Arbitrary bytes as a request to the simulated VCI. The first byte picks
// the face: an HTTP request (head, then body as chunked or multipart) handed
// to the web-form handler with the right token added, or a stream of
// command messages handed to the command server's state machine. Nothing may
// read out of bounds; an answer to a command is always 175 bytes or a
// status reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/VciCommandMessage.h"
#include "tools/vcisim/CCommandServer.h"
#include "tools/vcisim/CFormStore.h"
#include "tools/vcisim/CSimLog.h"
#include "tools/vcisim/CWebServer.h"
#include "tools/vcisim/HttpRequest.h"

using namespace kr7;
using namespace kr7::vcisim;

namespace {

void fuzzHttp(std::string_view text) {
  static CSimLog log;
  static CFormStore store;
  static CWebServer web(log, store);
  store.resetToDefaults();  // writes must not pile up across inputs
  const size_t end = text.find("\r\n\r\n");
  HttpRequest request;
  if (!parseHttpHead(text.substr(0, end), request)) return;
  if (end != std::string_view::npos) {
    const std::string_view body = text.substr(end + 4);
    std::string decoded;
    if (decodeChunked(body, decoded) == ChunkedResult::Complete)
      request.body = decoded;
    else
      request.body = std::string(body);
  }
  request.headers.emplace_back(kTokenHeader, kDefaultToken);
  const HttpReply reply = web.handle(request);
  if (reply.status < 100 || reply.status > 599) std::abort();
  (void)parseQuery(request.query);
  std::vector<MultipartPart> parts;
  if (const std::string* type = request.header("Content-Type"))
    (void)parseMultipart(request.body, multipartBoundary(*type), parts);
}

void fuzzCommands(const uint8_t* data, size_t size) {
  static CSimLog log;
  static CCommandServer server(log);
  for (size_t at = 0; at + kVciCommandSize <= size; at += kVciCommandSize) {
    VciCommandMessage m;
    if (!decodeVciCommand(data + at, size - at, m)) return;
    const std::vector<uint8_t> answer = server.answer(m, "127.0.0.1");
    if (answer.size() != kVciCommandSize) std::abort();
    VciCommandMessage back;
    if (!decodeVciCommand(answer.data(), answer.size(), back) || !back.isAnswer()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    fuzzCommands(data + 1, size - 1);
  else
    fuzzHttp(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
