/*
 * Receives captured frames as the adapters' listener and writes them in the configured format: a
 * hex text file, one pcap dump per capture index, or one pcapng file. start loads the capture
 * library and starts the adapter manager, which calls openAdapter to open and filter each adapter,
 * then packetReceived from its capture thread. m_mutex guards the text and pcapng files,
 * m_dumpMutex the dump map. Each file opens on its first packet and closes once it exceeds
 * maxSize, reopening on the next packet.
 */
#include "pduapi/doip/CDoIP2Logfile.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CTraceFile.h"
#include "pduapi/core/LogSecrets.h"
#include "pduapi/core/PcapngFormat.h"

namespace kr7 {

namespace {

constexpr std::size_t kEthernetHeader = 14;
// Frames of 18 bytes or less on the wire are left out of the text trace.
constexpr std::size_t kMinTracedLength = 18;
constexpr std::uint32_t kPcapngSnapLength = 0x10000;
constexpr std::uint16_t kDoIPPort = 13400;

std::string asciiTime(time_t seconds) {
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  char text[64];
  ::asctime_r(&tm, text);  // English whatever the locale, with its line end
  return text;
}

// Where the UDS secret of a DoIP diagnostic message in this frame starts (an
// offset into the frame), so the text trace masks it as the log does; npos
// when there is none. Only messages at the start of a TCP segment are seen.
std::size_t secretStart(const std::uint8_t* f, std::size_t n) {
  // Only an IPv4 Ethernet frame (type 0x0800) long enough for the Ethernet and a minimal IP header
  // is examined.
  if (n < kEthernetHeader + 20 || f[12] != 0x08 || f[13] != 0x00) return std::string::npos;
  const std::size_t ip = kEthernetHeader;
  const std::size_t ipLength = (f[ip] & 0x0F) * 4u;
  if ((f[ip] >> 4) != 4 || ipLength < 20 || f[ip + 9] != IPPROTO_TCP || n < ip + ipLength + 20)
    return std::string::npos;
  const std::size_t tcp = ip + ipLength;
  const std::uint16_t src = static_cast<std::uint16_t>((f[tcp] << 8) | f[tcp + 1]);
  const std::uint16_t dst = static_cast<std::uint16_t>((f[tcp + 2] << 8) | f[tcp + 3]);
  // Offsets come from the header-length fields: with IHL 5 and TCP data offset 5, IP starts at 14,
  // TCP at 34 and the DoIP header at 54.
  const std::size_t doip = tcp + (f[tcp + 12] >> 4) * 4u;
  // Either port may be 13400, so both directions are masked; 12 bytes cover the DoIP header and
  // the two logical addresses.
  if ((src != kDoIPPort && dst != kDoIPPort) || n < doip + 12) return std::string::npos;
  const std::uint16_t type = static_cast<std::uint16_t>((f[doip + 2] << 8) | f[doip + 3]);
  // A diagnostic message, or an acknowledgement echoing the message it acknowledges.
  std::size_t uds = 0;
  // UDS data follows the 8-byte DoIP header and the source and target addresses; an
  // acknowledgement has one more code byte first, so in the example above it starts at 66 or 67.
  if (type == 0x8001)
    uds = doip + 12;
  else if (type == 0x8002 || type == 0x8003)
    uds = doip + 13;
  else
    return std::string::npos;
  if (n <= uds) return std::string::npos;
  const std::size_t at = udsSecretOffset(f + uds, n - uds);
  return at == kNoSecret ? std::string::npos : uds + at;
}

}  // namespace

DoIPTraceConfig DoIPTraceConfig::configured() {
  CIniFile& ini = CIniFile::get();
  DoIPTraceConfig c;
  c.mode = ini.doipTrace();
  c.base = ini.doipTraceBase();
  c.filter = ini.doipTracePcapFilter();
  c.maxSize = ini.doipTraceMaxSize();
  // A negative size means the 50 MiB default; zero leaves the files unlimited, as the writers only
  // check positive sizes.
  if (c.maxSize < 0) c.maxSize = 50ll * 1024 * 1024;
  c.flush = ini.logFlush();
  return c;
}

CDoIP2Logfile& CDoIP2Logfile::get() {
  // Never destroyed (a module may still close while static objects go at
  // exit); its capture threads are stopped and its files closed at exit.
  static CDoIP2Logfile* const trace = [] {
    auto* t = new CDoIP2Logfile(DoIPTraceConfig{});
    // Registered once, inside the initialiser, so stop runs at exit even though the object is
    // never deleted.
    std::atexit([] { CDoIP2Logfile::get().stop(); });
    return t;
  }();
  return *trace;
}

CDoIP2Logfile::CDoIP2Logfile(DoIPTraceConfig config) : m_config(std::move(config)) {}

CDoIP2Logfile::~CDoIP2Logfile() { stop(); }

void CDoIP2Logfile::startOnDoIPActivity() {
  CDoIP2Logfile& t = get();
  // The unlocked check keeps later calls cheap; start checks again under its lock, so two threads
  // racing here start the trace once.
  if (!t.isStarted()) t.start(true);
}

void CDoIP2Logfile::start(bool fromConfiguration) {
  std::lock_guard lock(m_startMutex);
  if (m_started.load()) return;
  if (fromConfiguration) m_config = DoIPTraceConfig::configured();
  // With the trace off or no base path m_started stays false, so every later startOnDoIPActivity
  // reads the configuration again.
  if (m_config.mode == 0 || m_config.base.empty()) return;
  if (!m_pcap) m_pcap = std::make_unique<WinPcap>();
  // A failed load also leaves the trace unstarted; the WinPcap object is kept and Load is tried
  // again on the next start.
  if (!m_pcap->Load()) return;
  m_manager = std::make_unique<CAdapterManager>(*m_pcap, *this);
  m_started = true;
  // Its result is not checked: the trace counts as started even if the manager thread fails to
  // start.
  m_manager->start();
}

void CDoIP2Logfile::stop() {
  std::lock_guard lock(m_startMutex);
  // Stopping the manager joins every capture thread, so no packet arrives while the files are
  // closed.
  if (m_manager) m_manager->stop();
  m_manager.reset();
  {
    std::lock_guard files(m_mutex);
    closeFilesLocked();
  }
  m_started = false;
}

std::vector<std::string> CDoIP2Logfile::capturingAdapters() {
  std::lock_guard lock(m_startMutex);
  std::vector<std::string> out;
  if (m_manager)
    for (const auto& a : m_manager->presentAdapters())
      if (a->isOpen()) out.push_back(a->deviceName());
  return out;
}

void CDoIP2Logfile::closeFilesLocked() {
  {
    std::lock_guard dumps(m_dumpMutex);
    for (auto& [index, d] : m_dumps) m_pcap->pcap_dump_close(d);
    m_dumps.clear();
  }
  if (m_text) std::fputs("End TriggerBlock\n", m_text.get());
  m_text.reset();
  m_pcapng.reset();
  m_pcapngIds.clear();
}

void CDoIP2Logfile::openAdapter(CAdapter& adapter) {
  const std::string error = adapter.Open();
  if (!error.empty()) {
    m_refusals.fetch_add(1);
    // Capture needs privileges; say so once, the diagnostics go on without the trace.
    if (!m_noPrivilegeReported.exchange(true)) {
      KLOG_ERROR("OpenAdapter: adapter.Open() failed: %s", printableText(error).c_str());
      KLOG_ERROR("DoIP trace: cannot capture (%s needs root or CAP_NET_RAW); DoIP goes on without the trace",
                 adapter.deviceName().c_str());
    }
    return;
  }
  const std::string& name = adapter.deviceName();
  KLOG_INFO("OpenAdapter: using pcap filter '%s' on %s", m_config.filter.c_str(), name.c_str());
  if (const std::string e = adapter.SetFilter(m_config.filter); !e.empty()) {
    KLOG_ERROR("OpenAdapter: adapter.SetFilter(%s) on %s failed: %s", m_config.filter.c_str(), name.c_str(),
               printableText(e).c_str());
    KLOG_INFO("OpenAdapter: using default pcap filter '%s' as fallback on %s", kDefaultFilter, name.c_str());
    // If the default filter fails too, capture still starts below with no filter, recording every
    // frame the adapter sees.
    if (const std::string e2 = adapter.SetFilter(kDefaultFilter); !e2.empty())
      KLOG_ERROR("OpenAdapter %s: adapter.SetFilter(%s) on %s failed: %s", name.c_str(), kDefaultFilter, name.c_str(),
                 printableText(e2).c_str());
  }
  adapter.startCapture(*this);
}

void CDoIP2Logfile::packetReceived(CAdapter& adapter, const PcapPacketHeader& header, const std::uint8_t* bytes) {
  // Bytes 6 to 11 of an Ethernet frame are the source MAC: a frame from this adapter's own address
  // is Tx, anything else Rx.
  const bool tx = header.caplen >= 12 && std::memcmp(bytes + 6, adapter.mac().data(), 6) == 0;
  switch (m_config.mode) {
    case kModeAsc:
      writeAsc(adapter, header, bytes, tx);
      break;
    case kModePcap:
      writePcap(adapter, header, bytes);
      break;
    case kModePcapng:
      writePcapng(adapter, header, bytes, tx);
      break;
    default:
      return;
  }
  m_packets.fetch_add(1);
}

void CDoIP2Logfile::writeAsc(CAdapter& adapter, const PcapPacketHeader& header, const std::uint8_t* bytes, bool tx) {
  std::lock_guard lock(m_mutex);
  if (m_text == nullptr) {
    const std::string path = ascPath();
    // A new file starts with the header block below and takes the current frame's time as zero for
    // the relative timestamps.
    CTraceFile::moveAside(path);
    m_text = CTraceFile::openForWriting(path);
    if (m_text == nullptr) {
      KLOG_SYSERR(LogLevel::Error, errno, "fopen(%s,w) failed", path.c_str());
      return;
    }
    const std::string when = asciiTime(header.ts.tv_sec);
    std::FILE* f = m_text.get();
    // when already ends with a newline, so these formats add none.
    std::fprintf(f, "date %s", when.c_str());
    std::fputs("base hex  timestamps absolute\n", f);
    std::fputs("no internal events logged\n", f);
    std::fprintf(f, "Begin Triggerblock %s", when.c_str());
    std::fputs("   0.000000 Start of measurement\n", f);
    m_textStart = header.ts;
  }
  // Short frames still open the file above and set its start time, but get no line.
  if (header.len <= kMinTracedLength) return;
  // A negative microsecond difference borrows from the seconds: 5.100000 after a start of 3.900000
  // gives 2 - 0.8 = 1.2.
  const long double seconds = static_cast<long double>(header.ts.tv_sec - m_textStart.tv_sec) +
                              static_cast<long double>(header.ts.tv_usec - m_textStart.tv_usec) / 1e6L;
  std::string line;
  line.reserve(48 + 2 * header.caplen);
  char head[96];
  std::snprintf(head, sizeof head, "   %.6Lf  ETH %d %s %x:", seconds, adapter.captureIndex(), tx ? "Tx" : "Rx",
                header.len);
  line += head;
  const std::size_t secret = secretStart(bytes, header.caplen);
  static const char* const kHex = "0123456789abcdef";
  for (std::size_t i = 0; i < header.caplen; ++i) {
    // secret is npos when nothing is masked, so no index reaches it; otherwise every byte from the
    // secret to the end shows as **.
    if (i >= secret) {
      line += "**";
      continue;
    }
    line += kHex[bytes[i] >> 4];
    line += kHex[bytes[i] & 0x0F];
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), m_text.get());
  if (m_config.flush) std::fflush(m_text.get());
  // Past maxSize the file gets its closing line and is closed; the next traced packet opens a
  // fresh file at the same path.
  if (m_config.maxSize > 0 && std::ftell(m_text.get()) > m_config.maxSize) {
    std::fputs("End TriggerBlock\n", m_text.get());
    m_text.reset();
  }
}

void CDoIP2Logfile::writePcap(CAdapter& adapter, const PcapPacketHeader& header, const std::uint8_t* bytes) {
  // Each adapter's dump is written only by that adapter's capture thread.
  pcap_dumper_t* dump = nullptr;
  {
    std::lock_guard lock(m_dumpMutex);
    // Only the lookup and insert are locked; opening, writing and closing run on this adapter's
    // capture thread alone.
    if (auto it = m_dumps.find(adapter.captureIndex()); it != m_dumps.end()) dump = it->second;
  }
  if (dump == nullptr) {
    const std::string path = pcapPath(adapter.captureIndex());
    CTraceFile::moveAside(path);
    CTraceFile::FilePtr f = CTraceFile::openForWriting(path);
    // The dump is built on the opened stream, so the error text comes from the capture library
    // when the stream opened and from errno when it did not.
    dump = f ? m_pcap->pcap_dump_fopen(adapter.handle(), f.get()) : nullptr;
    if (dump == nullptr) {
      KLOG_ERROR("pcap_dump_open(%s) failed: %s", path.c_str(),
                 f ? m_pcap->pcap_geterr(adapter.handle()) : strerror(errno));
      return;
    }
    (void)f.release();  // the dump owns the stream now
    std::lock_guard lock(m_dumpMutex);
    m_dumps[adapter.captureIndex()] = dump;
  }
  m_pcap->pcap_dump(reinterpret_cast<unsigned char*>(dump), &header, bytes);
  if (m_config.flush) m_pcap->pcap_dump_flush(dump);
  // The erased entry makes this adapter's next packet open a new file.
  if (m_config.maxSize > 0 && m_pcap->pcap_dump_ftell(dump) > m_config.maxSize) {
    std::lock_guard lock(m_dumpMutex);
    m_pcap->pcap_dump_close(dump);
    m_dumps.erase(adapter.captureIndex());
  }
}

bool CDoIP2Logfile::openPcapngLocked() {
  const std::string path = pcapngPath();
  CTraceFile::moveAside(path);
  m_pcapng = CTraceFile::openForWriting(path);
  if (m_pcapng == nullptr) {
    KLOG_SYSERR(LogLevel::Error, errno, "pcapng_dump_open(%s) failed", path.c_str());
    return false;
  }
  pcapng_format::Options shb;
  shb.text(4, "NORDA KLU GmbH : D-PDU API", true);
  const auto block = pcapng_format::sectionHeader(shb);
  std::fwrite(block.data(), 1, block.size(), m_pcapng.get());
  m_pcapngIds.clear();
  // A new file repeats the interface block of every present adapter, so its ids run 0, 1, ... in
  // capture index order.
  if (m_manager)
    for (const auto& a : m_manager->presentAdapters()) pcapngInterfaceLocked(*a);
  return true;
}

std::uint32_t CDoIP2Logfile::pcapngInterfaceLocked(const CAdapter& a) {
  if (auto it = m_pcapngIds.find(a.deviceName()); it != m_pcapngIds.end()) return it->second;
  pcapng_format::Options o;
  o.text(2, a.deviceName(), true);
  o.text(3, a.displayText(), true);
  for (const std::uint32_t address : a.ipv4()) {
    std::uint8_t v[8] = {};
    std::memcpy(v, &address, 4);  // address, then a zero mask
    o.bytes(4, v, sizeof v);
  }
  o.bytes(6, a.mac().data(), a.mac().size());
  std::string filter(1, '\0');  // filter type 0: the capture library's syntax
  filter += m_config.filter;
  o.text(11, filter, true);
  const auto block = pcapng_format::interfaceDescription(kPcapLinkEthernet, kPcapngSnapLength, o);
  std::fwrite(block.data(), 1, block.size(), m_pcapng.get());
  const auto id = static_cast<std::uint32_t>(m_pcapngIds.size());
  m_pcapngIds[a.deviceName()] = id;
  return id;
}

void CDoIP2Logfile::writePcapng(CAdapter& adapter, const PcapPacketHeader& header, const std::uint8_t* bytes, bool tx) {
  std::lock_guard lock(m_mutex);
  // If the file cannot be opened the packet is dropped, and the next packet tries again.
  if (m_pcapng == nullptr && !openPcapngLocked()) return;
  // An adapter that came after the file began gets its interface block now.
  const std::uint32_t id = pcapngInterfaceLocked(adapter);
  const std::uint64_t stamp =
      static_cast<std::uint64_t>(header.ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(header.ts.tv_usec);
  pcapng_format::Options o;
  o.u32(2, tx ? 2u : 1u);  // epb_flags: outbound or inbound
  const auto block = pcapng_format::enhancedPacket(id, stamp, nullptr, 0, bytes, header.caplen, header.len, &o);
  if (!block) return;
  std::fwrite(block->data(), 1, block->size(), m_pcapng.get());
  if (m_config.flush) std::fflush(m_pcapng.get());
  // Past maxSize the file is closed; the next packet's openPcapngLocked writes a new section
  // header and interface blocks.
  if (m_config.maxSize > 0 && std::ftell(m_pcapng.get()) > m_config.maxSize) m_pcapng.reset();
}

}  // namespace kr7
