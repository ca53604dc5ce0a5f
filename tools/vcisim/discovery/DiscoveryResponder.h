#pragma once
// The discovery side of the VCI simulator: answers discovery requests heard
// on the request groups (IPv4 and IPv6) with one device record of the
// configured version, sent to the response group from the interface that
// received the request, and answers the TCP status query on port 7302.
// Faults can be injected: malformed answers of several kinds, or silence.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/DeviceRecord.h"
#include "platform/UniqueFd.h"

namespace kr7::vcisim {

enum class DiscoveryFault {
  None,
  ShortRecord,    // a "101" answer cut to 200 bytes
  LengthOutside,  // dwLength beyond the datagram
  BadItemChain,   // an item whose length points outside the datagram
  WrongId,        // identifier other than "KR7DVCI"
  Empty,          // a zero-length datagram
};

bool parseDiscoveryFault(const std::string& text, DiscoveryFault& out);

struct DiscoveryResponderConfig {
  std::string serial = "1234567";
  std::string status = "0040";  // character 2: connection type
  std::string clip = "OK";
  std::string alias = "VCI-SIM";
  std::string hostAddrIpv4;
  std::string hostAddrIpv6;
  std::string hostAlias;
  std::string reservedText;  // at offset 268 of the record
  std::string pairingId;     // at offset 300
  // The address the VCI reports in szAddrIPV4; empty: the receiving interface's address.
  std::string reportedIpv4;
  int recordVersion = 2;  // 1: "100" (159 bytes), 2: "101" (367 bytes)
  std::vector<std::string> itemPayloads;
  bool answerIpv4 = true;
  bool answerIpv6 = true;
  bool statusServer = true;
  std::string statusBindAddress;  // empty: all addresses
  DiscoveryFault fault = DiscoveryFault::None;
  // When set and true, character 0 of szStatus is '1' (the VCI is in use).
  std::function<bool()> busy;
};

class DiscoveryResponder {
 public:
  DiscoveryResponder() = default;
  ~DiscoveryResponder() { stop(); }
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Opens the sockets (joining the request groups on every interface that
  // has an address) and starts the threads. Returns 0 or an errno value.
  int start(const DiscoveryResponderConfig& config);
  void stop();

  // Silent: requests are heard but not answered.
  void setSilent(bool silent) { m_silent = silent; }
  uint64_t requestsHeard() const { return m_requests.load(); }
  uint64_t answersSent() const { return m_answers.load(); }
  uint64_t statusQueries() const { return m_queries.load(); }

  // The record this VCI reports, with the given own address.
  DeviceRecord makeRecord(const std::string& ownIpv4) const;
  std::vector<std::vector<uint8_t>> makeItems() const;
  // The answer datagram for a request received on an interface with that address.
  std::vector<uint8_t> makeAnswer(const std::string& ownIpv4) const;

 private:
  void runMulticast();
  void runStatusServer();
  void answer(int family, unsigned ifIndex, const std::string& ownIpv4);
  void serveConnection(int fd);

  DiscoveryResponderConfig m_config;
  platform::UniqueFd m_v4;
  platform::UniqueFd m_v6;
  platform::UniqueFd m_listen;
  platform::UniqueFd m_wake[2];
  std::atomic<bool> m_run{false};
  std::atomic<bool> m_silent{false};
  std::atomic<uint64_t> m_requests{0};
  std::atomic<uint64_t> m_answers{0};
  std::atomic<uint64_t> m_queries{0};
  std::thread m_multicastThread;
  std::thread m_statusThread;
};

}  // namespace kr7::vcisim
