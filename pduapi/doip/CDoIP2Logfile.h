// The DoIP trace: every DoIP packet of the PC's adapters with an IPv4
// address, captured with the packet-capture library and written as an
// ASC-style text file, one pcap file per adapter, or one pcapng file
// (Logging key DoIPTrace). Started by the first DoIP activity; once started
// it stays started until the library goes.
//
// Packets arrive on the adapters' capture threads, never on a DoIP receive
// thread, so writing there costs diagnostics nothing. Capture needs
// privileges: without them the trace says so once and DoIP goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pduapi/core/CTraceFile.h"
#include "pduapi/doip/CAdapter.h"
#include "pduapi/doip/WinPcap.h"

namespace kr7 {

struct DoIPTraceConfig {
  int mode = 0;  // 1 asc, 2 pcap, 3 pcapng, 0 off
  std::string base;
  std::string filter = "port 13400 || udp port 13401";
  std::int64_t maxSize = 50ll * 1024 * 1024;
  bool flush = false;
  static DoIPTraceConfig configured();
};

class CDoIP2Logfile : public IAdapterListener {
 public:
  static constexpr int kModeAsc = 1;
  static constexpr int kModePcap = 2;
  static constexpr int kModePcapng = 3;
  static constexpr const char* kDefaultFilter = "port 13400 || udp port 13401";

  // The process-wide trace, created on first use.
  static CDoIP2Logfile& get();

  explicit CDoIP2Logfile(DoIPTraceConfig config);
  ~CDoIP2Logfile() override;

  // Idempotent; fromConfiguration reads the configuration file first.
  void start(bool fromConfiguration = false);
  void stop();
  bool isStarted() const noexcept { return m_started.load(); }
  // Starts the process-wide trace: the DoIP back end calls this on its first activity.
  static void startOnDoIPActivity();

  // The files written so far (tests).
  std::string ascPath() const { return m_config.base + "_DoIP.asc"; }
  std::string pcapngPath() const { return m_config.base + "_DoIP.pcapng"; }
  std::string pcapPath(std::uint16_t captureIndex) const {
    return m_config.base + "_ch" + std::to_string(captureIndex) + ".pcap";
  }
  std::uint64_t packetsWritten() const noexcept { return m_packets.load(); }
  // Adapters that could not be opened for capture (rights missing, device gone).
  std::uint64_t captureRefusals() const noexcept { return m_refusals.load(); }
  // Device names of the adapters capturing now.
  std::vector<std::string> capturingAdapters();

  void packetReceived(CAdapter& adapter, const PcapPacketHeader& header, const std::uint8_t* bytes) override;
  void openAdapter(CAdapter& adapter) override;

 private:
  void writeAsc(CAdapter& adapter, const PcapPacketHeader& header, const std::uint8_t* bytes, bool tx);
  void writePcap(CAdapter& adapter, const PcapPacketHeader& header, const std::uint8_t* bytes);
  void writePcapng(CAdapter& adapter, const PcapPacketHeader& header, const std::uint8_t* bytes, bool tx);
  bool openPcapngLocked();
  // The pcapng interface id of an adapter; its description block is written on first need.
  std::uint32_t pcapngInterfaceLocked(const CAdapter& adapter);
  void closeFilesLocked();

  DoIPTraceConfig m_config;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_noPrivilegeReported{false};
  std::atomic<std::uint64_t> m_packets{0};
  std::atomic<std::uint64_t> m_refusals{0};
  std::mutex m_startMutex;
  std::unique_ptr<WinPcap> m_pcap;
  std::unique_ptr<CAdapterManager> m_manager;

  std::mutex m_mutex;  // the text and pcapng files
  CTraceFile::FilePtr m_text;
  timeval m_textStart{};
  CTraceFile::FilePtr m_pcapng;
  std::map<std::string, std::uint32_t> m_pcapngIds;
  std::map<std::uint16_t, pcap_dumper_t*> m_dumps;  // per capture index; one writer thread each
  std::mutex m_dumpMutex;
};

}  // namespace kr7
