/*
 * Loads the packet-capture library at run time, trying each name in kLibraryNames in turn. Every
 * entry point is then resolved by name into the public function pointers. Once it succeeds, Load
 * returns true at once. If any entry is missing the library is closed and m_loaded stays false, so
 * a later Load starts over.
 */
#include "pduapi/doip/WinPcap.h"

#include "pduapi/core/CLog.h"

namespace kr7 {

namespace {
// Debian's run-time package names first; the development link last.
constexpr const char* kLibraryNames[] = {"libpcap.so.0.8", "libpcap.so.1", "libpcap.so"};
}  // namespace

WinPcap::~WinPcap() {
  if (m_library.isOpen()) KLOG_DEBUG("WinPcap::~WinPcap(): FreeLibrary");
}

// Looks the symbol up as function type F and logs which name was missing from which library file.
template <typename F>
bool WinPcap::entry(F& out, const char* name) {
  out = m_library.function<F>(name);
  if (out == nullptr) {
    KLOG_ERROR("WinPcap::Load(): %s not found in library %s", name, m_library.path().c_str());
    return false;
  }
  return true;
}

bool WinPcap::Load() {
  if (m_loaded) return true;
  // The first name that opens is used; the failure message below names only the first candidate.
  for (const char* name : kLibraryNames) {
    if (m_library.open(name)) break;
  }
  if (!m_library.isOpen()) {
    KLOG_ERROR("WinPcap::Load(): LoadLibraryExA(%s) failed: %s", kLibraryNames[0], m_library.errorText().c_str());
    return false;
  }
  // Uses &= instead of stopping early, so one Load call logs every missing entry point.
  bool ok = true;
  ok &= entry(pcap_findalldevs, "pcap_findalldevs");
  ok &= entry(pcap_freealldevs, "pcap_freealldevs");
  ok &= entry(pcap_open_live, "pcap_open_live");
  ok &= entry(pcap_open_dead, "pcap_open_dead");
  ok &= entry(pcap_datalink, "pcap_datalink");
  ok &= entry(pcap_datalink_val_to_description, "pcap_datalink_val_to_description");
  ok &= entry(pcap_compile, "pcap_compile");
  ok &= entry(pcap_setfilter, "pcap_setfilter");
  ok &= entry(pcap_freecode, "pcap_freecode");
  ok &= entry(pcap_dump_open, "pcap_dump_open");
  ok &= entry(pcap_dump_fopen, "pcap_dump_fopen");
  ok &= entry(pcap_dump_ftell, "pcap_dump_ftell");
  ok &= entry(pcap_dump_flush, "pcap_dump_flush");
  ok &= entry(pcap_dump_close, "pcap_dump_close");
  ok &= entry(pcap_dump, "pcap_dump");
  ok &= entry(pcap_close, "pcap_close");
  ok &= entry(pcap_next_ex, "pcap_next_ex");
  ok &= entry(pcap_breakloop, "pcap_breakloop");
  ok &= entry(pcap_geterr, "pcap_geterr");
  // The library is closed on failure, and isLoaded() keeps returning false.
  if (!ok) {
    m_library.close();
    return false;
  }
  m_loaded = true;
  return true;
}

}  // namespace kr7
