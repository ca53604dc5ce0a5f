// The socket trace: every call and every byte of the library's own IP
// sockets (DoIP TCP connections, discovery UDP sockets) in a pcapng file,
// switched on by the Logging key SocketTrace.
//
// Interface 0 (link type 147) holds data records, interface 1 (link type 148)
// call records. The calling socket thread only builds the record and queues
// it; one writer thread owns the file, so a receive thread never waits on the
// disk. Records keep the order in which callers queued them, with the time of
// the call. Every operation returns at once when the trace is off.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pduapi/core/CTraceFile.h"
#include "platform/WorkerThread.h"

namespace kr7::socket_trace {

enum class SocketKind : std::uint16_t { Tcp = 0, Udp = 1 };

struct TraceConfig {
  bool enabled = false;
  std::int64_t maxSize = 50ll * 1024 * 1024;  // 0: no limit
  int maxNum = 10;
  std::string path;  // empty: asked from the configuration file at each open
};

class CSocketTrace {
 public:
  static constexpr std::uint16_t kDataLinkType = 147;
  static constexpr std::uint16_t kCallLinkType = 148;
  static constexpr std::int64_t kMinimalFileSize = 0x100000;
  static constexpr std::size_t kMaxAddressText = 120;

  // The process-wide trace, created (and its configuration logged) on first use.
  static std::shared_ptr<CSocketTrace> instance();
  static CSocketTrace& get();

  // A trace of its own (tests, tools); writes to config.path.
  explicit CSocketTrace(TraceConfig config);
  ~CSocketTrace();
  CSocketTrace(const CSocketTrace&) = delete;
  CSocketTrace& operator=(const CSocketTrace&) = delete;

  bool enabled() const noexcept { return m_enabled.load(std::memory_order_relaxed); }

  void socketCreated(int socket, SocketKind kind);
  void bindPassed(int socket, std::string_view address, std::uint16_t port, int result);
  void connectPassed(int socket, std::string_view address, std::uint16_t port, int result);
  // The call record and, for a positive result, the data record of the bytes.
  void sendPassed(int socket, const void* buffer, std::size_t count, long result);
  void recvPassed(int socket, const void* buffer, std::size_t count, long result);
  void sendtoPassed(int socket, const void* buffer, std::size_t count, std::string_view address, std::uint16_t port,
                    long result);
  void recvfromPassed(int socket, const void* buffer, std::size_t count, std::string_view address, std::uint16_t port,
                      long result);
  void closePassed(int socket, int result);

  // Waits until every queued record is in the file (tests, shutdown).
  void flush();
  // Re-reads the configuration file and starts a new file with the next
  // record (tests that switch the trace within one process).
  void reloadConfiguration();
  // Records dropped because the writer fell behind by too much.
  std::uint64_t droppedRecords() const noexcept { return m_dropped.load(); }

 private:
  struct Record {
    std::uint32_t interfaceId;
    std::uint64_t timestamp;
    std::vector<std::uint8_t> bytes;  // the record without the block around it
  };
  class FieldWriter;

  static TraceConfig readConfiguration();
  static void logConfiguration(const TraceConfig& config);
  void addressCall(std::uint16_t kind, const char* who, int socket, std::string_view address, std::uint16_t port,
                   int result);
  void transferCall(std::uint16_t kind, bool received, int socket, const void* buffer, std::size_t count, long result,
                    const std::string* address);
  void enqueue(Record call, const std::uint8_t* data, std::size_t dataSize, bool received, int socket);
  void startWriter();
  void writerLoop();
  void writeRecord(const Record& r);
  bool prepareFile();
  static std::string fileHeader();

  std::atomic<bool> m_enabled{false};
  std::atomic<std::uint64_t> m_dropped{0};

  std::mutex m_queueMutex;
  std::condition_variable m_queueCv;
  std::deque<Record> m_queue;
  std::size_t m_queuedBytes = 0;
  bool m_writerIdle = false;
  bool m_flushWanted = false;
  bool m_writing = false;
  std::condition_variable m_drainedCv;

  std::mutex m_fileMutex;  // the file and the configuration it is written with
  TraceConfig m_config;
  CTraceFile m_file;
  bool m_reopen = false;

  platform::WorkerThread m_writer;
};

}  // namespace kr7::socket_trace
