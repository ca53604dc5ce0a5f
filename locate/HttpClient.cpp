/*
 * Sends GET, multipart POST and download-to-file requests over libcurl, building a fresh easy
 * handle for each attempt with the shared settings from commonOptions. Reply bodies go through
 * collectBody into a size-capped BodySink, downloads go through writeFile straight to a
 * descriptor, and upload progress goes through onProgress. Each of these callbacks checks the
 * optional abort flag, so setting the flag ends a running transfer. get retries refused
 * connections and non-200 replies, upload retries only refused connections, and downloadToFile
 * tries once. Whichever request comes next consumes a one-shot total limit through takeTotalLimit.
 */
#include "locate/HttpClient.h"
#include "platform/UniqueFd.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "locate/FormCommand.h"
#include "platform/DebugOutput.h"
#include "platform/Registry.h"

namespace kr7::locate {

namespace {

constexpr char kSettingsKey[] = "Software\\NORDA K+LU GmbH\\KR7D-VCI\\Settings";
// Bytes read past the collected body before the transfer is given up.
constexpr size_t kMaxDiscardedBody = 1024 * 1024;

// Runs curl_global_init at most once per process, even when clients are built on several threads
// at once.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const noexcept { curl_mime_free(mime); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// data keeps at most kMaxCollectedBody bytes, while seen counts every byte delivered so far, kept
// or not.
struct BodySink {
  std::string data;
  size_t seen = 0;
  const std::atomic<bool>* abort = nullptr;
};

// libcurl write callback: returning anything other than n makes curl_easy_perform fail with
// CURLE_WRITE_ERROR. With limits 16384 and 1048576, a 20000-byte reply keeps its first 16384 bytes
// and succeeds, while a reply longer than 1064960 bytes ends the transfer once that total is
// passed.
size_t collectBody(char* ptr, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->abort != nullptr && sink->abort->load()) return 0;
  sink->seen += n;
  if (sink->seen > kMaxCollectedBody + kMaxDiscardedBody) return 0;
  if (sink->data.size() < kMaxCollectedBody) sink->data.append(ptr, std::min(n, kMaxCollectedBody - sink->data.size()));
  return n;
}

struct FileSink {
  int fd = -1;
  const std::atomic<bool>* abort = nullptr;
};

// Loops because write may accept fewer bytes than asked; a write returning 0 or failing returns 0,
// which ends the transfer with a write error.
size_t writeFile(char* ptr, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  const size_t n = size * count;
  if (sink->abort != nullptr && sink->abort->load()) return 0;
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(sink->fd, ptr + done, n - done);
    if (w <= 0) return 0;
    done += static_cast<size_t>(w);
  }
  return n;
}

struct ProgressState {
  const std::function<void(double)>* report = nullptr;
  const std::atomic<bool>* abort = nullptr;
};

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which is how the abort
// flag stops an upload while it runs; an empty std::function is never called.
int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  auto* state = static_cast<ProgressState*>(user);
  if (state->abort != nullptr && state->abort->load()) return 1;
  if (state->report != nullptr && *state->report)
    (*state->report)(transferPercent(double(dlTotal), double(dlNow), double(ulTotal), double(ulNow)));
  return 0;
}

// Options every transfer shares: no proxy whatever the environment says, no
// redirects, no signals, the token header, the limits.
void commonOptions(CURL* curl, const std::string& url, curl_slist* headers, char* errorBuffer, long totalMs) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
  if (totalMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, totalMs);
}

// The empty "Expect:" entry stops libcurl from sending Expect: 100-continue on uploads and waiting
// for the interim reply. If either append fails the result is null, callers report
// CURLE_OUT_OF_MEMORY, and list's deleter frees the first node.
HeaderList makeHeaders(const std::string& token, bool noExpect) {
  HeaderList list(curl_slist_append(nullptr, (std::string(kTokenHeader) + ": " + token).c_str()));
  if (list && noExpect) {
    curl_slist* more = curl_slist_append(list.get(), "Expect:");
    if (more == nullptr) return nullptr;
  }
  return list;
}

void logFailure(int code, const char* errorBuffer, const std::string& url) {
  platform::debugOutputf("CcURLwrapper::reqURL ERROR %d [%s]\n", code, shortTag(url).c_str());
  platform::debugOutputf("curl_easy_perform() returns:%s\n", curl_easy_strerror(static_cast<CURLcode>(code)));
  platform::debugOutputf(" errbuf:%s\n", errorBuffer);
}

// A refused connection or a completed transfer without status 200 is worth another try.
bool retryable(CURLcode code, long status) {
  if (code == CURLE_COULDNT_CONNECT) return true;
  const bool completed = code == CURLE_OK || code == CURLE_PARTIAL_FILE || code == CURLE_GOT_NOTHING;
  return completed && status != 200;
}

}  // namespace

bool HttpResult::timedOut() const noexcept { return curlCode == CURLE_OPERATION_TIMEDOUT; }

// Each direction counts half when both totals are known, and a finished transfer reaches 100.5 in
// every case. Download only, 50 of 100 gives 50.25; upload only, 50 of 100 gives 50.5; both, with
// 50 of 100 down and 100 of 100 up, gives 25.125 + 50.25 = 75.375.
double transferPercent(double downloadTotal, double downloaded, double uploadTotal, double uploaded) noexcept {
  if (downloadTotal > 0 && uploadTotal > 0) return 50.25 * downloaded / downloadTotal + 50.25 * uploaded / uploadTotal;
  if (downloadTotal > 0) return 100.5 * downloaded / downloadTotal;
  if (uploadTotal > 0) return 100.0 * uploaded / uploadTotal + 0.5;
  return 0.0;
}

HttpClient::HttpClient() : m_token(readToken()) { globalInit(); }

// Accepts the stored token only at exactly 44 characters from the base64 alphabet; a missing key
// or value, or anything else, gives kDefaultToken.
std::string HttpClient::readToken() {
  platform::RegistryKey key;
  std::string token;
  if (platform::RegistryKey::open(platform::Hive::LocalMachine, kSettingsKey, key) == platform::RegStatus::Ok &&
      key.getString("Locate Token", token) == platform::RegStatus::Ok && token.size() == 44 &&
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string::npos)
    return token;
  return kDefaultToken;
}

// A non-negative limit is returned unchanged on every call. After setTotalLimitMs(-5000), the next
// request gets 5000 ms and the stored limit becomes 0, so later requests have no total limit.
long HttpClient::takeTotalLimit() noexcept {
  if (m_totalMs >= 0) return m_totalMs;
  const long once = -m_totalMs;
  m_totalMs = 0;
  return once;
}

// The limit is taken once, so every attempt gets the same per-attempt limit; with kMaxRetries 10
// there are at most 11 transfers. Each attempt overwrites curlCode, status and body, so the result
// describes the last one.
HttpResult HttpClient::get(const std::string& url) {
  HttpResult result;
  const long totalMs = takeTotalLimit();
  HeaderList headers = makeHeaders(m_token, false);
  for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(m_retryDelay);
    // Checked after the pause, so a flag set during the wait stops further attempts. The result
    // then ends as CURLE_HTTP_RETURNED_ERROR unless the last attempt was a refused connection.
    if (m_abort != nullptr && m_abort->load()) break;
    Easy curl(curl_easy_init());
    if (!curl || !headers) {
      result.curlCode = CURLE_OUT_OF_MEMORY;
      return result;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    BodySink sink;
    sink.abort = m_abort;
    commonOptions(curl.get(), url, headers.get(), errorBuffer, totalMs);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(curl.get());
    ++result.attempts;
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    result.curlCode = code;
    result.status = status;
    result.body = sink.data.substr(0, kMaxPassedBody);
    if (code != CURLE_OK && code != CURLE_PARTIAL_FILE && code != CURLE_GOT_NOTHING) logFailure(code, errorBuffer, url);
    if (!retryable(code, status)) {
      // Only a status of 200 gets here with a partial or empty reply; reporting CURLE_OK lets ok()
      // hold.
      if (code == CURLE_PARTIAL_FILE || code == CURLE_GOT_NOTHING) result.curlCode = CURLE_OK;
      return result;
    }
  }
  // Attempts used up: a refused connection keeps CURLE_COULDNT_CONNECT, and any other ending
  // becomes CURLE_HTTP_RETURNED_ERROR (22).
  if (result.curlCode != CURLE_COULDNT_CONNECT) result.curlCode = CURLE_HTTP_RETURNED_ERROR;
  return result;
}

// Only a refused connection is tried again; a non-200 status or a timeout is returned after a
// single transfer.
HttpResult HttpClient::upload(const std::string& url, const std::vector<std::string>& parts,
                              const std::function<void(double)>& progress) {
  HttpResult result;
  const long totalMs = takeTotalLimit();
  HeaderList headers = makeHeaders(m_token, true);
  for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(m_retryDelay);
    Easy curl(curl_easy_init());
    if (!curl || !headers) {
      result.curlCode = CURLE_OUT_OF_MEMORY;
      return result;
    }
    // Rebuilt on each attempt because curl_mime_init ties the tree to that attempt's easy handle.
    std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(curl.get()));
    // Each description is split at every ';', so no value can contain one.
    // "COPYNAME=log;FILE=/tmp/a.txt" gives a part named log whose data is read from /tmp/a.txt;
    // items with other prefixes are ignored.
    for (const std::string& description : parts) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      size_t at = 0;
      while (at <= description.size()) {
        const size_t end = std::min(description.find(';', at), description.size());
        const std::string item = description.substr(at, end - at);
        if (item.rfind("COPYNAME=", 0) == 0) curl_mime_name(part, item.c_str() + 9);
        if (item.rfind("COPYCONTENTS=", 0) == 0) curl_mime_data(part, item.c_str() + 13, CURL_ZERO_TERMINATED);
        if (item.rfind("FILE=", 0) == 0) curl_mime_filedata(part, item.c_str() + 5);
        at = end + 1;
      }
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    BodySink sink;
    sink.abort = m_abort;
    ProgressState state{&progress, m_abort};
    commonOptions(curl.get(), url, headers.get(), errorBuffer, totalMs);
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    // libcurl leaves progress callbacks off by default; without this, onProgress and its abort
    // check never run.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &state);
    const CURLcode code = curl_easy_perform(curl.get());
    ++result.attempts;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
    result.curlCode = code;
    result.body = sink.data.substr(0, kMaxPassedBody);
    if (code != CURLE_OK) logFailure(code, errorBuffer, url);
    if (code != CURLE_COULDNT_CONNECT) return result;
  }
  return result;
}

// Makes a single attempt. An empty URL or path returns 26 before the file is touched; otherwise
// the file is opened first, so a failed transfer still leaves it created or truncated.
int HttpClient::downloadToFile(const std::string& url, const std::string& path) {
  if (url.empty() || path.empty()) return 26;
  // O_NOFOLLOW refuses a symbolic link as the final component, and 0600 applies only when the file
  // is newly created.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return CURLE_WRITE_ERROR;
  FileSink sink{fd.get(), m_abort};
  HeaderList headers = makeHeaders(m_token, false);
  Easy curl(curl_easy_init());
  int code = CURLE_OUT_OF_MEMORY;
  if (curl && headers) {
    char errorBuffer[CURL_ERROR_SIZE] = {};
    commonOptions(curl.get(), url, headers.get(), errorBuffer, takeTotalLimit());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, writeFile);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    // A status of 400 or above ends the transfer with CURLE_HTTP_RETURNED_ERROR instead of writing
    // the error page into the file.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) logFailure(code, errorBuffer, url);
  }
  return code;
}

}  // namespace kr7::locate
