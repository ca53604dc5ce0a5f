#pragma once
// HTTP GET, multipart upload and download-to-file to a VCI over libcurl.
// Every request carries the access-token header; the proxy is always off
// (the token and WLAN keys must never reach a proxy named in the
// environment); redirects are not followed; reply bodies are bounded. URLs
// and the token never reach a log line: a short tag tells requests apart.
//
// One object per request sequence; not shared between threads. The abort
// flag, when given, belongs to that one transfer.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kr7::locate {

inline constexpr char kTokenHeader[] = "X-KR7D-VCI-Locate";
inline constexpr char kDefaultToken[] = "Zk3qTm8wLp2xVb7nYc4rHs9dGf1aJe6uWo5iKt0yMh8g";
inline constexpr long kConnectLimitMs = 3333;
inline constexpr int kMaxRetries = 10;
inline constexpr size_t kMaxCollectedBody = 16384;
inline constexpr size_t kMaxPassedBody = 4095;

struct HttpResult {
  int curlCode = 0;  // CURLcode of the last attempt (22 = HTTP error after the retries)
  long status = 0;   // HTTP status, 0 when none was received
  int attempts = 0;  // transfers made
  std::string body;  // at most kMaxPassedBody bytes
  bool timedOut() const noexcept;
  bool ok() const noexcept { return curlCode == 0 && status == 200; }
};

class HttpClient {
 public:
  HttpClient();
  // The token header value; default: the configured token (see readToken()).
  void setToken(std::string token) { m_token = std::move(token); }
  // Total limit of the next transfers (0: none). A negative value is used
  // for the next transfer only.
  void setTotalLimitMs(long ms) noexcept { m_totalMs = ms; }
  long totalLimitMs() const noexcept { return m_totalMs; }
  void setRetryDelay(std::chrono::milliseconds delay) noexcept { m_retryDelay = delay; }
  void setAbortFlag(const std::atomic<bool>* flag) noexcept { m_abort = flag; }

  // GET with the retry rules: a refused connection or a completed transfer
  // without status 200 is tried again 1 s later, at most 10 more times.
  HttpResult get(const std::string& url);
  // Multipart POST; parts are "COPYNAME=x;COPYCONTENTS=y" or "COPYNAME=x;FILE=path".
  // progress gets the percentage of the transfer.
  HttpResult upload(const std::string& url, const std::vector<std::string>& parts,
                    const std::function<void(double)>& progress = {});
  // GET into a file (created 0600). Returns 0, 26 without URL or file, or a CURLcode.
  int downloadToFile(const std::string& url, const std::string& path);

  // The token setting: HKLM "...\KR7D-VCI\Settings" value "Locate Token"
  // (44 base64 characters), else the default.
  static std::string readToken();

 private:
  long takeTotalLimit() noexcept;

  std::string m_token;
  long m_totalMs = 3000;
  std::chrono::milliseconds m_retryDelay{1000};
  const std::atomic<bool>* m_abort = nullptr;
};

// Percentage of a transfer as the progress callback reports it.
double transferPercent(double downloadTotal, double downloaded, double uploadTotal, double uploaded) noexcept;

}  // namespace kr7::locate
