#pragma once
// The simulated VCI's web-form server (HTTP/1.1, one request per connection,
// one thread per connection through CTcpServer). Every request is written to
// the log with its headers, then checked for the access token; the form
// handler reads and writes the CFormStore, uploads are hashed (SHA-256) and
// optionally kept in a folder. Request sizes are bounded.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tools/vcisim/CFormStore.h"
#include "tools/vcisim/CTcpServer.h"
#include "tools/vcisim/HttpRequest.h"

namespace kr7::vcisim {

class CSimLog;

inline constexpr char kTokenHeader[] = "X-KR7D-VCI-Locate";
inline constexpr char kDefaultToken[] = "Zk3qTm8wLp2xVb7nYc4rHs9dGf1aJe6uWo5iKt0yMh8g";

struct WebServerConfig {
  std::string bindAddress = "127.0.0.1";
  unsigned port = 8080;
  std::string token = kDefaultToken;
  std::string uploadDir;  // empty: uploads are only hashed
  size_t maxHead = 16 * 1024;
  size_t maxBody = 64 * 1024 * 1024;
  int idleTimeoutMs = 10000;
};

struct HttpReply {
  int status = 200;
  std::string body;
};

class CWebServer : public CTcpServer {
 public:
  CWebServer(CSimLog& log, CFormStore& store) : m_log(log), m_store(store) {}
  ~CWebServer() override { stop(); }

  bool start(const WebServerConfig& config, std::string& error);

  // Answers one parsed request (token check included); used by serve().
  HttpReply handle(const HttpRequest& request);
  // SHA-256 (lower-case hex) of the last upload in that form field.
  std::optional<std::string> uploadHash(const std::string& field) const;

 protected:
  void serve(int fd, const std::string& peer) override;

 private:
  bool readRequest(int fd, HttpRequest& request, int& failStatus);
  void sendReply(int fd, const HttpReply& reply);
  HttpReply handleForm(const HttpRequest& request);
  HttpReply handleUpload(const HttpRequest& request);
  HttpReply handlePairing(const HttpRequest& request);
  HttpReply statusText();

  CSimLog& m_log;
  CFormStore& m_store;
  WebServerConfig m_config;
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_uploadHashes;
  std::optional<std::chrono::steady_clock::time_point> m_imageUploadAt;
};

}  // namespace kr7::vcisim
