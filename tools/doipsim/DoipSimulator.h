// DoIP vehicle simulator: one or more DoIP entities (gateways) with ECUs
// behind them, answering vehicle identification, entity status and power
// mode over UDP and routing activation, alive check and diagnostic messages
// over TCP, with per-ECU UDS answers and scripted fault injection.
//
// It binds only to the addresses it is given, logs every frame it decodes,
// and counts what it received so tests can check what reached the vehicle.
// Scenario lines (from a file, the control socket or command()) are
// "<verb> key=value ...": see kScenarioHelp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pduapi/doip/wire/DoIPWire.h"
#include "platform/UniqueFd.h"

namespace kr7::doipsim {

using doip::Bytes;

extern const char* const kScenarioHelp;

struct EcuConfig {
  std::uint16_t address = 0;
  std::map<std::uint16_t, Bytes> dids;  // ReadDataByIdentifier answers
  std::map<Bytes, Bytes> replies;       // request bytes -> answer bytes
  std::uint16_t p2Ms = 50;              // session control timing
  std::uint16_t p2Star10Ms = 500;
  int pendingCount = 0;  // 0x7F xx 0x78 answers before the final one
  unsigned pendingIntervalMs = 10;
  unsigned responseDelayMs = 0;
  bool answerFunctional = true;
  std::optional<std::uint8_t> diagNack;  // negative acknowledgement instead of positive
  int nackCount = -1;                    // messages refused with diagNack; -1: every one
  int busyCount = 0;                     // requests answered 0x7F xx busyCode before the real answer
  std::uint8_t busyCode = 0x21;          // 0x21 busy-repeat, 0x23 not yet complete
  std::uint16_t comParamAck = 0;         // acknowledge code of transmitted ComParams (1: not supported)
};

struct EntityConfig {
  std::string name = "gw";
  std::string address = "127.0.0.1";   // unicast address bound for TCP and UDP
  std::vector<std::string> udpListen;  // extra UDP listen addresses (broadcast)
  std::uint16_t tcpPort = doip::kTcpPort;
  std::uint16_t udpPort = doip::kUdpDiscoveryPort;
  std::uint8_t version = doip::kVersion2012;
  std::string vin = "KR7SIMVIN00000001";
  std::uint16_t logicalAddress = 0x1000;
  doip::Eid eid{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  doip::Gid gid{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};
  std::uint8_t furtherAction = 0;
  std::optional<std::uint8_t> syncStatus = 0;
  unsigned identDelayMs = 0;
  unsigned announceCount = 0;  // announcements sent at start
  unsigned announceIntervalMs = 500;
  std::string announceTo;  // destination address; empty: none
  std::uint16_t announcePort = doip::kUdpTestEquipmentPort;
  std::uint8_t nodeType = 0;
  std::uint8_t maxSockets = 4;
  std::optional<std::uint32_t> maxDataSize = 4096u;
  std::uint8_t powerMode = 1;
  std::uint16_t functionalAddress = 0xE400;
  int mirrorAck = 0;  // acknowledge code of mirror mode on/off; -1: no answer
  std::uint8_t proxyStatus = 0;
  std::uint8_t proxyIpVersion = 4;
  std::string proxyUri = "http://127.0.0.1:8080/registry";
  int defaultRoutingCode = 0x10;              // -1: no answer
  std::map<std::uint16_t, int> routingCodes;  // per tester source address
  std::vector<EcuConfig> ecus;
};

enum class FaultKind {
  GenericNack,  // answer with a generic header NACK (code); close=1 closes afterwards
  Close,        // close the connection instead of answering
  Reset,        // reset the connection (RST) instead of answering
  Oversize,     // answer with a header announcing a huge payload
  BadVersion,   // answer with a header whose inverse version is wrong
  UnknownType,  // send a frame of an unknown payload type before the answer
  Split,        // write the answers in pieces (pieces=N)
  Coalesce,     // write all answers to the frame in one segment
  NoAck,        // neither acknowledgement nor answer to a diagnostic message
  Silent,       // no answer at all
  Flood,        // send `frames` unsolicited frames before the answer (what=mix|alive|ack|diag)
};

struct Fault {
  FaultKind kind = FaultKind::GenericNack;
  std::string entity;        // empty: every entity
  std::uint16_t onType = 0;  // payload type that triggers it
  bool anyType = true;
  std::uint8_t code = 0;
  int count = 1;  // -1: every time
  bool closeAfter = false;
  int pieces = 3;
  int frames = 1000;         // Flood: how many frames
  std::string what = "mix";  // Flood: alive check responses, acks for another tester, diagnostic messages
  Bytes data{0x7E, 0x00};    // Flood what=diag: user data of the ECU's messages to the tester
};

class DoipSimulator {
 public:
  using LogSink = std::function<void(const std::string&)>;

  DoipSimulator();
  ~DoipSimulator();
  DoipSimulator(const DoipSimulator&) = delete;
  DoipSimulator& operator=(const DoipSimulator&) = delete;

  void addEntity(const EntityConfig& e);
  void addEcu(const std::string& entity, const EcuConfig& ecu);
  void addFault(const Fault& f);
  void clearFaults();
  void setLogSink(LogSink sink);
  // A line for every frame received (on by default). Benchmarks turn it off:
  // its cost is the same for every client and only adds noise.
  void logFrames(bool on) noexcept { m_logFrames.store(on, std::memory_order_relaxed); }

  // Binds every entity's sockets and starts the threads. False with a reason.
  bool start(std::string* error = nullptr);
  void stop();
  bool running() const noexcept { return m_running.load(); }

  // One scenario line; returns "ok", a value, or "error: ...".
  std::string command(const std::string& line);
  bool loadScenario(const std::string& path, std::string* error = nullptr);
  // Serves scenario lines on a Unix stream socket (one reply line per line).
  bool startControlSocket(const std::string& path, std::string* error = nullptr);

  // Sends announcements now (count times, interval apart, on a thread).
  void announce(const std::string& entity, unsigned count = 1);
  // Sends an alive check request on every activated connection of the entity.
  int sendAliveCheck(const std::string& entity);

  // Sends one mirror data datagram (payload of type 0xF302) to the tester
  // address and port mirror mode was enabled with; spoofed, from another
  // port of the entity's address. False when mirror mode is off.
  bool sendMirrorData(const std::string& entity, const Bytes& payload, bool spoofed = false);
  bool mirrorEnabled(const std::string& entity) const;

  // Frames received by payload type, per entity ("" sums all entities).
  std::uint64_t count(const std::string& entity, std::uint16_t payloadType) const;
  std::uint64_t testerPresentCount(const std::string& entity) const;
  std::uint64_t aliveCheckResponses(const std::string& entity) const;
  std::uint64_t refusedBeforeRouting(const std::string& entity) const;
  std::uint64_t connectionsAccepted(const std::string& entity) const;
  std::uint16_t tcpPort(const std::string& entity) const;  // bound port (useful with port 0)
  std::uint16_t udpPort(const std::string& entity) const;

  struct Entity;
  struct Connection;

 private:
  Entity* find(const std::string& name) const;
  bool takeFault(const std::string& entity, std::uint16_t type, Fault* out);
  bool takeNack(Entity& e, std::uint16_t ecu, std::uint8_t* code);
  bool takeBusy(Entity& e, std::uint16_t ecu, std::uint8_t* code);
  void log(const std::string& line);

  void acceptLoop(Entity& e);
  void udpLoop(Entity& e, int fd);
  void connectionLoop(Entity& e, std::shared_ptr<Connection> c);
  void handleTcpFrame(Entity& e, Connection& c, const doip::Header& h, const Bytes& payload, std::vector<Bytes>& out,
                      bool& closeNow);
  void handleMakerFrame(Entity& e, Connection& c, const doip::Header& h, const Bytes& payload, std::vector<Bytes>& out);
  void handleDiagnostic(Entity& e, Connection& c, const doip::DiagnosticMessage& d, std::vector<Bytes>& out,
                        bool& closeNow);
  void handleUdpFrame(Entity& e, int fd, const doip::Header& h, const Bytes& payload, const void* from,
                      unsigned fromLen);
  void controlLoop(int listenFd);
  template <typename F>
  void spawn(F&& f);

  mutable std::mutex m_mutex;
  std::vector<std::unique_ptr<Entity>> m_entities;
  std::vector<Fault> m_faults;
  LogSink m_sink;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_logFrames{true};
  std::mutex m_threadsMutex;
  std::vector<std::thread> m_threads;
  platform::UniqueFd m_controlFd;
  std::string m_controlPath;
};

}  // namespace kr7::doipsim
