/*
 * Keeps the simulated VCI's web-interface settings as form → key → value maps, seeded from a
 * built-in table and the identity's firmware. They can optionally be loaded from, and saved to, a
 * file of form.key=value lines with url-encoded values. get answers two GSINF keys with values
 * computed at call time and all other keys from the maps. set and resetToDefaults change the maps
 * and rewrite the whole file. m_mutex guards the maps and the file name; fillDefaults and
 * saveLocked take no lock and rely on their caller holding it, or on running in the constructor.
 */
#include "tools/vcisim/CFormStore.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <utility>

#include "tools/vcisim/HttpRequest.h"

namespace kr7::vcisim {

namespace {

struct FormDefaults {
  const char* form;
  std::initializer_list<std::pair<const char*, const char*>> values;
};

// One row per form the VCI's web interface has; keys as the host uses them.
const FormDefaults kDefaults[] = {
    {"CSID",
     {{"VCIID", "VCI-SIM"},
      {"VersionHardware", "KR7D-VCI HW 2"},
      {"VersionHardwareID", "0x0201"},
      {"VersionHardwareBB", "BB 1.3"},
      {"VersionHardwareBBID", "0x0103"}}},
    {"SMGNT", {{"UsrAppsAvailable", "KR7DVCI-APP 3.5.8\nD-PDU-API / 2.4.0"}, {"SysBootNext", "0"}}},
    {"ACONN", {{"enConnWLanINF", "0"}, {"enConnWLanAP", "1"}, {"CountryCode", "DE"}}},
    {"CWINF",
     {{"isStdMode", "1"},
      {"DHCP", "1"},
      {"IPAddr", "0.0.0.0"},
      {"IPMask", "255.255.255.0"},
      {"IPGateway", "0.0.0.0"},
      {"IPAddr6", ""},
      {"DHCP6_IP", "1"},
      {"Freq", "10"},
      {"SSID", "workshop"},
      {"PSK", "secret-simulated-key"},
      {"Crypt", "1"},
      {"ProxyCfg", ""}}},
    {"CWAP",
     {{"isStdMode", "1"},
      {"IPStackVersion", "0"},
      {"DHCPIPAddr", "192.168.100.10"},
      {"DHCPIPAddrTO", "192.168.100.50"},
      {"DHCPActive", "1"},
      {"IPAddr", "192.168.100.1"},
      {"IPMask", "255.255.255.0"},
      {"SSID", "KR7D-VCI"},
      {"PSK", "simulated-ap-key"},
      {"Channel", "6"},
      {"Crypt", "1"},
      {"TesterProxyPort", "0"}}},
    {"POWER",
     {{"DozeEnable", "1"},
      {"DozeTime", "300"},
      {"PowerOffEnable", "1"},
      {"PowerOffTime", "1800"},
      {"BuzzEnable", "1"},
      {"BuzzTime", "5"}}},
    {"CVEH",
     {{"IPAddr", "169.254.100.1"},
      {"IPMask", "255.255.0.0"},
      {"DHCPIPAddr", "169.254.100.10"},
      {"DHCPIPAddrTO", "169.254.100.50"}}},
    {"ASYS", {{"FactoryReset", "0"}, {"SysRebootLock", "0"}}},
    {"AVMOD", {{"DOIPset", "0"}}},
    {"PPROT", {{"UserLogDeleteUnlock", ""}, {"UserLogDelete", ""}, {"NetLogDeleteUnlock", ""}, {"NetLogDelete", ""}}},
    {"DTEST", {{"WLAN_MAC_ADDR", "00:1A:2B:3C:4D:5E"}}},
    {"GSINF",
     {{"VersionSystem", ""},
      {"VersionUBoot", "2021.04-kr7"},
      {"VersionDIAG", "1.8.0"},
      {"VersionWLANap", "4.2.1"},
      {"VersionWLANsta", "4.2.1"},
      {"Systime", ""},
      {"Uptime", ""},
      {"CPUload", "7"},
      {"SDCfree", "1843200"},
      {"MEMfree", "65536"}}},
    {"SUPD", {}},
    {"PAIRING", {{"Host", ""}, {"Key", ""}}},
};

// Taken at static initialization, so Uptime counts from program start rather than from when a
// store was built.
const auto kStart = std::chrono::steady_clock::now();

// Values that a VCI computes when asked.
std::optional<std::string> liveValue(const std::string& form, const std::string& key) {
  // Only GSINF Uptime and Systime are computed; they take precedence over the stored, empty
  // defaults.
  if (form != "GSINF") return std::nullopt;
  if (key == "Uptime") {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart);
    return std::to_string(s.count());
  }
  if (key == "Systime") {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The time is in UTC; the formatted text is 19 characters, so it fits the 32-byte buffer.
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  }
  return std::nullopt;
}

}  // namespace

CFormStore::CFormStore(FormStoreIdentity identity) : m_identity(std::move(identity)) { fillDefaults(); }

void CFormStore::fillDefaults() {
  // Clearing first means a reset also drops keys that set or a loaded file added.
  m_values.clear();
  for (const auto& row : kDefaults) {
    auto& form = m_values[row.form];
    for (const auto& [key, value] : row.values) form[key] = value;
  }
  // Applied after the table so the identity's firmware replaces the table's version texts.
  m_values["GSINF"]["VersionSystem"] = m_identity.firmware;
  m_values["SMGNT"]["UsrAppsAvailable"] = "KR7DVCI-APP " + m_identity.firmware + "\nD-PDU-API / 2.4.0";
}

bool CFormStore::attachFile(const std::string& path, std::string& error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::ifstream in(path);
  // A missing or unreadable file is not an error; the store keeps its defaults and the file is
  // created on the first save.
  if (in) {
    std::string line;
    while (std::getline(in, line)) {
      const size_t dot = line.find('.');
      const size_t eq = line.find('=');
      // For example, "CWINF.SSID=shop" sets SSID of CWINF to the url-decoded "shop"; lines without
      // a dot or '=', or with '=' before the first dot, are skipped.
      if (dot == std::string::npos || eq == std::string::npos || eq < dot) continue;
      const std::string form = line.substr(0, dot);
      // Lines for unknown forms are skipped, so a file cannot add forms, though it can add keys to
      // known ones.
      if (m_values.count(form) == 0) continue;
      m_values[form][line.substr(dot + 1, eq - dot - 1)] = urlDecode(line.substr(eq + 1));
    }
  }
  m_file = path;
  // Opening for append tests that the file can be written without truncating it; on failure the
  // file name is forgotten so later changes stay in memory only, while any loaded values remain.
  std::ofstream probe(path, std::ios::app);
  if (!probe) {
    error = "cannot write " + path;
    m_file.clear();
    return false;
  }
  return true;
}

bool CFormStore::knowsForm(const std::string& form) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_values.count(form) != 0;
}

std::optional<std::string> CFormStore::get(const std::string& form, const std::string& key) const {
  // liveValue touches no shared state, so it runs before the lock is taken.
  if (auto live = liveValue(form, key)) return live;
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto f = m_values.find(form);
  if (f == m_values.end()) return std::nullopt;
  const auto v = f->second.find(key);
  if (v == f->second.end()) return std::nullopt;
  return v->second;
}

bool CFormStore::set(const std::string& form, const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto f = m_values.find(form);
  // set can add a new key to a known form but never a new form; every successful set rewrites the
  // whole file.
  if (f == m_values.end()) return false;
  f->second[key] = value;
  saveLocked();
  return true;
}

void CFormStore::resetToDefaults() {
  std::lock_guard<std::mutex> lock(m_mutex);
  fillDefaults();
  saveLocked();
}

void CFormStore::saveLocked() const {
  // Without an attached file the store lives in memory only.
  if (m_file.empty()) return;
  // Written beside and renamed, so a reader never sees half a file.
  const std::string tmp = m_file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& [form, values] : m_values)
      for (const auto& [key, value] : values) out << form << '.' << key << '=' << urlEncode(value) << '\n';
    // If writing failed, the rename is skipped and the previous file stays as it was.
    if (!out) return;
  }
  std::rename(tmp.c_str(), m_file.c_str());
}

}  // namespace kr7::vcisim
