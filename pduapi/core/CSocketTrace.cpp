/*
 * Records the process's socket calls in a pcapng trace file, with file count and size limits taken
 * from the configuration. Each traced call becomes a call record built by FieldWriter on interface
 * 1. A send or receive that moved bytes adds a data record on interface 0 that carries those
 * bytes. Callers on any thread only build records and append them to a bounded queue under
 * m_queueMutex. One background writer collects bursts, swaps the queue out and writes the batch
 * under m_fileMutex. flush waits for the writer to drain the queue, and reloadConfiguration
 * flushes, re-reads the settings and makes the file reopen on its next write.
 */
#include "pduapi/core/CSocketTrace.h"

#include <cstdlib>
#include <cstring>

#include "common/ByteWriter.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/PcapngFormat.h"
#include "platform/Clock.h"
#include "platform/ThreadId.h"

namespace kr7::socket_trace {

namespace {

// Call kinds and field tags of the call records.
enum CallKind : std::uint16_t {
  kCallSocket = 0,
  kCallBind = 1,
  kCallRecv = 4,
  kCallSend = 5,
  kCallConnect = 6,
  kCallClose = 7,
  kCallSendto = 8,
  kCallRecvfrom = 9,
};
enum FieldTag : std::uint16_t {
  kTagNewSocket = 0,
  kTagSocket = 1,
  kTagZero = 2,
  kTagSocketKind = 3,
  kTagAddress = 4,
  kTagResult = 5,
  kTagBuffer = 6,
  kTagCount = 7,
};

// The call header is three 16-bit values: this length, the call kind and the field count. The data
// header written in enqueue is 2+1+1+4+4 = 12 bytes: length, a zero byte, the direction byte, the
// socket and the byte count.
constexpr std::uint16_t kCallHeaderLength = 6;
constexpr std::uint16_t kDataHeaderLength = 12;
// A writer that falls this far behind drops records instead of growing without bound.
constexpr std::size_t kMaxQueuedBytes = 64u * 1024 * 1024;
// The writer collects the records of a burst this long (or up to this many
// bytes) and writes them together, instead of waking for every socket call
// beside the diagnostics it traces.
constexpr auto kCollectPeriod = std::chrono::milliseconds(20);
constexpr std::size_t kCollectBytes = 256u * 1024;

std::string addressText(std::string_view address, std::uint16_t port) {
  std::string s(address);
  s += ':';
  s += std::to_string(port);
  return s;
}

// Whether an address text fits a call record; logged (for who) when not.
bool addressFits(const std::string& text, const char* who) {
  // A text that is too long drops the whole call from the trace, not just its address.
  if (text.size() <= CSocketTrace::kMaxAddressText) return true;
  KLOG_ERROR("socket_trace::CSocketTrace::%s invalid address size %d", who, static_cast<int>(text.size()));
  return false;
}

}  // namespace

// Builds one call record: header, then (length, tag, value) fields; the
// field count in the header is filled in as fields are added.
class CSocketTrace::FieldWriter {
 public:
  // The field count starts at 0 and is patched by begin as fields are added.
  explicit FieldWriter(std::uint16_t kind) {
    m_bytes.reserve(64);
    m_out.u16(kCallHeaderLength);
    m_out.u16(kind);
    m_out.u16(0);
  }
  FieldWriter(const FieldWriter&) = delete;
  FieldWriter& operator=(const FieldWriter&) = delete;
  FieldWriter& number(std::uint16_t tag, std::uint32_t value) {
    begin(4, tag);
    m_out.u32(value);
    return *this;
  }
  FieldWriter& shortNumber(std::uint16_t tag, std::uint16_t value) {
    begin(2, tag);
    m_out.u16(value);
    return *this;
  }
  FieldWriter& raw(std::uint16_t tag, const void* value, std::size_t size) {
    begin(static_cast<std::uint16_t>(size), tag);
    m_out.bytes(value, size);
    return *this;
  }
  // Moves the bytes out, so the writer is empty afterwards and must not be used for another
  // record.
  std::vector<std::uint8_t> take() { return std::move(m_bytes); }

 private:
  static constexpr std::size_t kFieldCountAt = 4;
  // The count at bytes 4 and 5 is rewritten high byte first after every field, so a record is
  // complete whenever take is called. After three fields those bytes are 0 and 3.
  void begin(std::uint16_t length, std::uint16_t tag) {
    m_out.u16(length);
    m_out.u16(tag);
    ++m_fields;
    m_bytes[kFieldCountAt] = static_cast<std::uint8_t>(m_fields >> 8);
    m_bytes[kFieldCountAt + 1] = static_cast<std::uint8_t>(m_fields);
  }
  std::vector<std::uint8_t> m_bytes;
  // m_out must be declared after m_bytes because it refers to the vector, which has to be
  // constructed first.
  ByteWriter m_out{m_bytes};
  std::uint16_t m_fields = 0;
};

// The no-op deleter keeps the object alive past static destruction. The lambda runs once, so the
// atexit flush is registered only once.
std::shared_ptr<CSocketTrace> CSocketTrace::instance() {
  // Never destroyed: sockets of other process-wide objects may still close
  // while static objects go at exit. What is queued then is written first.
  static const std::shared_ptr<CSocketTrace> trace = [] {
    std::shared_ptr<CSocketTrace> t(new CSocketTrace(readConfiguration()), [](CSocketTrace*) {});
    std::atexit([] { CSocketTrace::get().flush(); });
    return t;
  }();
  return trace;
}

CSocketTrace& CSocketTrace::get() {
  // Caches the raw pointer so later calls skip copying the shared_ptr.
  static CSocketTrace* const trace = instance().get();
  return *trace;
}

TraceConfig CSocketTrace::readConfiguration() {
  CIniFile& ini = CIniFile::get();
  TraceConfig c;
  c.enabled = ini.socketTrace();
  c.maxSize = ini.socketTraceMaxSize();
  // A negative configured size means the default of 50 MiB: 50*1024*1024 = 52428800 bytes.
  if (c.maxSize < 0) c.maxSize = 50ll * 1024 * 1024;
  c.maxNum = ini.socketTraceMaxNum();
  return c;
}

void CSocketTrace::logConfiguration(const TraceConfig& c) {
  const std::string path = c.path.empty() ? CIniFile::get().socketTracePath() : c.path;
  KLOG_INFO("socket_trace::CSocketTrace::logConfigConfiguration for CSocketTrace:");
  KLOG_INFO("socket_trace::CSocketTrace::logConfig\tenabled: %d", c.enabled ? 1 : 0);
  KLOG_INFO("socket_trace::CSocketTrace::logConfig\tmaximum filesize: %i", static_cast<int>(c.maxSize));
  KLOG_INFO("socket_trace::CSocketTrace::logConfig\tmaximum filenum: %i", c.maxNum);
  KLOG_INFO("socket_trace::CSocketTrace::logConfig\tfilepath: %s", path.c_str());
  KLOG_INFO("socket_trace::CSocketTrace::logConfigConfiguration validity:");
  // A size of 0 counts as valid; only a positive size below kMinimalFileSize is reported.
  if (c.maxSize != 0 && c.maxSize < kMinimalFileSize) {
    KLOG_ERROR("socket_trace::CSocketTrace::checkConfigmax filesize is below minimal filesize but not 0");
    KLOG_INFO("socket_trace::CSocketTrace::checkConfigThere are invalid configurations.");
  } else {
    KLOG_INFO("socket_trace::CSocketTrace::checkConfigAll configurations are valid.");
  }
}

CSocketTrace::CSocketTrace(TraceConfig config) : m_config(std::move(config)) {
  // Fewer than one file makes no sense to keep: one file it is.
  if (m_config.maxNum < 1) m_config.maxNum = 1;
  logConfiguration(m_config);
  m_enabled = m_config.enabled;
  if (m_config.enabled) startWriter();
}

void CSocketTrace::startWriter() {
  // The stop callback takes the queue mutex before notifying. Otherwise a writer that has just
  // checked stopRequested but not yet started waiting could miss the wake and sleep on.
  m_writer.start([this] { writerLoop(); },
                 [this] {
                   std::lock_guard lock(m_queueMutex);
                   m_queueCv.notify_all();
                 });
}

CSocketTrace::~CSocketTrace() {
  // Callers are turned off first so no new records arrive. The writer is stopped and joined before
  // the file is closed, so no batch is written to a closed file.
  m_enabled = false;
  m_writer.requestStop();
  m_writer.join();
  std::lock_guard lock(m_fileMutex);
  m_file.close();
}

void CSocketTrace::reloadConfiguration() {
  // Records queued under the old settings are written before the new settings apply.
  flush();
  TraceConfig c = readConfiguration();
  if (c.maxNum < 1) c.maxNum = 1;
  {
    std::lock_guard lock(m_fileMutex);
    // readConfiguration never sets a path, so the current one is kept. An empty path makes
    // prepareFile read the ini path anew at each open.
    c.path = m_config.path;
    m_config = c;
    // Set under the file mutex that the writer holds while writing, so the writer sees it at its
    // next record and closes the old file first.
    m_reopen = true;
  }
  if (c.enabled) startWriter();
  m_enabled = c.enabled;
}

// --- the callers' side -----------------------------------------------------------

void CSocketTrace::socketCreated(int socket, SocketKind kind) {
  // Every entry point checks this before doing any formatting, so a disabled trace costs only this
  // test.
  if (!enabled()) return;
  FieldWriter f(kCallSocket);
  f.number(kTagNewSocket, static_cast<std::uint32_t>(socket))
      .number(kTagZero, 0)
      .shortNumber(kTagSocketKind, static_cast<std::uint16_t>(kind));
  // Interface 1 is the call interface declared second in fileHeader; a socket creation carries no
  // data record.
  enqueue({1, platform::monotonicMicros(), f.take()}, nullptr, 0, false, socket);
}

void CSocketTrace::bindPassed(int socket, std::string_view address, std::uint16_t port, int result) {
  if (!enabled()) return;
  addressCall(kCallBind, "write_bindPassed", socket, address, port, result);
}

void CSocketTrace::connectPassed(int socket, std::string_view address, std::uint16_t port, int result) {
  if (!enabled()) return;
  addressCall(kCallConnect, "write_connectPassed", socket, address, port, result);
}

void CSocketTrace::addressCall(std::uint16_t kind, const char* who, int socket, std::string_view address,
                               std::uint16_t port, int result) {
  const std::string text = addressText(address, port);
  if (!addressFits(text, who)) return;
  FieldWriter f(kind);
  f.number(kTagSocket, static_cast<std::uint32_t>(socket))
      .number(kTagResult, static_cast<std::uint32_t>(result))
      .raw(kTagAddress, text.data(), text.size());
  enqueue({1, platform::monotonicMicros(), f.take()}, nullptr, 0, false, socket);
}

void CSocketTrace::sendPassed(int socket, const void* buffer, std::size_t count, long result) {
  if (!enabled()) return;
  transferCall(kCallSend, false, socket, buffer, count, result, nullptr);
}

void CSocketTrace::recvPassed(int socket, const void* buffer, std::size_t count, long result) {
  if (!enabled()) return;
  transferCall(kCallRecv, true, socket, buffer, count, result, nullptr);
}

void CSocketTrace::sendtoPassed(int socket, const void* buffer, std::size_t count, std::string_view address,
                                std::uint16_t port, long result) {
  if (!enabled()) return;
  const std::string text = addressText(address, port);
  if (!addressFits(text, "write_sendtoPassed")) return;
  transferCall(kCallSendto, false, socket, buffer, count, result, &text);
}

void CSocketTrace::recvfromPassed(int socket, const void* buffer, std::size_t count, std::string_view address,
                                  std::uint16_t port, long result) {
  if (!enabled()) return;
  const std::string text = addressText(address, port);
  if (!addressFits(text, "write_recvfromPassed")) return;
  transferCall(kCallRecvfrom, true, socket, buffer, count, result, &text);
}

void CSocketTrace::transferCall(std::uint16_t kind, bool received, int socket, const void* buffer, std::size_t count,
                                long result, const std::string* address) {
  // Only the buffer's address is recorded as a field, as sizeof(uintptr_t) raw bytes; its contents
  // go into the data record.
  const auto bufferAddress = reinterpret_cast<std::uintptr_t>(buffer);
  FieldWriter f(kind);
  f.number(kTagSocket, static_cast<std::uint32_t>(socket));
  if (address) {
    // sendto and recvfrom report the result before the byte count.
    f.number(kTagResult, static_cast<std::uint32_t>(result))
        .number(kTagCount, static_cast<std::uint32_t>(count))
        .raw(kTagBuffer, &bufferAddress, sizeof bufferAddress)
        .raw(kTagAddress, address->data(), address->size());
  } else {
    f.number(kTagCount, static_cast<std::uint32_t>(count))
        .raw(kTagBuffer, &bufferAddress, sizeof bufferAddress)
        .number(kTagResult, static_cast<std::uint32_t>(result));
  }
  // Only bytes the call reports as moved are traced. A send of 100 bytes returning 60 gives a
  // 60-byte data record; a result of -1 or 0, or a null buffer, gives none.
  const std::size_t moved = result > 0 && buffer ? static_cast<std::size_t>(result) : 0;
  enqueue({1, platform::monotonicMicros(), f.take()}, static_cast<const std::uint8_t*>(buffer), moved, received,
          socket);
}

void CSocketTrace::closePassed(int socket, int result) {
  if (!enabled()) return;
  FieldWriter f(kCallClose);
  f.number(kTagSocket, static_cast<std::uint32_t>(socket)).number(kTagResult, static_cast<std::uint32_t>(result));
  enqueue({1, platform::monotonicMicros(), f.take()}, nullptr, 0, false, socket);
}

void CSocketTrace::enqueue(Record call, const std::uint8_t* data, std::size_t dataSize, bool received, int socket) {
  // The data record shares the call's timestamp and goes on interface 0, the data interface of
  // fileHeader.
  Record dataRecord{0, call.timestamp, {}};
  if (dataSize > 0) {
    dataRecord.bytes.reserve(kDataHeaderLength + dataSize);
    ByteWriter b(dataRecord.bytes);
    b.u16(kDataHeaderLength);
    b.u8(0);
    b.u8(received ? 1 : 0);
    b.u32(static_cast<std::uint32_t>(socket));
    b.u32(static_cast<std::uint32_t>(dataSize));
    b.bytes(data, dataSize);
  }
  bool wake = false;
  {
    std::lock_guard lock(m_queueMutex);
    const std::size_t size = call.bytes.size() + dataRecord.bytes.size();
    // The limit is checked against both records together, so either both are queued or neither is.
    // A drop counts 2 when a data record was part of it.
    if (m_queuedBytes + size > kMaxQueuedBytes) {
      m_dropped.fetch_add(dataSize > 0 ? 2 : 1);
      return;
    }
    m_queuedBytes += size;
    m_queue.push_back(std::move(call));
    if (dataSize > 0) m_queue.push_back(std::move(dataRecord));
    // Only an idle writer needs the wake, or one collecting a burst that has
    // grown large; a busy one takes the record with its batch.
    wake = m_writerIdle || m_queuedBytes >= kCollectBytes;
    // Cleared here so that later calls in the same burst do not notify again.
    m_writerIdle = false;
  }
  if (wake) m_queueCv.notify_one();
}

// --- the writer's side -------------------------------------------------------------

void CSocketTrace::writerLoop() {
  // Writing the trace must not take the CPU from the traffic it records.
  (void)platform::makeCurrentThreadBackground();
  // Reused across rounds so its storage need not be reallocated.
  std::deque<Record> batch;
  for (;;) {
    {
      std::unique_lock lock(m_queueMutex);
      // Signals flush that the previous batch is on disk.
      m_writing = false;
      m_drainedCv.notify_all();
      // The loop guards against spurious wakeups and exits only for queued records or a stop
      // request.
      while (m_queue.empty() && !m_writer.stopRequested()) {
        m_writerIdle = true;
        m_queueCv.wait(lock);
      }
      m_writerIdle = false;
      // Collects the burst for up to 20 ms; a stop, a flush request or 256 KiB queued ends the
      // wait early.
      m_queueCv.wait_for(lock, kCollectPeriod, [this] {
        return m_writer.stopRequested() || m_flushWanted || m_queuedBytes >= kCollectBytes;
      });
      m_flushWanted = false;
      // The queue can be empty here only on a stop request. Records still queued at a stop are
      // written first, and the thread ends on the next round.
      if (m_queue.empty()) return;
      // Swapping lets callers keep enqueuing into the now empty queue while this batch is written
      // without the queue mutex held.
      batch.swap(m_queue);
      m_queuedBytes = 0;
      m_writing = true;
    }
    {
      std::lock_guard lock(m_fileMutex);
      for (const Record& r : batch) writeRecord(r);
      m_file.flush();
    }
    batch.clear();
  }
}

void CSocketTrace::flush() {
  std::unique_lock lock(m_queueMutex);
  // Without a writer thread nothing would drain the queue, so there is nothing to wait for.
  if (!m_writer.hasThread()) return;
  m_flushWanted = true;
  m_queueCv.notify_all();
  // Waits at most 10 s for the queue to be empty and no batch to be in progress; on timeout flush
  // simply returns.
  m_drainedCv.wait_for(lock, std::chrono::seconds(10), [this] { return m_queue.empty() && !m_writing; });
}

void CSocketTrace::writeRecord(const Record& r) {
  // With no file to open, the record is lost without any log line.
  if (!prepareFile()) return;
  const auto block = pcapng_format::enhancedPacket(r.interfaceId, r.timestamp, nullptr, 0, r.bytes.data(),
                                                   r.bytes.size(), static_cast<std::uint32_t>(r.bytes.size()));
  if (block) m_file.write(block->data(), block->size());
  m_file.endRecord(false);
}

bool CSocketTrace::prepareFile() {
  if (m_reopen) {
    m_file.close();
    m_reopen = false;
  }
  if (m_file.isOpen()) return true;
  // The ini path is consulted at every open, so a path set there applies after a reopen.
  const std::string path = m_config.path.empty() ? CIniFile::get().socketTracePath() : m_config.path;
  if (path.empty()) return false;
  // A negative maximum size is passed on as 0.
  m_file.configure(path, m_config.maxNum, m_config.maxSize < 0 ? 0 : static_cast<std::uint64_t>(m_config.maxSize));
  return m_file.ensureOpen(fileHeader());
}

// The order of the blocks fixes the interface ids: the data interface comes first as 0 and the
// call interface second as 1. These match the interfaceId values that the records carry.
std::string CSocketTrace::fileHeader() {
  pcapng_format::Options shb;
  shb.text(3, "D-PDU-API / OS-less");
  shb.text(4, "D-PDU-API / Socket Trace");
  shb.text(2, "Internal");
  pcapng_format::Options data;
  data.text(2, "D-PDU-API / Network Trace");
  data.text(3, "Network Data captured by Socket Trace Mechanism");
  pcapng_format::Options calls;
  calls.text(2, "D-PDU-API / Syscall Trace");
  calls.text(3, "Syscall Data captured by Socket Trace Mechanism");
  std::string header;
  for (const auto& block :
       {pcapng_format::sectionHeader(shb), pcapng_format::interfaceDescription(kDataLinkType, 0xFFFFFFFFu, data),
        pcapng_format::interfaceDescription(kCallLinkType, 0xFFFFFFFFu, calls)}) {
    header.append(reinterpret_cast<const char*>(block.data()), block.size());
  }
  return header;
}

}  // namespace kr7::socket_trace
