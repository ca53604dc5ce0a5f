/*
 * Serves the simulated VCI's web interface, one request per connection. serve() reads the request
 * with readRequest(), which bounds the head by maxHead and reads a body by Content-Length or
 * chunked coding, then sends either the reply from handle() or the failure status readRequest()
 * chose. handle() refuses any request without the configured token, then routes by path. Forms
 * read and write the shared CFormStore, and pairing keeps its values there too. Upload hashes and
 * the image upload time are shared between connection threads under m_mutex, and statusText()
 * turns that time into a progress text.
 */
#include "tools/vcisim/CWebServer.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "tools/vcisim/CSimLog.h"

namespace kr7::vcisim {

namespace {

// Reason phrase for the status line; any status not listed, such as 500, gets "Error".
const char* reasonOf(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// 32 digest bytes become 64 lower-case characters, high nibble first; an empty result means the
// digest call failed.
std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// A field name as a file name: anything but letters, digits, "-" and "_" becomes "_".
std::string safeFileName(const std::string& name) {
  // An empty name becomes "upload". "UPD_FW.File/x" becomes "UPD_FW_File_x", so the result has no
  // "/" or "." and names one entry directly in uploadDir.
  std::string out = name.empty() ? std::string("upload") : name;
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return out;
}

// Splits REQ_KEYS on commas and drops empty pieces: "A,,B," gives {"A","B"} and "" gives nothing.
// The loop runs up to pos == size so the last piece is taken, then pos passes the end.
std::vector<std::string> splitKeys(const std::string& keys) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= keys.size()) {
    size_t comma = keys.find(',', pos);
    if (comma == std::string::npos) comma = keys.size();
    if (comma > pos) out.push_back(keys.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return out;
}

// The control items of a form request; a submit writes every other item to the store.
bool isReservedItem(const std::string& key) {
  return key == "FORM_ID" || key == "REQ_TYPE" || key == "REQ_KEYS" || key == "FORM_TRIGGER" || key == "FORM_submit";
}

const char* const kDownloads[][2] = {
    {"/cgi-bin/UserLog.cgi", "user log of the simulated VCI\nline 2\n"},
    {"/cgi-bin/NetworkLog.cgi", "network log of the simulated VCI\nline 2\n"},
    {"/cgi-bin/ServiceDownload.cgi", "service data of the simulated VCI\n"},
};

}  // namespace

bool CWebServer::start(const WebServerConfig& config, std::string& error) {
  // Stored before listen() because serve() reads the limits and the token from it.
  m_config = config;
  if (!listen(config.bindAddress, config.port, error)) return false;
  m_log.writef("web listening %s:%u", bindAddress().c_str(), port());
  return true;
}

std::optional<std::string> CWebServer::uploadHash(const std::string& field) const {
  // The hash is copied out under m_mutex because handleUpload() writes the map from connection
  // threads.
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_uploadHashes.find(field);
  if (it == m_uploadHashes.end()) return std::nullopt;
  return it->second;
}

void CWebServer::serve(int fd, const std::string& /*peer*/) {
  HttpRequest request;
  int failStatus = 0;
  // failStatus stays 0 when the peer closed or went idle before a full request arrived; nothing is
  // sent then.
  if (readRequest(fd, request, failStatus))
    sendReply(fd, handle(request));
  else if (failStatus != 0)
    sendReply(fd, {failStatus, "ERROR bad request"});
  else
    return;
  // A close with unread input would reset the connection and could take
  // the reply with it: end the sending side and drain what is left.
  ::shutdown(fd, SHUT_WR);
  // The drain is bounded by maxBody bytes and ends after a 500 ms gap with no data.
  char sink[4096];
  size_t drained = 0;
  ssize_t n;
  while (drained < m_config.maxBody && (n = receive(fd, sink, sizeof sink, 500)) > 0) drained += static_cast<size_t>(n);
}

bool CWebServer::readRequest(int fd, HttpRequest& request, int& failStatus) {
  std::string data;
  char buf[8192];
  size_t headEnd = std::string::npos;
  // maxHead is checked before each receive, so the buffer may pass it by up to one 8 KiB read
  // before 431 is returned.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > m_config.maxHead) {
      failStatus = 431;
      return false;
    }
    const ssize_t n = receive(fd, buf, sizeof buf, m_config.idleTimeoutMs);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  // A head that arrived whole in one read is checked here against maxHead.
  if (headEnd > m_config.maxHead) {
    failStatus = 431;
    return false;
  }
  std::string why;
  if (!parseHttpHead(std::string_view(data).substr(0, headEnd), request, &why)) {
    m_log.writef("web bad request: %s", why.c_str());
    failStatus = 400;
    return false;
  }
  m_log.writef("web %s %s", request.method.c_str(), request.target.c_str());
  for (const auto& [name, value] : request.headers) m_log.writef("web header %s: %s", name.c_str(), value.c_str());
  // Drops the head and its blank line; body bytes that came with the head stay in data.
  data.erase(0, headEnd + 4);

  const std::string* length = request.header("Content-Length");
  const std::string* encoding = request.header("Transfer-Encoding");
  const bool chunked = encoding != nullptr && encoding->find("chunked") != std::string::npos;
  if (length == nullptr && !chunked) return true;
  // The interim reply goes out only after the head parsed and a body is expected.
  if (const std::string* expect = request.header("Expect"); expect && *expect == "100-continue") {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    sendAll(fd, kContinue, sizeof kContinue - 1);
  }
  size_t wanted = 0;
  // When both headers are present, chunked coding wins and Content-Length is not parsed. A value
  // that is empty or does not parse to its end, such as "12abc", gives 400. A value over maxBody
  // gives 413 before any body is read.
  if (!chunked) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(length->c_str(), &end, 10);
    if (length->empty() || *end != '\0') {
      failStatus = 400;
      return false;
    }
    if (v > m_config.maxBody) {
      failStatus = 413;
      return false;
    }
    wanted = static_cast<size_t>(v);
  }
  // Bytes past Content-Length are cut off. decodeChunked() decodes again from the start of data on
  // every pass. The raw limit allows 64 KiB over maxBody for the chunk framing.
  for (;;) {
    if (!chunked && data.size() >= wanted) {
      data.resize(wanted);
      request.body = std::move(data);
      return true;
    }
    if (chunked) {
      const ChunkedResult r = decodeChunked(data, request.body);
      if (r == ChunkedResult::Complete) return true;
      if (r == ChunkedResult::Malformed) {
        failStatus = 400;
        return false;
      }
    }
    if (data.size() > m_config.maxBody + 64 * 1024) {
      failStatus = 413;
      return false;
    }
    const ssize_t n = receive(fd, buf, sizeof buf, m_config.idleTimeoutMs);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
}

void CWebServer::sendReply(int fd, const HttpReply& reply) {
  // The body goes out only if the head was sent; every reply says Connection: close.
  char head[256];
  std::snprintf(head, sizeof head,
                "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                reply.status, reasonOf(reply.status), reply.body.size());
  m_log.writef("web reply %d %zu", reply.status, reply.body.size());
  if (sendAll(fd, head, std::char_traits<char>::length(head))) sendAll(fd, reply.body.data(), reply.body.size());
}

HttpReply CWebServer::handle(const HttpRequest& request) {
  // The token is checked before any routing, so without it even an unknown path gets 403.
  const std::string* token = request.header(kTokenHeader);
  if (token == nullptr || *token != m_config.token) {
    m_log.write("web token refused");
    return {403, "ERROR access denied"};
  }
  const std::string& path = request.path;
  if (path == "/cgi-bin/fupload.cgi") {
    if (request.method != "POST") return {405, "ERROR POST expected"};
    return handleUpload(request);
  }
  // The method is checked before the path is matched, so a POST to an unknown path gets 405, not
  // 404.
  if (request.method != "GET") return {405, "ERROR GET expected"};
  if (path == "/cgi-bin/formular.fcgi") return handleForm(request);
  if (path == "/cgi-bin/status.cgi") return statusText();
  if (path == "/ioctl/Velkor/Pairing") return handlePairing(request);
  if (path == "/ioctl/Velkor/WLAN") return {200, "Quality=70"};
  if (path == "/ioctl/Velkor/ObdIfTest") {
    if (!request.query.empty()) {
      m_log.writef("web OBDIFTEST %s", request.query.c_str());
      return {200, ""};
    }
    return {200, "Result=OK"};
  }
  for (const auto& [name, text] : kDownloads)
    if (path == name) return {200, text};
  return {404, "ERROR not found"};
}

HttpReply CWebServer::handleForm(const HttpRequest& request) {
  std::string form, type, keys, trigger;
  const std::vector<QueryItem> items = parseQuery(request.query);
  for (const auto& [key, value] : items) {
    if (key == "FORM_ID")
      form = value;
    else if (key == "REQ_TYPE")
      type = value;
    else if (key == "REQ_KEYS")
      keys = value;
    else if (key == "FORM_TRIGGER")
      trigger = value;
  }
  // An unknown form still answers 200, with an error text as the body.
  if (!m_store.knowsForm(form)) return {200, "ERROR unknown form"};
  if (trigger == "submit") {
    // Items are written in query order. FactoryReset=1 resets the store and is not stored itself,
    // so items after it are written over the defaults. SysRebootLock is logged and then stored
    // like any other item.
    for (const auto& [key, value] : items) {
      if (isReservedItem(key)) continue;
      m_log.writef("web WRITE %s %s=%s", form.c_str(), key.c_str(), value.c_str());
      if (form == "ASYS" && key == "SysRebootLock" && value == "1") m_log.write("web REBOOT");
      if (form == "ASYS" && key == "FactoryReset" && value == "1") {
        m_log.write("web FACTORY RESET");
        m_store.resetToDefaults();
        continue;
      }
      m_store.set(form, key, value);
    }
  }
  // Type "NE" answers empty. "S" answers the raw value of the first key, or "" if it is unset. Any
  // other type answers encoded pairs and skips unset keys: with A set to "x y" and B unset, keys
  // "A,B" give "A=x%20y".
  if (type == "NE") return {200, ""};
  m_log.writef("web READ %s keys=%s", form.c_str(), keys.c_str());
  const std::vector<std::string> wanted = splitKeys(keys);
  if (type == "S") {
    if (wanted.empty()) return {200, ""};
    return {200, m_store.get(form, wanted.front()).value_or("")};
  }
  std::string body;
  for (const std::string& key : wanted) {
    const std::optional<std::string> value = m_store.get(form, key);
    if (!value) continue;
    if (!body.empty()) body += '&';
    body += key + "=" + urlEncode(*value);
  }
  return {200, body};
}

HttpReply CWebServer::handleUpload(const HttpRequest& request) {
  const std::string* type = request.header("Content-Type");
  // A missing or non-multipart Content-Type leaves the boundary empty, and the upload is reported
  // as malformed.
  const std::string boundary = type ? multipartBoundary(*type) : std::string{};
  std::vector<MultipartPart> parts;
  std::string why;
  if (boundary.empty() || !parseMultipart(request.body, boundary, parts, &why)) {
    m_log.writef("web UPLOAD malformed: %s", boundary.empty() ? "no multipart boundary" : why.c_str());
    return {400, "ERROR malformed upload"};
  }
  std::string answer = "upload done";
  // Parts without a filename are only logged. A file part replaces the earlier hash for its field,
  // and an image part restarts the status clock. The saved file is overwritten and write failures
  // go unreported. The answer follows the last recognized field, so an image then a software pack
  // gives "update succeeded".
  for (const MultipartPart& part : parts) {
    if (part.filename.empty()) {
      m_log.writef("web UPLOAD field %s=%s", part.name.c_str(), part.data.c_str());
      continue;
    }
    const std::string hash = sha256Hex(part.data);
    m_log.writef("web UPLOAD field=%s filename=%s size=%zu sha256=%s", part.name.c_str(), part.filename.c_str(),
                 part.data.size(), hash.c_str());
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_uploadHashes[part.name] = hash;
      if (part.name == "UPD_FW_FileBASEIMAGE") m_imageUploadAt = std::chrono::steady_clock::now();
    }
    if (!m_config.uploadDir.empty()) {
      std::ofstream out(m_config.uploadDir + "/" + safeFileName(part.name), std::ios::binary | std::ios::trunc);
      out.write(part.data.data(), static_cast<std::streamsize>(part.data.size()));
    }
    if (part.name == "UPD_FW_FileBASEIMAGE")
      answer = "upload complete";
    else if (part.name == "UPD_FW_FileSOFTPACK")
      answer = "update succeeded";
  }
  return {200, answer};
}

HttpReply CWebServer::handlePairing(const HttpRequest& request) {
  // A query sets both values, so a missing Host or Key is stored as "". Without a query, both
  // values come back as CRLF-ended lines.
  if (!request.query.empty()) {
    std::string host, key;
    for (const auto& [name, value] : parseQuery(request.query)) {
      if (name == "Host")
        host = value;
      else if (name == "Key")
        key = value;
    }
    m_store.set("PAIRING", "Host", host);
    m_store.set("PAIRING", "Key", key);
    m_log.writef("web PAIRING host=%s key=%s", host.c_str(), key.c_str());
    return {200, ""};
  }
  return {200, "Host=" + m_store.get("PAIRING", "Host").value_or("") +
                   "\r\nKey=" + m_store.get("PAIRING", "Key").value_or("") + "\r\n"};
}

// After an image upload the VCI flashes for about ten seconds: the text
// grows by one line per second and ends with the completion marker.
HttpReply CWebServer::statusText() {
  std::optional<std::chrono::steady_clock::time_point> since;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    since = m_imageUploadAt;
  }
  if (!since) return {200, "idle"};
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *since).count();
  std::string text;
  // One line per whole second, at most eleven: after 3 s the text runs "flashing 0%" to "flashing
  // 30%". At 10 s it reaches 100%, and the marker follows only from 11 s.
  const long steps = std::min<long>(static_cast<long>(seconds), 10);
  for (long i = 0; i <= steps; ++i) text += "flashing " + std::to_string(i * 10) + "%\n";
  if (seconds > 10) text += "::check::\n";
  return {200, text};
}

}  // namespace kr7::vcisim
