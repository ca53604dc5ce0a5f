// The D-PDU API library's configuration file, PDUAPI_NORDA_K+LU_QR.INI.
//
// The file sits beside the library (its path with ".so" replaced by ".INI") or
// in the product's data folder. Values are read on demand and each interpreted
// value is cached for the life of the process. Nothing is ever written to the
// file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "pduapi/core/CLog.h"

namespace kr7 {

class CIniFile {
 public:
  static constexpr const char* kSectionLogging = "Logging";
  static constexpr const char* kSectionSetting = "SETTING";
  static constexpr const char* kVersion = "3.5.8";
  static constexpr int kTargetIpMax = 20;
  // Sizes from 4 GB on are refused (read as unreadable).
  static constexpr std::int64_t kSizeLimit = 4ll * 1024 * 1024 * 1024;

  // The process-wide configuration, created on first use.
  static std::shared_ptr<CIniFile> instance();
  static CIniFile& get() noexcept;

  // Chooses the file as at creation: beside the library, else beside the
  // file a link to the library points to, else in the data folder (forgets
  // every cached value).
  void selectDefaultPath();
  // The file beside a library: its path with ".so" replaced by ".INI".
  static std::string iniPathForLibrary(const std::string& libraryPath);
  // The file beside the library a path resolves to through links; "" when
  // the path is no link (or cannot be resolved).
  static std::string iniPathBesideTarget(const std::string& libraryPath);

  // Reads the given file from now on and forgets every cached value (tests,
  // tools and the demo choose their file with this).
  void usePath(const std::string& path);

  // 0 when the path is usable, else 2 empty, 3 no "." among the last four
  // characters, 4 contains "%", 5 cannot be opened for reading.
  static int checkPath(const std::string& path);

  bool isPathValid() const;
  std::string path() const;
  // The configuration file's folder, with a trailing "/".
  std::string directory() const;

  // Blank-trimmed value, or the (trimmed) default when the file, the section
  // or a non-empty value is missing.
  std::string getText(std::string_view section, std::string_view key, std::string_view def) const;

  // Interpretation of a value text.
  static bool parseSwitch(std::string_view text) noexcept;                       // "on", any case
  static std::int64_t parseNumber(std::string_view text) noexcept;               // leading decimal, else 0
  static std::optional<std::int64_t> parseSize(std::string_view text) noexcept;  // k/m/g units

  // Product name, data folder and log folder (created on first use).
  std::string productName();
  std::string dataDirectory();
  std::string logDirectory();
  std::string defaultLogFileName();

  // Section Logging. The texts are the raw values for PDUConstruct, which may
  // override them with its option string.
  std::string logLevelText();
  LogLevel logLevel();
  std::string logFilename();  // default: log folder + "/PDU_API.log"
  std::string logFilesMaxText();
  std::string logFlushText();
  bool logFlush();
  bool logOverwrite();
  void setLogOverwrite(bool on);
  std::int64_t logMaxSize();  // bytes; -1 unreadable (not cached)
  unsigned deleteLogfilesOlderXHours();
  bool remoteLogging();
  void setRemoteLogging(bool on);
  bool canTrace();
  std::int64_t canTraceMaxSize();
  std::string canTraceFilter();
  bool canTraceDelta();
  bool canKlineTraceSuspended();
  bool klineTrace();
  std::int64_t klineTraceMaxSize();
  int doipTrace();  // 3 pcapng, 2 pcap, 1 asc, 0 off
  std::int64_t doipTraceMaxSize();
  std::string doipTracePcapFilter();
  bool doipMirrorTrace();
  std::int64_t doipMirrorTraceMaxSize();
  bool socketTrace();
  int socketTraceMaxNum();
  std::int64_t socketTraceMaxSize();

  // Section SETTING.
  std::string targetIp(int n);  // n = 1..20; empty when not set
  std::string pwrAccessDll();
  std::string pwrJournalDll();
  int toolkitChannel();
  int doipProtocolVersion();  // 1 or 2
  bool kl15ViaCan2();
  bool discretizeVBatt();
  void setDiscretizeVBatt(bool on);
  bool uridTableTempParamUpdate();

  // Trace paths. Before setTracePathsFromLogFile a path is the configuration
  // folder plus the trace's default name when its switch is on, else empty.
  void setTracePathsFromLogFile(const std::string& logFileName);
  std::string canTracePath();
  std::string klineTracePath();
  std::string doipTraceBase();
  std::string doipMirrorTracePath();
  std::string socketTracePath();

  CIniFile(const CIniFile&) = delete;
  CIniFile& operator=(const CIniFile&) = delete;
  ~CIniFile();

 private:
  CIniFile();
  using Cached = std::variant<std::int64_t, std::string>;

  std::optional<Cached> cached(const std::string& slot) const;
  void store(const std::string& slot, Cached value);
  std::string cachedText(const char* section, const char* key, const char* def);
  bool cachedSwitch(const char* section, const char* key, const char* def);
  std::int64_t cachedNumber(const char* section, const char* key, const char* def);
  std::int64_t cachedSize(const char* section, const char* key, const char* def);
  std::string tracePath(const std::string& setPath, bool on, const char* defaultName);

  mutable std::mutex m_mutex;
  std::string m_path;
  bool m_pathValid = false;
  mutable int m_lastOpenError = 0;
  std::map<std::string, Cached> m_cache;
  std::set<std::string> m_sizeWarned;
  std::optional<std::string> m_productName;
  std::optional<std::string> m_dataDirectory;
  std::string m_canTracePath;
  std::string m_klineTracePath;
  std::string m_doipTraceBase;
  std::string m_doipMirrorTracePath;
  std::string m_socketTracePath;
};

}  // namespace kr7
