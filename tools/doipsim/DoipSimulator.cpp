/*
 * Simulates one or more DoIP entities over TCP and UDP, with scripted ECUs and injectable faults.
 * Entities are configured through addEntity and addEcu or through scenario lines passed to
 * command; start then binds each entity's sockets and spawns an accept loop and UDP loops. Each
 * accepted connection runs connectionLoop on its own thread, which frames the stream and passes
 * each frame to handleTcpFrame, handleDiagnostic and handleMakerFrame; they collect answers in an
 * out vector that writeAnswers sends. m_mutex guards the entity list, faults and sink, each Entity
 * mutex its counters, connections, ECU list and mirror target, and each Connection writeMutex its
 * writes; stop clears m_running, shuts sockets down and joins the threads.
 */
#include "tools/doipsim/DoipSimulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/UniqueFd.h"

namespace kr7::doipsim {

namespace PT = doip::PayloadType;
using doip::ByteView;

// Returned verbatim by the help verb of command as a summary of the scenario verbs and their keys.
const char* const kScenarioHelp =
    "entity name=N address=A [tcp=P] [udp=P] [version=V] [vin=S] [la=X] [eid=XX:..] [gid=XX:..]\n"
    "       [further=X] [sync=X|none] [delay=MS] [announce=N] [announce-interval=MS] [announce-to=A]\n"
    "       [announce-port=P] [listen=A,A] [node-type=X] [max-sockets=X] [max-data=X|none] [power=X]\n"
    "       [functional=X] [routing=X|none]\n"
    "ecu entity=N la=X [did.XXXX=ascii:TEXT|hex:BYTES] [reply.HEX=HEX] [p2=MS] [p2star=X10MS]\n"
    "    [pending=N] [pending-interval=MS] [delay=MS] [functional=0|1] [nack=X [nack-count=N|-1]]\n"
    "    [busy=N [busy-code=X]]\n"
    "routing entity=N source=X code=X|none\n"
    "fault [entity=N] kind=nack|close|reset|oversize|badversion|unknowntype|split|coalesce|noack|silent|flood\n"
    "      [on=TYPE] [code=X] [count=N|-1] [close=1] [pieces=N] [frames=N] [what=mix|alive|ack|diag] [data=HEX]\n"
    "mirror entity=N data=HEX [spoof=1] (mirror data to the tester; mirror-ack=X|none on entity)\n"
    "clearfaults | start | stop | announce entity=N [count=N] | alivecheck entity=N\n"
    "count [entity=N] type=X | testerpresent [entity=N] | alivecheckresponses [entity=N] | ports [entity=N]\n";

namespace {

// Every loop polls with this timeout, so it notices m_running turning false within about 100 ms.
constexpr int kPollMs = 100;

// Milliseconds on the monotonic clock, used only for intervals.
std::uint64_t nowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void sleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Writes all n bytes, retrying partial sends and EINTR; MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE. Any other error, including the 2 s send timeout set on accepted
// sockets, returns false with part of the data possibly already sent.
bool sendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Parses the whole string with base 0, so 0x1F, 037 and 31 all give 31; empty text, trailing
// characters or overflow give nullopt.
std::optional<unsigned long> parseNumber(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

// Drops spaces, colons and dashes, then reads hex digit pairs, e.g. "22:F1-90" gives {0x22, 0xF1,
// 0x90}; an odd digit count or a non-hex pair gives nullopt, and an empty string gives an empty
// vector.
std::optional<Bytes> parseHex(const std::string& s) {
  Bytes out;
  std::string digits;
  for (const char ch : s) {
    if (ch == ' ' || ch == ':' || ch == '-') continue;
    digits.push_back(ch);
  }
  if (digits.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const auto v = parseNumber("0x" + digits.substr(i, 2));
    if (!v) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*v));
  }
  return out;
}

// ascii: takes the rest as raw bytes, e.g. ascii:AB gives {0x41, 0x42}; hex: or no prefix reads
// hex digits.
std::optional<Bytes> parseData(const std::string& s) {
  if (s.rfind("ascii:", 0) == 0) return Bytes(s.begin() + 6, s.end());
  if (s.rfind("hex:", 0) == 0) return parseHex(s.substr(4));
  return parseHex(s);
}

// Formats a payload type as 0x followed by four hex digits for the log.
std::string typeText(std::uint16_t t) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", t);
  return buf;
}

// Fills an IPv4 sockaddr; returns false when the text is not a dotted IPv4 address, with family
// and port already set.
bool makeSockaddr(const std::string& address, std::uint16_t port, sockaddr_in* sa) {
  std::memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  return inet_pton(AF_INET, address.c_str(), &sa->sin_addr) == 1;
}

}  // namespace

// State of one accepted TCP connection, shared by its thread and the entity's list so stop and
// sendAliveCheck can reach it. fd becomes -1 once the thread closes it; activated and source
// record the tester that passed routing activation; reset asks for an RST on close; done tells
// acceptLoop the thread can be joined.
struct DoipSimulator::Connection {
  std::atomic<int> fd{-1};
  std::mutex writeMutex;
  bool activated = false;
  bool reset = false;
  std::uint16_t source = 0;
  std::thread thread;
  std::atomic<bool> done{false};
  std::string peer;
  in_addr peerAddress{};
};

// One simulated entity: configuration, sockets, counters, live connections and mirror state. The
// Owner members hold the descriptors while listenFd and udpFd are plain copies read by the loops;
// the bound ports are read back after binding, so they give the kernel-chosen port when the
// configured one is 0.
struct DoipSimulator::Entity {
  EntityConfig cfg;
  platform::UniqueFd listenFdOwner;
  platform::UniqueFd udpFdOwner;
  int listenFd = -1;
  int udpFd = -1;
  std::vector<platform::UniqueFd> udpListenFds;
  std::uint16_t boundTcpPort = 0;
  std::uint16_t boundUdpPort = 0;
  mutable std::mutex mutex;  // counters and connections
  // Frames received per payload type, over both TCP and UDP.
  std::map<std::uint16_t, std::uint64_t> counts;
  std::uint64_t testerPresent = 0;
  std::uint64_t aliveResponses = 0;
  std::uint64_t refused = 0;
  std::uint64_t accepted = 0;
  std::vector<std::shared_ptr<Connection>> connections;
  std::optional<sockaddr_in> mirrorTarget;  // where mirror data go while mirror mode is on
  std::uint8_t mirrorSequence = 0;

  // Counts one received frame of this payload type under the entity lock.
  void bump(std::uint16_t type) {
    std::lock_guard lock(mutex);
    ++counts[type];
  }
};

DoipSimulator::DoipSimulator() = default;

// Starts a thread and keeps it in m_threads so stop joins it; m_threadsMutex lets any thread call
// this.
template <typename F>
void DoipSimulator::spawn(F&& f) {
  std::lock_guard lock(m_threadsMutex);
  m_threads.emplace_back(std::forward<F>(f));
}

// Stopping first ensures no spawned or connection thread outlives the entities it references.
DoipSimulator::~DoipSimulator() { stop(); }

void DoipSimulator::setLogSink(LogSink sink) {
  std::lock_guard lock(m_mutex);
  m_sink = std::move(sink);
}

// The sink is copied under the lock and called outside it, so a slow sink does not hold m_mutex.
void DoipSimulator::log(const std::string& line) {
  LogSink sink;
  {
    std::lock_guard lock(m_mutex);
    sink = m_sink;
  }
  if (sink) sink(line);
}

// Entities are held by unique_ptr so the Entity pointers given to threads stay valid as the vector
// grows.
void DoipSimulator::addEntity(const EntityConfig& e) {
  std::lock_guard lock(m_mutex);
  auto ent = std::make_unique<Entity>();
  ent->cfg = e;
  m_entities.push_back(std::move(ent));
}

// Replaces the ECU with the same address or appends a new one, under both the simulator and entity
// locks so connection threads see the old list or the new one; an unknown entity name changes
// nothing.
void DoipSimulator::addEcu(const std::string& entity, const EcuConfig& ecu) {
  std::lock_guard lock(m_mutex);
  for (auto& e : m_entities) {
    if (e->cfg.name != entity) continue;
    std::lock_guard el(e->mutex);
    for (EcuConfig& x : e->cfg.ecus) {
      if (x.address == ecu.address) {
        x = ecu;
        return;
      }
    }
    e->cfg.ecus.push_back(ecu);
  }
}

// Faults queue in order and takeFault uses the first match, so an earlier fault shadows a later
// one for the same entity and type.
void DoipSimulator::addFault(const Fault& f) {
  std::lock_guard lock(m_mutex);
  m_faults.push_back(f);
}

void DoipSimulator::clearFaults() {
  std::lock_guard lock(m_mutex);
  m_faults.clear();
}

// Returns the first entity with that name, or nullptr.
DoipSimulator::Entity* DoipSimulator::find(const std::string& name) const {
  std::lock_guard lock(m_mutex);
  for (const auto& e : m_entities)
    if (e->cfg.name == name) return e.get();
  return nullptr;
}

// Picks the first fault whose entity is empty or equal and whose type matches or is any, copies it
// out and uses it once: a positive count runs down and the fault is removed at zero, e.g. count=3
// fires on three frames; count -1 is never removed.
bool DoipSimulator::takeFault(const std::string& entity, std::uint16_t type, Fault* out) {
  std::lock_guard lock(m_mutex);
  for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
    if (!it->entity.empty() && it->entity != entity) continue;
    if (!it->anyType && it->onType != type) continue;
    *out = *it;
    if (it->count > 0 && --it->count == 0) m_faults.erase(it);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Start and stop

bool DoipSimulator::start(std::string* error) {
  if (m_running.load()) return true;
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    stop();
    return false;
  };
  std::vector<Entity*> ents;
  {
    std::lock_guard lock(m_mutex);
    for (auto& e : m_entities) ents.push_back(e.get());
  }
  if (ents.empty()) return fail("no entity configured");
  // m_running is set before the threads start so their loops do not exit on the first check.
  m_running = true;
  for (Entity* e : ents) {
    sockaddr_in sa{};
    if (!makeSockaddr(e->cfg.address, e->cfg.tcpPort, &sa)) return fail("bad address " + e->cfg.address);
    const int one = 1;
    e->listenFdOwner.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    e->listenFd = e->listenFdOwner.get();
    setsockopt(e->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A configured port of 0 lets the kernel choose, and getsockname reads the chosen port back.
    if (::bind(e->listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(e->listenFd, 16) != 0)
      return fail("tcp bind " + e->cfg.address + ": " + std::strerror(errno));
    socklen_t len = sizeof sa;
    getsockname(e->listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
    e->boundTcpPort = ntohs(sa.sin_port);

    // The result is unchecked because the same address text already parsed for the TCP socket.
    makeSockaddr(e->cfg.address, e->cfg.udpPort, &sa);
    e->udpFdOwner.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    e->udpFd = e->udpFdOwner.get();
    setsockopt(e->udpFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // SO_BROADCAST lets this socket send announcements and replies to a broadcast address.
    setsockopt(e->udpFd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (::bind(e->udpFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return fail("udp bind " + e->cfg.address + ": " + std::strerror(errno));
    len = sizeof sa;
    getsockname(e->udpFd, reinterpret_cast<sockaddr*>(&sa), &len);
    e->boundUdpPort = ntohs(sa.sin_port);
    // Each extra listen address gets its own UDP socket on the main socket's port, served by its
    // own udpLoop.
    for (const std::string& l : e->cfg.udpListen) {
      sockaddr_in la{};
      if (!makeSockaddr(l, e->boundUdpPort, &la)) return fail("bad listen address " + l);
      platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&la), sizeof la) != 0)
        return fail("udp listen bind " + l + ": " + std::strerror(errno));
      e->udpListenFds.push_back(std::move(fd));
    }
    log(e->cfg.name + ": listening on " + e->cfg.address + " tcp " + std::to_string(e->boundTcpPort) + " udp " +
        std::to_string(e->boundUdpPort));
    spawn([this, e] { acceptLoop(*e); });
    spawn([this, e] { udpLoop(*e, e->udpFd); });
    // The descriptor is captured by value while udpListenFds keeps ownership until stop.
    for (const auto& owned : e->udpListenFds) spawn([this, e, fd = owned.get()] { udpLoop(*e, fd); });
    // Announcements start only when both a count and a target are configured.
    if (e->cfg.announceCount > 0 && !e->cfg.announceTo.empty()) announce(e->cfg.name, e->cfg.announceCount);
  }
  return true;
}

// Called by the destructor, by start on failure, and by the program; it clears m_running, shuts
// down connections and the control socket so blocked polls return, joins spawned threads until
// none remain, then joins connection threads and closes the entity sockets.
void DoipSimulator::stop() {
  m_running = false;
  std::vector<Entity*> ents;
  {
    std::lock_guard lock(m_mutex);
    for (auto& e : m_entities) ents.push_back(e.get());
  }
  for (Entity* e : ents) {
    std::lock_guard lock(e->mutex);
    for (auto& c : e->connections) {
      std::lock_guard wl(c->writeMutex);
      // shutdown wakes the connection thread while leaving the descriptor to that thread, which
      // closes it itself.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  if (m_controlFd.valid()) ::shutdown(m_controlFd.get(), SHUT_RDWR);
  // A thread being joined can still call spawn, e.g. the control thread running an announce line,
  // so the swap repeats until no threads are left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(m_threadsMutex);
      threads.swap(m_threads);
    }
    if (threads.empty()) break;
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  // Connection threads are joined only after acceptLoop has ended, so nothing adds to connections
  // meanwhile.
  for (Entity* e : ents) {
    std::vector<std::shared_ptr<Connection>> conns;
    {
      std::lock_guard lock(e->mutex);
      conns.swap(e->connections);
    }
    for (auto& c : conns)
      if (c->thread.joinable()) c->thread.join();
    e->listenFdOwner.reset();
    e->udpFdOwner.reset();
    e->listenFd = e->udpFd = -1;
    e->udpListenFds.clear();
  }
  // The socket file is removed from the file system once the control socket is closed.
  if (m_controlFd.valid()) {
    m_controlFd.reset();
    ::unlink(m_controlPath.c_str());
  }
}

// ---------------------------------------------------------------------------
// TCP

void DoipSimulator::acceptLoop(Entity& e) {
  while (m_running.load()) {
    pollfd p{e.listenFd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(e.listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    // A failed accept is retried after 10 ms instead of spinning.
    if (fd < 0) {
      sleepMs(10);
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof buf);
    c->peer = std::string(buf) + ":" + std::to_string(ntohs(peer.sin_port));
    c->peerAddress = peer.sin_addr;
    log(e.cfg.name + ": tcp connection from " + c->peer);
    // The entity lock covers the counter, reaping and registration, so stop and sendAliveCheck see
    // a consistent list.
    std::lock_guard lock(e.mutex);
    ++e.accepted;
    // Reap connections that have ended.
    for (auto it = e.connections.begin(); it != e.connections.end();) {
      if ((*it)->done.load()) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = e.connections.erase(it);
      } else {
        ++it;
      }
    }
    e.connections.push_back(c);
    // The thread starts after c is in the list and holds its own shared_ptr, so the Connection
    // outlives its removal from the list.
    c->thread = std::thread([this, &e, c] { connectionLoop(e, c); });
  }
}

// Feeds received bytes into a StreamFramer and handles complete frames in order; a header the
// framer rejects gets a generic NACK and closes the connection, as does a handler that sets
// closeNow. On exit the fd is closed under writeMutex, with an RST when reset was requested, and
// done is set.
void DoipSimulator::connectionLoop(Entity& e, std::shared_ptr<Connection> c) {
  doip::StreamFramer framer;
  std::uint8_t buf[4096];
  while (m_running.load()) {
    pollfd p{c->fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, kPollMs);
    if (pr == 0) continue;
    if (pr < 0 && errno == EINTR) continue;
    // A poll error is treated like a failed recv.
    const ssize_t n = pr < 0 ? -1 : ::recv(c->fd, buf, sizeof buf, 0);
    if (n <= 0) {
      log(e.cfg.name + ": tcp connection " + c->peer + (n == 0 ? " closed by peer" : " failed"));
      break;
    }
    framer.append(ByteView(buf, static_cast<std::size_t>(n)));
    bool closeNow = false;
    for (;;) {
      doip::StreamFramer::Frame f;
      const auto st = framer.next(&f);
      // NeedMore leaves the partial frame buffered until the next recv.
      if (st == doip::StreamFramer::Status::NeedMore) break;
      if (st != doip::StreamFramer::Status::Frame) {
        // Bad pattern or a length above what we accept: NACK and close.
        const auto& chk = framer.lastCheck();
        // TooLarge maps to the too-large NACK code; every other rejection maps to incorrect
        // pattern.
        const std::uint8_t code = st == doip::StreamFramer::Status::TooLarge ? doip::NackCode::MessageTooLarge
                                                                             : doip::NackCode::IncorrectPattern;
        log(e.cfg.name + ": rx tcp bad header (" + doip::frameResultName(chk.result) + "), nack " +
            std::to_string(code) + " and close");
        const Bytes nack = doip::encodeGenericNack(e.cfg.version, {code});
        std::lock_guard wl(c->writeMutex);
        sendAll(c->fd, nack.data(), nack.size());
        closeNow = true;
        break;
      }
      // out is fresh for each frame, so answers of different frames never mix.
      std::vector<Bytes> out;
      handleTcpFrame(e, *c, f.header, f.payload, out, closeNow);
      if (closeNow) break;
    }
    if (closeNow) break;
  }
  std::lock_guard wl(c->writeMutex);
  if (c->reset) {
    // Linger with time 0 makes close send a reset instead of a FIN.
    linger lg{1, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  // exchange(-1) hands the fd to a temporary UniqueFd that closes it, so later writers see -1
  // rather than a reused descriptor number.
  platform::UniqueFd(c->fd.exchange(-1)).reset();
  // done is set last, so acceptLoop only joins a thread whose fd is already closed.
  c->done = true;
}

namespace {

// The unsolicited frames of a flood fault: what a busy or noisy entity sends
// besides the answer (alive check responses, acknowledgements of another
// tester's messages, messages of the ECU that nobody asked for).
Bytes floodFrames(std::uint8_t v, const Fault& f, std::uint16_t ecu, std::uint16_t tester) {
  constexpr std::uint16_t kOtherTester = 0x0EFF;
  Bytes all;
  for (int i = 0; i < f.frames; ++i) {
    // what fixes one frame kind for all frames; mix cycles alive, ack, diag by index, e.g.
    // frames=5 gives alive, ack, diag, alive, ack.
    const int pick = f.what == "alive" ? 0 : f.what == "ack" ? 1 : f.what == "diag" ? 2 : i % 3;
    Bytes b;
    if (pick == 0) {
      b = doip::encodeAliveCheckResponse(v, {ecu});
    } else if (pick == 1) {
      b = doip::encodeDiagnosticAck(v, PT::DiagnosticAck, {ecu, kOtherTester, 0, {0x3E, 0x80}});
    } else {
      // The mix addresses another tester; what=diag addresses this one.
      b = doip::encodeDiagnosticMessage(v, {ecu, f.what == "diag" ? tester : kOtherTester, f.data});
    }
    // All frames go into one buffer so the caller sends them with a single sendAll.
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

// Writes the answers of one frame, applying a split or coalesce fault.
void writeAnswers(int fd, std::mutex& m, std::vector<Bytes>& out, const Fault* f) {
  std::lock_guard lock(m);
  // Coalesce sends all answers of the frame in one write, so the tester may receive them in one
  // segment.
  if (f && f->kind == FaultKind::Coalesce) {
    Bytes all;
    for (const Bytes& b : out) all.insert(all.end(), b.begin(), b.end());
    sendAll(fd, all.data(), all.size());
    return;
  }
  for (const Bytes& b : out) {
    if (f && f->kind == FaultKind::Split) {
      // Split cuts each answer into at least two pieces of the rounded-up size, e.g. 13 bytes with
      // pieces=3 gives step 5 and writes of 5, 5 and 3 bytes, 5 ms apart.
      const std::size_t pieces = static_cast<std::size_t>(std::max(2, f->pieces));
      const std::size_t step = std::max<std::size_t>(1, (b.size() + pieces - 1) / pieces);
      for (std::size_t at = 0; at < b.size(); at += step) {
        sendAll(fd, b.data() + at, std::min(step, b.size() - at));
        sleepMs(5);
      }
    } else {
      sendAll(fd, b.data(), b.size());
    }
  }
}

}  // namespace

// Handles one framed TCP message: counts it, applies the first matching fault, checks the payload
// length for its type, dispatches by payload type and sends what was collected in out. The nack,
// close, reset, oversize, badversion and silent faults return early instead of normal handling;
// flood and unknowntype send or queue extra frames and the frame is then handled as usual.
void DoipSimulator::handleTcpFrame(Entity& e, Connection& c, const doip::Header& h, const Bytes& payload,
                                   std::vector<Bytes>& out, bool& closeNow) {
  e.bump(h.payloadType);
  // Frame logging happens only while m_logFrames is set; relaxed ordering is enough for a log
  // switch.
  if (m_logFrames.load(std::memory_order_relaxed))
    log(e.cfg.name + ": rx tcp " + typeText(h.payloadType) + " v" + std::to_string(h.version) + " len " +
        std::to_string(h.payloadLength) + " [" + doip::hexDump(payload) + "]");
  const std::uint8_t v = e.cfg.version;
  Fault fault;
  const bool hasFault = takeFault(e.cfg.name, h.payloadType, &fault);
  if (hasFault) {
    switch (fault.kind) {
      case FaultKind::GenericNack: {
        const Bytes nack = doip::encodeGenericNack(v, {fault.code});
        std::lock_guard wl(c.writeMutex);
        sendAll(c.fd, nack.data(), nack.size());
        closeNow = fault.closeAfter;
        return;
      }
      case FaultKind::Close:
        log(e.cfg.name + ": fault: closing connection");
        closeNow = true;
        return;
      case FaultKind::Reset: {
        log(e.cfg.name + ": fault: resetting connection");
        c.reset = true;
        closeNow = true;
        return;
      }
      case FaultKind::Oversize: {
        // Oversize sends a diagnostic message header with length 0xFFFFFFF0 followed by only four
        // payload bytes.
        Bytes b = doip::encodeHeader(v, PT::DiagnosticMessage, 0xFFFFFFF0u);
        b.insert(b.end(), {0x10, 0x00, 0x0E, 0x00});
        std::lock_guard wl(c.writeMutex);
        sendAll(c.fd, b.data(), b.size());
        return;
      }
      case FaultKind::BadVersion: {
        Bytes b = doip::encodeAliveCheckRequest(v);
        // XOR on the second header byte breaks the match between version and inverse version.
        b[1] = static_cast<std::uint8_t>(b[1] ^ 0x55);
        std::lock_guard wl(c.writeMutex);
        sendAll(c.fd, b.data(), b.size());
        return;
      }
      case FaultKind::Silent:
        return;
      case FaultKind::Flood: {
        // Flood addresses default to the entity and the activated tester and are taken from the
        // incoming diagnostic message when it decodes.
        std::uint16_t ecu = e.cfg.logicalAddress;
        std::uint16_t tester = c.source;
        if (h.payloadType == PT::DiagnosticMessage) {
          if (const auto d = doip::decodeDiagnosticMessage(payload)) {
            ecu = d->targetAddress;
            tester = d->sourceAddress;
          }
        }
        const Bytes flood = floodFrames(v, fault, ecu, tester);
        log(e.cfg.name + ": fault: flooding " + std::to_string(fault.frames) + " frames (" + fault.what + ")");
        std::lock_guard wl(c.writeMutex);
        sendAll(c.fd, flood.data(), flood.size());
        // break rather than return: the frame still gets its normal answers after the flood.
        break;
      }
      case FaultKind::UnknownType: {
        // A frame of payload type 0x1234 with three payload bytes is queued ahead of the normal
        // answers.
        Bytes b = doip::encodeHeader(v, 0x1234, 3);
        b.insert(b.end(), {1, 2, 3});
        out.push_back(std::move(b));
        break;
      }
      default:
        break;
    }
  }
  // The length check comes after fault handling, so a fault still fires on a frame of bad length.
  if (!doip::payloadLengthAllowed(h.version, h.payloadType, h.payloadLength)) {
    out.push_back(doip::encodeGenericNack(v, {doip::NackCode::InvalidPayloadLength}));
    // Anything already queued, such as an unknowntype frame, goes out before the NACK.
    writeAnswers(c.fd, c.writeMutex, out, nullptr);
    closeNow = true;  // the standard closes the socket after NACK code 4
    return;
  }
  switch (h.payloadType) {
    case PT::RoutingActivationRequest: {
      const auto req = doip::decodeRoutingActivationRequest(h.version, payload);
      if (!req) break;
      // A per-source code from a routing line overrides the entity default; a negative code means
      // no response at all.
      int code = e.cfg.defaultRoutingCode;
      {
        std::lock_guard lock(e.mutex);
        if (auto it = e.cfg.routingCodes.find(req->sourceAddress); it != e.cfg.routingCodes.end()) code = it->second;
      }
      if (code < 0) {
        log(e.cfg.name + ": routing activation not answered");
        break;
      }
      doip::RoutingActivationResponse r;
      r.testerAddress = req->sourceAddress;
      r.entityAddress = e.cfg.logicalAddress;
      r.code = static_cast<std::uint8_t>(code);
      r.oem = 0u;
      // Only an activated response binds the connection to this tester address; other codes leave
      // any earlier activation in place.
      if (r.code == doip::RoutingCode::Activated) {
        c.activated = true;
        c.source = req->sourceAddress;
      }
      out.push_back(doip::encodeRoutingActivationResponse(v, r));
      break;
    }
    case PT::AliveCheckResponse: {
      std::lock_guard lock(e.mutex);
      ++e.aliveResponses;
      break;
    }
    case PT::DiagnosticMessage: {
      const auto d = doip::decodeDiagnosticMessage(payload);
      if (!d) break;
      // noack drops the message with no acknowledgement and no answer; returning here also skips
      // writeAnswers, so nothing is sent for this frame.
      if (hasFault && fault.kind == FaultKind::NoAck) return;
      handleDiagnostic(e, c, *d, out, closeNow);
      break;
    }
    case PT::MirrorModeEnable:
    case PT::MirrorModeDisable:
    case PT::ProxyComParamsRequest:
    case PT::TransmitComParamsRequest:
      handleMakerFrame(e, c, h, payload, out);
      break;
    // These types are accepted but get no answer over TCP.
    case PT::EntityStatusRequest:
    case PT::PowerModeRequest:
    case PT::AliveCheckRequest:
      break;
    default:
      // Known types without a handler here are ignored; only unknown types get a NACK.
      if (!doip::isKnownPayloadType(h.payloadType))
        out.push_back(doip::encodeGenericNack(v, {doip::NackCode::UnknownPayloadType}));
      break;
  }
  // The fault is passed on so split and coalesce shape the writes; other kinds leave writeAnswers
  // unchanged.
  writeAnswers(c.fd, c.writeMutex, out, hasFault ? &fault : nullptr);
}

// Answers mirror mode and com parameter requests under the entity lock, which also guards the
// mirrorTarget read by sendMirrorData.
void DoipSimulator::handleMakerFrame(Entity& e, Connection& c, const doip::Header& h, const Bytes& payload,
                                     std::vector<Bytes>& out) {
  const std::uint8_t v = e.cfg.version;
  std::lock_guard lock(e.mutex);
  switch (h.payloadType) {
    case PT::MirrorModeEnable: {
      // IP version, 16 address bytes (IPv4 in the last four), port (0: 13401).
      sockaddr_in to{};
      to.sin_family = AF_INET;
      // The address is taken from the payload only for IP version 4 with at least 19 bytes; the
      // IPv4 bytes sit at offsets 13 to 16 and the port at 17 and 18.
      if (payload.size() >= 19 && payload[0] == 4) std::memcpy(&to.sin_addr, payload.data() + 13, 4);
      // An all-zero or missing address falls back to the tester's own address.
      if (to.sin_addr.s_addr == 0) to.sin_addr = c.peerAddress;
      const std::uint16_t port =
          payload.size() >= 19 ? static_cast<std::uint16_t>((payload[17] << 8) | payload[18]) : 0;
      // Port 0 or a short payload selects the test equipment UDP port.
      to.sin_port = htons(port == 0 ? doip::kUdpTestEquipmentPort : port);
      e.mirrorTarget = to;
      log(e.cfg.name + ": mirror mode on, to port " + std::to_string(ntohs(to.sin_port)));
      // mirror-ack none stores -1 and suppresses the acknowledgement.
      if (e.cfg.mirrorAck >= 0)
        out.push_back(doip::encodeMirrorModeAck(v, {static_cast<std::uint8_t>(e.cfg.mirrorAck)}));
      break;
    }
    case PT::MirrorModeDisable:
      e.mirrorTarget.reset();
      log(e.cfg.name + ": mirror mode off");
      if (e.cfg.mirrorAck >= 0)
        out.push_back(doip::encodeMirrorModeAck(v, {static_cast<std::uint8_t>(e.cfg.mirrorAck)}));
      break;
    case PT::ProxyComParamsRequest: {
      const auto req = doip::decodeProxyComParamsRequest(payload);
      if (!req) break;
      doip::ProxyComParamsResponse r;
      r.sourceAddress = e.cfg.logicalAddress;
      r.targetAddress = req->sourceAddress;
      r.status = e.cfg.proxyStatus;
      r.ipVersion = e.cfg.proxyIpVersion;
      // The entity's IPv4 address goes into the last four of 16 bytes, the layout the mirror
      // request uses.
      std::array<std::uint8_t, 16> addr{};
      in_addr a{};
      inet_pton(AF_INET, e.cfg.address.c_str(), &a);
      std::memcpy(addr.data() + 12, &a, 4);
      r.ipAddress = addr;
      // The two values are fixed and the block holds the bytes 0 to 31 in order.
      r.value1 = 13400;
      r.value2 = 3496;
      std::array<std::uint8_t, 32> block{};
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
      r.block = block;
      r.serviceRegistryUri = e.cfg.proxyUri;
      out.push_back(doip::encodeProxyComParamsResponse(v, r));
      break;
    }
    case PT::TransmitComParamsRequest: {
      const auto req = doip::decodeTransmitComParamsRequest(payload);
      if (!req) break;
      doip::TransmitComParamsAck ack;
      // The acknowledgement swaps the request's source and target.
      ack.sourceAddress = req->targetAddress;
      ack.targetAddress = req->sourceAddress;
      std::uint16_t code = 0;
      // The code is the comparam-ack of the last ECU with the request's target address, or 0 when
      // none matches.
      for (const EcuConfig& x : e.cfg.ecus)
        if (x.address == req->targetAddress) code = x.comParamAck;
      // values are read as pairs and each pair's first value is echoed with the code; an odd last
      // value is dropped, e.g. {1, 2, 3} with code 5 gives entries {1, 5}.
      for (std::size_t i = 0; i + 1 < req->values.size(); i += 2) {
        ack.entries.push_back(req->values[i]);
        ack.entries.push_back(code);
      }
      out.push_back(doip::encodeTransmitComParamsAck(v, ack));
      break;
    }
    default:
      break;
  }
}

// Sends payload as mirror data to the target set by mirror mode enable; false for an unknown
// entity, while mirror mode is off, or when the datagram is not sent whole. With spoofed it sends
// from a new socket on the entity address with a kernel-chosen port instead of the entity's UDP
// socket.
bool DoipSimulator::sendMirrorData(const std::string& entity, const Bytes& payload, bool spoofed) {
  Entity* e = find(entity);
  if (!e) return false;
  std::optional<sockaddr_in> to;
  {
    std::lock_guard lock(e->mutex);
    to = e->mirrorTarget;
  }
  if (!to) return false;
  const Bytes frame = doip::encodeMirrorModeData(e->cfg.version, payload);
  int fd = e->udpFd;
  platform::UniqueFd other;
  if (spoofed) {
    other.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in self{};
    if (!other || !makeSockaddr(e->cfg.address, 0, &self) ||
        ::bind(other.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
      return false;
    fd = other.get();
  }
  const ssize_t n = ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
  log(e->cfg.name + ": tx udp mirror data " + (spoofed ? "(spoofed) " : "") + "[" + doip::hexDump(payload) + "]");
  return n == static_cast<ssize_t>(frame.size());
}

// True while a mirror target is set for the entity.
bool DoipSimulator::mirrorEnabled(const std::string& entity) const {
  const Entity* e = find(entity);
  if (!e) return false;
  std::lock_guard lock(e->mutex);
  return e->mirrorTarget.has_value();
}

// Acknowledges or refuses one diagnostic message and queues the ECU answers in out, in this order:
// source check, target resolution, configured NACK, positive ack, then one answer per target ECU.
// ECUs with pending or delay settings flush out and write directly with sleeps, blocking this
// connection's thread meanwhile.
void DoipSimulator::handleDiagnostic(Entity& e, Connection& c, const doip::DiagnosticMessage& d,
                                     std::vector<Bytes>& out, bool&) {
  const std::uint8_t v = e.cfg.version;
  doip::DiagnosticAck ack;
  ack.sourceAddress = d.targetAddress;
  ack.targetAddress = d.sourceAddress;
  // The ack echoes at most the first eight bytes of the request.
  ack.previousData.assign(d.userData.begin(), d.userData.begin() + std::min<std::size_t>(d.userData.size(), 8));
  // The tester must have passed routing activation on this connection and use the same source
  // address; otherwise the message is refused and counted.
  if (!c.activated || d.sourceAddress != c.source) {
    ack.code = doip::DiagNackCode::InvalidSourceAddress;
    {
      std::lock_guard lock(e.mutex);
      ++e.refused;
    }
    log(e.cfg.name + ": diagnostic message before routing activation refused");
    out.push_back(doip::encodeDiagnosticAck(v, PT::DiagnosticNack, ack));
    return;
  }
  // A message to the functional address goes to every ECU with answerFunctional set.
  const bool functional = d.targetAddress == e.cfg.functionalAddress;
  // The ECUs may be changed by a scenario line meanwhile: work on a copy.
  std::vector<EcuConfig> ecus;
  {
    std::lock_guard lock(e.mutex);
    ecus = e.cfg.ecus;
  }
  std::vector<const EcuConfig*> targets;
  const EcuConfig* physical = nullptr;
  for (const EcuConfig& x : ecus)
    if (x.address == d.targetAddress) physical = &x;
  if (functional) {
    for (const EcuConfig& x : ecus)
      if (x.answerFunctional) targets.push_back(&x);
  } else if (const EcuConfig* x = physical) {
    targets.push_back(x);
  } else if (d.targetAddress == e.cfg.logicalAddress) {
    // The gateway itself answers as an ECU without data.
  } else {
    ack.code = doip::DiagNackCode::UnknownTargetAddress;
    out.push_back(doip::encodeDiagnosticAck(v, PT::DiagnosticNack, ack));
    return;
  }
  // A configured NACK applies only to physical requests and is taken for the single target.
  if (!functional && !targets.empty() && takeNack(e, targets[0]->address, &ack.code)) {
    out.push_back(doip::encodeDiagnosticAck(v, PT::DiagnosticNack, ack));
    return;
  }
  ack.code = 0;
  out.push_back(doip::encodeDiagnosticAck(v, PT::DiagnosticAck, ack));
  // An empty request is acknowledged but gets no answer.
  if (d.userData.empty()) return;
  const std::uint8_t sid = d.userData[0];
  if (sid == 0x3E) {
    std::lock_guard lock(e.mutex);
    ++e.testerPresent;
  }
  for (const EcuConfig* x : targets) {
    Bytes answer;
    std::uint8_t busyCode = 0;
    // Per ECU, a pending busy answer wins, then an exact reply match of the whole request, then
    // the built-in services, and otherwise a not-supported answer.
    if (takeBusy(e, x->address, &busyCode)) {
      answer = {0x7F, sid, busyCode};
    } else if (auto it = x->replies.find(d.userData); it != x->replies.end()) {
      answer = it->second;
    } else if (sid == 0x3E) {
      // Bit 0x80 of the sub-function suppresses the positive answer, so this ECU is skipped.
      if (d.userData.size() >= 2 && (d.userData[1] & 0x80)) continue;  // suppress positive response
      answer = {0x7E, static_cast<std::uint8_t>(d.userData.size() >= 2 ? d.userData[1] : 0)};
    } else if (sid == 0x10 && d.userData.size() >= 2) {
      if (d.userData[1] & 0x80) continue;
      // The answer carries p2 in ms and p2star in 10 ms units as two big-endian bytes each, e.g.
      // p2=50 and p2star=500 give 00 32 01 F4.
      answer = {0x50,
                d.userData[1],
                static_cast<std::uint8_t>(x->p2Ms >> 8),
                static_cast<std::uint8_t>(x->p2Ms),
                static_cast<std::uint8_t>(x->p2Star10Ms >> 8),
                static_cast<std::uint8_t>(x->p2Star10Ms)};
    } else if (sid == 0x22 && d.userData.size() >= 3 && d.userData.size() % 2 == 1) {
      answer = {0x62};
      for (std::size_t i = 1; i + 1 < d.userData.size(); i += 2) {
        const std::uint16_t did = static_cast<std::uint16_t>((d.userData[i] << 8) | d.userData[i + 1]);
        auto found = x->dids.find(did);
        if (found == x->dids.end()) {
          answer = {0x7F, 0x22, 0x31};
          break;
        }
        answer.push_back(d.userData[i]);
        answer.push_back(d.userData[i + 1]);
        answer.insert(answer.end(), found->second.begin(), found->second.end());
      }
    } else {
      if (functional) continue;  // functional requests get no "not supported" answers
      answer = {0x7F, sid, 0x11};
    }
    doip::DiagnosticMessage r;
    r.sourceAddress = x->address;
    r.targetAddress = d.sourceAddress;
    // A pending count or delay first writes the ack and earlier answers, then pendingCount
    // messages of 7F sid 78 pendingIntervalMs apart, and waits responseDelayMs before queueing the
    // final answer.
    if (x->pendingCount > 0 || x->responseDelayMs > 0) {
      // Answers that take time go out now, one by one, after the acknowledgement.
      writeAnswers(c.fd, c.writeMutex, out, nullptr);
      out.clear();
      for (int i = 0; i < x->pendingCount; ++i) {
        r.userData = {0x7F, sid, 0x78};
        const Bytes b = doip::encodeDiagnosticMessage(v, r);
        sleepMs(x->pendingIntervalMs);
        std::lock_guard wl(c.writeMutex);
        sendAll(c.fd, b.data(), b.size());
      }
      sleepMs(x->responseDelayMs);
    }
    r.userData = std::move(answer);
    out.push_back(doip::encodeDiagnosticMessage(v, r));
  }
}

// The counted answers are taken from the entity's own ECU list under its
// mutex, so a scenario line or another connection sees each one used once.
bool DoipSimulator::takeNack(Entity& e, std::uint16_t ecu, std::uint8_t* code) {
  std::lock_guard lock(e.mutex);
  for (EcuConfig& x : e.cfg.ecus) {
    if (x.address != ecu || !x.diagNack) continue;
    // A count of 0 means the configured NACKs are used up; a negative count is never decremented,
    // so the NACK repeats on every request.
    if (x.nackCount == 0) return false;
    if (x.nackCount > 0) --x.nackCount;
    *code = *x.diagNack;
    return true;
  }
  return false;
}

// Uses one busy answer of the ECU when its busyCount is above 0 and returns its busy code, e.g.
// busy=2 makes the next two requests to it busy.
bool DoipSimulator::takeBusy(Entity& e, std::uint16_t ecu, std::uint8_t* code) {
  std::lock_guard lock(e.mutex);
  for (EcuConfig& x : e.cfg.ecus) {
    if (x.address != ecu || x.busyCount <= 0) continue;
    --x.busyCount;
    *code = x.busyCode;
    return true;
  }
  return false;
}

// Sends an alive check request on each live connection of the entity and returns how many writes
// succeeded, 0 for an unknown entity. The entity lock is held across the writes, so acceptLoop
// waits for a slow tester meanwhile.
int DoipSimulator::sendAliveCheck(const std::string& entity) {
  Entity* e = find(entity);
  if (!e) return 0;
  const Bytes b = doip::encodeAliveCheckRequest(e->cfg.version);
  int sent = 0;
  std::lock_guard lock(e->mutex);
  for (auto& c : e->connections) {
    if (c->done.load()) continue;
    std::lock_guard wl(c->writeMutex);
    if (sendAll(c->fd, b.data(), b.size())) ++sent;
  }
  return sent;
}

// ---------------------------------------------------------------------------
// UDP

void DoipSimulator::udpLoop(Entity& e, int fd) {
  std::uint8_t buf[doip::kMaxDatagram];
  while (m_running.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      sleepMs(10);
      continue;
    }
    const ByteView dg(buf, static_cast<std::size_t>(n));
    const doip::HeaderCheck chk = doip::checkHeader(dg);
    // Identification requests may carry the default version 0xFF.
    const bool defaultVersion = n >= 2 && buf[0] == doip::kVersionDefault && buf[1] == 0x00;
    if (chk.result != doip::FrameResult::Complete &&
        !(defaultVersion && n >= static_cast<ssize_t>(doip::kHeaderLength))) {
      log(e.cfg.name + ": rx udp bad datagram (" + doip::frameResultName(chk.result) + ")");
      // An incomplete datagram is only logged; every other rejection gets a NACK.
      if (chk.result != doip::FrameResult::Incomplete) {
        const std::uint8_t code = chk.result == doip::FrameResult::TooLarge ? doip::NackCode::MessageTooLarge
                                                                            : doip::NackCode::IncorrectPattern;
        const Bytes nack = doip::encodeGenericNack(e.cfg.version, {code});
        ::sendto(e.udpFd, nack.data(), nack.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      continue;
    }
    doip::Header h = chk.header;
    // For a default-version header the fields come from the raw bytes and the length is whatever
    // follows the header, regardless of the length field.
    if (defaultVersion) {
      h.version = buf[0];
      h.inverseVersion = buf[1];
      h.payloadType = static_cast<std::uint16_t>((buf[2] << 8) | buf[3]);
      h.payloadLength = static_cast<std::uint32_t>(n) - static_cast<std::uint32_t>(doip::kHeaderLength);
    }
    const Bytes payload(buf + doip::kHeaderLength, buf + n);
    handleUdpFrame(e, fd, h, payload, &from, len);
  }
}

// Answers one UDP frame to its sender. Only the nack and silent faults act here, other matching
// kinds are used up without effect; vehicle identification, entity status and power mode get
// answers and other known types are ignored.
void DoipSimulator::handleUdpFrame(Entity& e, int, const doip::Header& h, const Bytes& payload, const void* fromPtr,
                                   unsigned fromLen) {
  e.bump(h.payloadType);
  const auto* from = static_cast<const sockaddr*>(fromPtr);
  char addr[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(from)->sin_addr, addr, sizeof addr);
  log(e.cfg.name + ": rx udp " + typeText(h.payloadType) + " v" + std::to_string(h.version) + " len " +
      std::to_string(h.payloadLength) + " from " + addr + " [" + doip::hexDump(payload) + "]");
  const std::uint8_t v = e.cfg.version;
  auto reply = [&](const Bytes& b) { ::sendto(e.udpFd, b.data(), b.size(), 0, from, static_cast<socklen_t>(fromLen)); };
  Fault fault;
  if (takeFault(e.cfg.name, h.payloadType, &fault)) {
    if (fault.kind == FaultKind::GenericNack) {
      reply(doip::encodeGenericNack(v, {fault.code}));
      return;
    }
    if (fault.kind == FaultKind::Silent) return;
  }
  if (!doip::payloadLengthAllowed(h.version, h.payloadType, h.payloadLength)) {
    reply(doip::encodeGenericNack(v, {doip::NackCode::InvalidPayloadLength}));
    return;
  }
  switch (h.payloadType) {
    case PT::VehicleIdRequest:
    case PT::VehicleIdRequestEid:
    case PT::VehicleIdRequestVin: {
      const auto req = doip::decodeVehicleIdRequest(h.payloadType, payload);
      if (!req) return;
      doip::Vin vin{};
      // The VIN is copied into a zero-filled field of at most 17 bytes, so a shorter VIN is padded
      // with zero bytes.
      std::memcpy(vin.data(), e.cfg.vin.data(), std::min<std::size_t>(17, e.cfg.vin.size()));
      // Requests by EID or VIN that do not match this entity get no reply.
      if (req->kind == doip::VehicleIdRequest::Kind::ByEid && req->eid != e.cfg.eid) return;
      if (req->kind == doip::VehicleIdRequest::Kind::ByVin && req->vin != vin) return;
      doip::VehicleAnnouncement a{vin,       e.cfg.logicalAddress, e.cfg.eid,
                                  e.cfg.gid, e.cfg.furtherAction,  e.cfg.syncStatus};
      const Bytes b = doip::encodeVehicleAnnouncement(v, a);
      // identDelayMs blocks this UDP loop before the reply is sent.
      if (e.cfg.identDelayMs > 0) sleepMs(e.cfg.identDelayMs);
      reply(b);
      break;
    }
    case PT::EntityStatusRequest: {
      std::uint8_t open = 0;
      {
        std::lock_guard lock(e.mutex);
        // Connections whose thread has ended are not counted even before acceptLoop reaps them.
        for (auto& c : e.connections) open = static_cast<std::uint8_t>(open + (c->done.load() ? 0 : 1));
      }
      reply(doip::encodeEntityStatusResponse(v, {e.cfg.nodeType, e.cfg.maxSockets, open, e.cfg.maxDataSize}));
      break;
    }
    case PT::PowerModeRequest:
      reply(doip::encodePowerModeResponse(v, {e.cfg.powerMode}));
      break;
    default:
      if (!doip::isKnownPayloadType(h.payloadType))
        reply(doip::encodeGenericNack(v, {doip::NackCode::UnknownPayloadType}));
      break;
  }
}

// Sends count vehicle announcements to announceTo from a spawned thread, announceIntervalMs apart;
// does nothing for an unknown entity, without a target, or while the UDP socket is not open.
void DoipSimulator::announce(const std::string& entity, unsigned count) {
  Entity* e = find(entity);
  if (!e || e->cfg.announceTo.empty() || e->udpFd < 0) return;
  spawn([this, e, count] {
    sockaddr_in to{};
    if (!makeSockaddr(e->cfg.announceTo, e->cfg.announcePort, &to)) return;
    doip::Vin vin{};
    std::memcpy(vin.data(), e->cfg.vin.data(), std::min<std::size_t>(17, e->cfg.vin.size()));
    const doip::VehicleAnnouncement a{vin,        e->cfg.logicalAddress, e->cfg.eid,
                                      e->cfg.gid, e->cfg.furtherAction,  e->cfg.syncStatus};
    const Bytes b = doip::encodeVehicleAnnouncement(e->cfg.version, a);
    for (unsigned i = 0; i < count && m_running.load(); ++i) {
      if (i > 0) {
        // The interval is waited in 10 ms steps so stop ends it promptly.
        const std::uint64_t until = nowMs() + e->cfg.announceIntervalMs;
        while (m_running.load() && nowMs() < until) sleepMs(10);
      }
      ::sendto(e->udpFd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      log(e->cfg.name + ": tx udp announcement to " + e->cfg.announceTo);
    }
  });
}

// ---------------------------------------------------------------------------
// Counters

namespace {
// Sums f over the entities with that name, or over all entities for an empty name; callers hold
// m_mutex while it walks the list.
template <typename F>
std::uint64_t sumOver(const std::vector<std::unique_ptr<DoipSimulator::Entity>>& ents, const std::string& name, F f) {
  std::uint64_t n = 0;
  for (const auto& e : ents)
    if (name.empty() || e->cfg.name == name) n += f(*e);
  return n;
}
}  // namespace

// Frames of one payload type received by the named entity, or by all entities for an empty name.
std::uint64_t DoipSimulator::count(const std::string& entity, std::uint16_t type) const {
  std::lock_guard lock(m_mutex);
  return sumOver(m_entities, entity, [type](const Entity& e) {
    std::lock_guard el(e.mutex);
    auto it = e.counts.find(type);
    return it == e.counts.end() ? std::uint64_t{0} : it->second;
  });
}

// Requests with service byte 0x3E counted after their positive ack.
std::uint64_t DoipSimulator::testerPresentCount(const std::string& entity) const {
  std::lock_guard lock(m_mutex);
  return sumOver(m_entities, entity, [](const Entity& e) {
    std::lock_guard el(e.mutex);
    return e.testerPresent;
  });
}

// Alive check responses received over TCP.
std::uint64_t DoipSimulator::aliveCheckResponses(const std::string& entity) const {
  std::lock_guard lock(m_mutex);
  return sumOver(m_entities, entity, [](const Entity& e) {
    std::lock_guard el(e.mutex);
    return e.aliveResponses;
  });
}

// Diagnostic messages refused for missing routing activation or a different source address.
std::uint64_t DoipSimulator::refusedBeforeRouting(const std::string& entity) const {
  std::lock_guard lock(m_mutex);
  return sumOver(m_entities, entity, [](const Entity& e) {
    std::lock_guard el(e.mutex);
    return e.refused;
  });
}

// TCP connections accepted so far.
std::uint64_t DoipSimulator::connectionsAccepted(const std::string& entity) const {
  std::lock_guard lock(m_mutex);
  return sumOver(m_entities, entity, [](const Entity& e) {
    std::lock_guard el(e.mutex);
    return e.accepted;
  });
}

// The bound TCP port; 0 for an unknown entity or before start has bound it.
std::uint16_t DoipSimulator::tcpPort(const std::string& entity) const {
  const Entity* e = find(entity);
  return e ? e->boundTcpPort : 0;
}

std::uint16_t DoipSimulator::udpPort(const std::string& entity) const {
  const Entity* e = find(entity);
  return e ? e->boundUdpPort : 0;
}

// ---------------------------------------------------------------------------
// Scenario language

namespace {

// A scenario line split into its first word and its key=value pairs; a repeated key keeps the last
// value.
struct Line {
  std::string verb;
  std::map<std::string, std::string> args;
};

// Splits on whitespace, and a token starting with # ends the line, so comments may follow a
// command. Each token after the verb needs = with a non-empty key, e.g. "ecu la=0x10 p2=50", while
// the value may be empty; a blank or comment-only line gives an empty verb.
std::optional<Line> tokenize(const std::string& text, std::string* error) {
  Line l;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) {
    if (tok[0] == '#') break;
    if (l.verb.empty()) {
      l.verb = tok;
      continue;
    }
    const auto eq = tok.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "expected key=value: " + tok;
      return std::nullopt;
    }
    l.args[tok.substr(0, eq)] = tok.substr(eq + 1);
  }
  return l;
}

}  // namespace

// Runs one scenario line and returns ok, a number or text for queries, or a message starting with
// error; loadScenario and controlLoop rely on that prefix.
std::string DoipSimulator::command(const std::string& text) {
  std::string err;
  const auto parsed = tokenize(text, &err);
  if (!parsed) return "error: " + err;
  const Line& l = *parsed;
  if (l.verb.empty()) return "ok";
  // num gives the default when the key is absent and fails, setting err, when the value does not
  // parse or exceeds max.
  auto num = [&](const char* key, unsigned long def, unsigned long max) -> std::optional<unsigned long> {
    auto it = l.args.find(key);
    if (it == l.args.end()) return def;
    auto v = parseNumber(it->second);
    if (!v || *v > max) {
      err = std::string("bad value for ") + key;
      return std::nullopt;
    }
    return v;
  };
  auto str = [&](const char* key, const std::string& def) {
    auto it = l.args.find(key);
    return it == l.args.end() ? def : it->second;
  };
// KR7_NUM declares var from key or returns the error from command; each use also declares a var_o
// helper.
#define KR7_NUM(var, key, def, max)        \
  const auto var##_o = num(key, def, max); \
  if (!var##_o) return "error: " + err;    \
  const unsigned long var = *var##_o

  if (l.verb == "entity") {
    EntityConfig e;
    // Absent keys keep the EntityConfig defaults, except that further, delay, announce and
    // node-type default to 0.
    e.name = str("name", e.name);
    e.address = str("address", e.address);
    KR7_NUM(tcp, "tcp", e.tcpPort, 65535);
    KR7_NUM(udp, "udp", e.udpPort, 65535);
    KR7_NUM(ver, "version", e.version, 3);
    KR7_NUM(la, "la", e.logicalAddress, 0xFFFF);
    KR7_NUM(further, "further", 0, 255);
    KR7_NUM(delay, "delay", 0, 60000);
    KR7_NUM(ann, "announce", 0, 1000);
    KR7_NUM(annInt, "announce-interval", e.announceIntervalMs, 60000);
    KR7_NUM(annPort, "announce-port", e.announcePort, 65535);
    KR7_NUM(nodeType, "node-type", 0, 255);
    KR7_NUM(maxSockets, "max-sockets", e.maxSockets, 255);
    KR7_NUM(power, "power", e.powerMode, 255);
    KR7_NUM(functional, "functional", e.functionalAddress, 0xFFFF);
    e.tcpPort = static_cast<std::uint16_t>(tcp);
    e.udpPort = static_cast<std::uint16_t>(udp);
    e.version = static_cast<std::uint8_t>(ver);
    e.logicalAddress = static_cast<std::uint16_t>(la);
    e.furtherAction = static_cast<std::uint8_t>(further);
    e.identDelayMs = static_cast<unsigned>(delay);
    e.announceCount = static_cast<unsigned>(ann);
    e.announceIntervalMs = static_cast<unsigned>(annInt);
    e.announcePort = static_cast<std::uint16_t>(annPort);
    e.nodeType = static_cast<std::uint8_t>(nodeType);
    e.maxSockets = static_cast<std::uint8_t>(maxSockets);
    e.powerMode = static_cast<std::uint8_t>(power);
    e.functionalAddress = static_cast<std::uint16_t>(functional);
    e.vin = str("vin", e.vin);
    // A VIN over 17 characters is refused, matching the 17-byte field filled when announcing.
    if (e.vin.size() > 17) return "error: vin longer than 17 characters";
    e.announceTo = str("announce-to", "");
    if (l.args.count("eid")) {
      auto v = doip::eidFromText(l.args.at("eid"));
      if (!v) return "error: bad eid";
      e.eid = *v;
    }
    if (l.args.count("gid")) {
      auto v = doip::eidFromText(l.args.at("gid"));
      if (!v) return "error: bad gid";
      e.gid = *v;
    }
    if (l.args.count("sync")) {
      // none clears the optional sync status; a number must fit in a byte.
      if (l.args.at("sync") == "none")
        e.syncStatus.reset();
      else if (auto v = parseNumber(l.args.at("sync")); v && *v <= 255)
        e.syncStatus = static_cast<std::uint8_t>(*v);
      else
        return "error: bad sync";
    }
    if (l.args.count("max-data")) {
      if (l.args.at("max-data") == "none")
        e.maxDataSize.reset();
      else if (auto v = parseNumber(l.args.at("max-data")))
        e.maxDataSize = static_cast<std::uint32_t>(*v);
      else
        return "error: bad max-data";
    }
    if (l.args.count("mirror-ack")) {
      if (l.args.at("mirror-ack") == "none")
        e.mirrorAck = -1;
      else if (auto v = parseNumber(l.args.at("mirror-ack")); v && *v <= 255)
        e.mirrorAck = static_cast<int>(*v);
      else
        return "error: bad mirror-ack";
    }
    KR7_NUM(proxyIpv, "proxy-ipversion", e.proxyIpVersion, 255);
    KR7_NUM(proxyStatus, "proxy-status", e.proxyStatus, 255);
    e.proxyIpVersion = static_cast<std::uint8_t>(proxyIpv);
    e.proxyStatus = static_cast<std::uint8_t>(proxyStatus);
    e.proxyUri = str("proxy-uri", e.proxyUri);
    // routing none stores -1, so routing activation goes unanswered unless a routing line sets a
    // code for the source.
    if (l.args.count("routing")) {
      if (l.args.at("routing") == "none")
        e.defaultRoutingCode = -1;
      else if (auto v = parseNumber(l.args.at("routing")); v && *v <= 255)
        e.defaultRoutingCode = static_cast<int>(*v);
      else
        return "error: bad routing";
    }
    // listen takes a comma-separated list; empty items are skipped and the addresses are only
    // checked by start.
    if (l.args.count("listen")) {
      std::istringstream in(l.args.at("listen"));
      std::string a;
      while (std::getline(in, a, ','))
        if (!a.empty()) e.udpListen.push_back(a);
    }
    // Names must be unique; a new entity is bound by start, which does nothing when the simulator
    // is already running.
    if (find(e.name)) return "error: entity exists";
    addEntity(e);
    return "ok";
  }
  if (l.verb == "ecu") {
    // ecu, routing, announce, mirror, alivecheck and ports default to the entity named gw.
    Entity* ent = find(str("entity", "gw"));
    if (!ent) return "error: unknown entity";
    EcuConfig x;
    KR7_NUM(la, "la", 0, 0xFFFF);
    KR7_NUM(p2, "p2", x.p2Ms, 0xFFFF);
    KR7_NUM(p2s, "p2star", x.p2Star10Ms, 0xFFFF);
    KR7_NUM(pending, "pending", 0, 1000);
    KR7_NUM(pendInt, "pending-interval", x.pendingIntervalMs, 60000);
    KR7_NUM(delay, "delay", 0, 60000);
    // functional accepts only 0 or 1 and defaults to 1.
    KR7_NUM(func, "functional", 1, 1);
    x.address = static_cast<std::uint16_t>(la);
    x.p2Ms = static_cast<std::uint16_t>(p2);
    x.p2Star10Ms = static_cast<std::uint16_t>(p2s);
    x.pendingCount = static_cast<int>(pending);
    x.pendingIntervalMs = static_cast<unsigned>(pendInt);
    x.responseDelayMs = static_cast<unsigned>(delay);
    x.answerFunctional = func != 0;
    if (l.args.count("nack")) {
      auto v = parseNumber(l.args.at("nack"));
      if (!v || *v > 255) return "error: bad nack";
      x.diagNack = static_cast<std::uint8_t>(*v);
    }
    // nack-count -1 skips parsing and keeps the EcuConfig default count.
    if (l.args.count("nack-count") && l.args.at("nack-count") != "-1") {
      KR7_NUM(nackCount, "nack-count", 0, 1000000);
      x.nackCount = static_cast<int>(nackCount);
    }
    KR7_NUM(busy, "busy", 0, 1000000);
    KR7_NUM(busyCode, "busy-code", 0x21, 255);
    x.busyCount = static_cast<int>(busy);
    x.busyCode = static_cast<std::uint8_t>(busyCode);
    KR7_NUM(comParamAck, "comparam-ack", 0, 0xFFFF);
    x.comParamAck = static_cast<std::uint16_t>(comParamAck);
    // did.XXXX reads XXXX as hex, e.g. did.F18C=ascii:ABC stores three bytes for identifier
    // 0xF18C; reply.HEX keys the whole request, so reply.2210=620001 answers exactly the request
    // 22 10.
    for (const auto& [k, val] : l.args) {
      if (k.rfind("did.", 0) == 0) {
        auto did = parseNumber("0x" + k.substr(4));
        auto data = parseData(val);
        if (!did || *did > 0xFFFF || !data) return "error: bad " + k;
        x.dids[static_cast<std::uint16_t>(*did)] = *data;
      } else if (k.rfind("reply.", 0) == 0) {
        auto req = parseHex(k.substr(6));
        auto resp = parseHex(val);
        if (!req || !resp || req->empty()) return "error: bad " + k;
        x.replies[*req] = *resp;
      }
    }
    // Without an explicit did.F190 the ECU answers it with the entity's VIN as it is at this
    // moment.
    if (!x.dids.count(0xF190)) x.dids[0xF190] = Bytes(ent->cfg.vin.begin(), ent->cfg.vin.end());
    // addEcu replaces an ECU with the same la, so repeating an ecu line resets all of its
    // settings.
    addEcu(ent->cfg.name, x);
    return "ok";
  }
  if (l.verb == "routing") {
    Entity* ent = find(str("entity", "gw"));
    if (!ent) return "error: unknown entity";
    KR7_NUM(src, "source", 0, 0xFFFF);
    // code defaults to 0x10; none stores -1 so that source gets no response.
    const std::string code = str("code", "0x10");
    int c = -1;
    if (code != "none") {
      auto v = parseNumber(code);
      if (!v || *v > 255) return "error: bad code";
      c = static_cast<int>(*v);
    }
    // The entity lock matters because connection threads read routingCodes.
    std::lock_guard lock(ent->mutex);
    ent->cfg.routingCodes[static_cast<std::uint16_t>(src)] = c;
    return "ok";
  }
  if (l.verb == "fault") {
    static const std::map<std::string, FaultKind> kinds = {{"nack", FaultKind::GenericNack},
                                                           {"close", FaultKind::Close},
                                                           {"reset", FaultKind::Reset},
                                                           {"oversize", FaultKind::Oversize},
                                                           {"badversion", FaultKind::BadVersion},
                                                           {"unknowntype", FaultKind::UnknownType},
                                                           {"split", FaultKind::Split},
                                                           {"coalesce", FaultKind::Coalesce},
                                                           {"noack", FaultKind::NoAck},
                                                           {"silent", FaultKind::Silent},
                                                           {"flood", FaultKind::Flood}};
    auto k = kinds.find(str("kind", ""));
    if (k == kinds.end()) return "error: unknown fault kind";
    Fault f;
    f.kind = k->second;
    f.entity = str("entity", "");
    if (l.args.count("on")) {
      auto v = parseNumber(l.args.at("on"));
      if (!v || *v > 0xFFFF) return "error: bad on";
      f.onType = static_cast<std::uint16_t>(*v);
      f.anyType = false;
    }
    KR7_NUM(code, "code", 0, 255);
    KR7_NUM(close, "close", 0, 1);
    KR7_NUM(pieces, "pieces", 3, 1000);
    // pieces defaults to 3 and frames to 1000; they only act for split and flood.
    KR7_NUM(frames, "frames", 1000, 1000000);
    f.frames = static_cast<int>(frames);
    f.what = str("what", "mix");
    if (f.what != "mix" && f.what != "alive" && f.what != "ack" && f.what != "diag") return "error: bad what";
    if (l.args.count("data")) {
      auto d = parseHex(l.args.at("data"));
      if (!d || d->empty()) return "error: bad data";
      f.data = *d;
    }
    f.code = static_cast<std::uint8_t>(code);
    f.closeAfter = close != 0;
    f.pieces = static_cast<int>(pieces);
    // count -1 keeps the fault forever; otherwise 1 to 999999 uses, default 1.
    const std::string cnt = str("count", "1");
    if (cnt == "-1")
      f.count = -1;
    else if (auto v = parseNumber(cnt); v && *v > 0 && *v < 1000000)
      f.count = static_cast<int>(*v);
    else
      return "error: bad count";
    addFault(f);
    return "ok";
  }
  if (l.verb == "clearfaults") {
    clearFaults();
    return "ok";
  }
  if (l.verb == "start") {
    std::string why;
    return start(&why) ? "ok" : "error: " + why;
  }
  if (l.verb == "stop") {
    // Stopping from the control thread would join it; leave that to the program.
    return "ok";
  }
  if (l.verb == "announce") {
    KR7_NUM(cnt, "count", 1, 1000);
    announce(str("entity", "gw"), static_cast<unsigned>(cnt));
    return "ok";
  }
  if (l.verb == "mirror") {
    const auto data = parseHex(str("data", ""));
    if (!data) return "error: bad data";
    KR7_NUM(spoof, "spoof", 0, 1);
    return sendMirrorData(str("entity", "gw"), *data, spoof != 0) ? "ok" : "error: mirror mode is off";
  }
  // Replies with the number of connections the alive check was written to.
  if (l.verb == "alivecheck") return std::to_string(sendAliveCheck(str("entity", "gw")));
  if (l.verb == "count") {
    KR7_NUM(type, "type", 0, 0xFFFF);
    return std::to_string(count(str("entity", ""), static_cast<std::uint16_t>(type)));
  }
  if (l.verb == "ports") {
    const std::string name = str("entity", "gw");
    if (!find(name)) return "error: unknown entity";
    return std::to_string(tcpPort(name)) + " " + std::to_string(udpPort(name));
  }
  if (l.verb == "testerpresent") return std::to_string(testerPresentCount(str("entity", "")));
  if (l.verb == "alivecheckresponses") return std::to_string(aliveCheckResponses(str("entity", "")));
  if (l.verb == "help") return kScenarioHelp;
#undef KR7_NUM
  return "error: unknown command " + l.verb;
}

// Passes a file line by line to command, dropping a trailing CR so CRLF files work, and stops at
// the first error reply with the path and line number prefixed; lines before it stay applied.
bool DoipSimulator::loadScenario(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string r = command(line);
    if (r.rfind("error", 0) == 0) {
      if (error) *error = path + ":" + std::to_string(n) + ": " + r;
      return false;
    }
  }
  return true;
}

// Opens a Unix stream socket at path, replacing any file there, and serves scenario commands on it
// from a spawned thread. It sets m_running, so stop also ends the control loop; a path that does
// not fit sun_path with its terminator is refused.
bool DoipSimulator::startControlSocket(const std::string& path, std::string* error) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    if (error) *error = "control path too long";
    return false;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  platform::UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = owned.get();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
    if (error) *error = std::string("control socket: ") + std::strerror(errno);
    return false;
  }
  m_controlFd = std::move(owned);
  m_controlPath = path;
  m_running = true;
  spawn([this, fd] { controlLoop(fd); });
  return true;
}

// Serves one client at a time: each newline-terminated line goes to command and its reply is
// written back with a newline. A client that closes, errors or leaves more than 65536 bytes
// pending is dropped, and the loop waits for the next one.
void DoipSimulator::controlLoop(int listenFd) {
  while (m_running.load()) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const platform::UniqueFd client(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    const int fd = client.get();
    if (fd < 0) {
      sleepMs(10);
      continue;
    }
    std::string pending;
    char buf[1024];
    while (m_running.load()) {
      pollfd q{fd, POLLIN, 0};
      const int pr = ::poll(&q, 1, kPollMs);
      if (pr == 0) continue;
      const ssize_t n = pr < 0 ? -1 : ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      if (pending.size() > 65536) break;  // no line is this long
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string reply = command(pending.substr(0, nl)) + "\n";
        pending.erase(0, nl + 1);
        sendAll(fd, reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
      }
    }
  }
}

}  // namespace kr7::doipsim
