// The packet-capture library, loaded at run time (libpcap; without it the
// DoIP trace stays off and DoIP works as ever). Only the entry points the
// trace uses are looked up; the records it hands over are declared here with
// the library's stable layout, so no capture headers are needed to build.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <string>

#include "platform/DynamicLibrary.h"

namespace kr7 {

struct pcap;
struct pcap_dumper;
using pcap_t = struct pcap;
using pcap_dumper_t = struct pcap_dumper;

struct PcapPacketHeader {
  timeval ts;
  std::uint32_t caplen;
  std::uint32_t len;
};
struct PcapAddress {
  PcapAddress* next;
  sockaddr* addr;
  sockaddr* netmask;
  sockaddr* broadaddr;
  sockaddr* dstaddr;
};
struct PcapInterface {
  PcapInterface* next;
  char* name;
  char* description;
  PcapAddress* addresses;
  std::uint32_t flags;
};
struct PcapBpfProgram {
  unsigned int bf_len;
  void* bf_insns;
};

inline constexpr int kPcapErrbufSize = 256;
inline constexpr int kPcapLinkEthernet = 1;

class WinPcap {
 public:
  WinPcap() = default;
  ~WinPcap();
  WinPcap(const WinPcap&) = delete;
  WinPcap& operator=(const WinPcap&) = delete;

  // Loads the library and every entry point; false (logged) when any is missing.
  bool Load();
  bool isLoaded() const noexcept { return m_loaded; }

  int (*pcap_findalldevs)(PcapInterface**, char*) = nullptr;
  void (*pcap_freealldevs)(PcapInterface*) = nullptr;
  pcap_t* (*pcap_open_live)(const char*, int, int, int, char*) = nullptr;
  pcap_t* (*pcap_open_dead)(int, int) = nullptr;
  int (*pcap_datalink)(pcap_t*) = nullptr;
  const char* (*pcap_datalink_val_to_description)(int) = nullptr;
  int (*pcap_compile)(pcap_t*, PcapBpfProgram*, const char*, int, std::uint32_t) = nullptr;
  int (*pcap_setfilter)(pcap_t*, PcapBpfProgram*) = nullptr;
  void (*pcap_freecode)(PcapBpfProgram*) = nullptr;
  pcap_dumper_t* (*pcap_dump_open)(pcap_t*, const char*) = nullptr;
  // Dumps to a file we opened ourselves, so it gets the trace files' rights.
  pcap_dumper_t* (*pcap_dump_fopen)(pcap_t*, FILE*) = nullptr;
  long (*pcap_dump_ftell)(pcap_dumper_t*) = nullptr;
  int (*pcap_dump_flush)(pcap_dumper_t*) = nullptr;
  void (*pcap_dump_close)(pcap_dumper_t*) = nullptr;
  void (*pcap_dump)(unsigned char*, const PcapPacketHeader*, const unsigned char*) = nullptr;
  void (*pcap_close)(pcap_t*) = nullptr;
  int (*pcap_next_ex)(pcap_t*, PcapPacketHeader**, const unsigned char**) = nullptr;
  void (*pcap_breakloop)(pcap_t*) = nullptr;
  char* (*pcap_geterr)(pcap_t*) = nullptr;

 private:
  template <typename F>
  bool entry(F& out, const char* name);

  platform::DynamicLibrary m_library;
  bool m_loaded = false;
};

}  // namespace kr7
