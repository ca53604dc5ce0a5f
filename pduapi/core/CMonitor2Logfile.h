// CMonitor2Logfile: the CAN and K-Line trace writer of one VCI module.
//
// When CanTrace or KlineTrace is on, start() (after the module's connect)
// opens internal monitor links on the first and second CAN channel and on the
// K-Line, each with a receiving primitive that runs until stop() (before the
// module's disconnect). The module's read thread hands every block received
// on a monitor link to process(), which only copies it into a bounded queue:
// the writer's own thread formats the records into the CAN trace (ASC) and
// the K-Line trace (TRC), so tracing never holds up the receive path.
//
// Threads and locks: start and stop run on the application's thread inside
// module connect and disconnect (module lock held); process on the read
// thread; the writer thread takes the writer lock for each block, and
// suspend, resume and stop take it for the files and flags.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pdu_api.h"
#include "pduapi/core/CTraceFile.h"
#include "pduapi/core/MonitorTraceFormat.h"
#include "platform/WorkerThread.h"

namespace kr7 {

class AModule;
class CCop;

class CMonitor2Logfile {
 public:
  // What the writer is set up with (read from the configuration at start).
  struct Settings {
    bool canTrace = false;
    bool klineTrace = false;
    bool canDelta = false;
    bool flush = true;
    bool suspended = false;
    std::string canPath;
    std::string klinePath;
    std::string canFilter = "off";
    int filesMax = 3;
    std::uint64_t canMaxSize = 0;
    std::uint64_t klineMaxSize = 0;
  };
  static Settings settingsFromConfiguration();

  // Blocks waiting for the writer thread; more are dropped with a log line.
  static constexpr std::size_t kQueueLimit = 4096;
  // The writer collects blocks this long (or this many) and writes them
  // together, instead of waking beside every block the VCI sends.
  static constexpr auto kCollectPeriod = std::chrono::milliseconds(20);
  static constexpr std::size_t kCollectBlocks = 256;
  static constexpr int kStartWaitMs = 300;

  CMonitor2Logfile();
  ~CMonitor2Logfile();
  CMonitor2Logfile(const CMonitor2Logfile&) = delete;
  CMonitor2Logfile& operator=(const CMonitor2Logfile&) = delete;

  // Tests set the writer up without the configuration file; otherwise every
  // start reads it again.
  void useSettings(const Settings& settings);

  void start(AModule& module);
  void stop();
  // Whether blocks of monitor links go to the writer (either trace on and bound).
  bool isTracing() const noexcept { return m_bound.load(std::memory_order_acquire); }
  // A block of records (the data of a monitor response); copied.
  void process(std::span<const std::uint8_t> block);
  // Waits until every queued block is written (tests, benchmarks).
  void drain();

  void setStartTime(std::time_t when) noexcept { m_startTime.store(when, std::memory_order_release); }
  void suspend();
  void resume();
  // Remote logging writes even while suspended (process-wide).
  static void setRemoteLogging(bool on) noexcept;

  // Handle of the trace link of a channel (0 CAN 1, 1 CAN 2, 2 K-Line), 0 when none.
  UNUM32 traceLink(int channel) const noexcept;

  // Formats one block into the files; the writer lock is held. Public for
  // tests that drive the formatting without a module.
  void writeBlock(std::span<const std::uint8_t> block);
  // Closes both files (writer lock taken).
  void closeFiles();

 private:
  struct Channel {
    UNUM32 hCll = 0;
    std::shared_ptr<CCop> cop;
  };
  class RecordWriter;

  void startLink(int index, UNUM32 busType, UNUM32 protocol, const PDU_PIN_DATA* pins, UNUM32 numPins,
                 UNUM32 channelMask);
  void stopLink(int index, const char* name);
  void writerThread();
  void startWriter();
  void stopWriter();

  void applySettings(const Settings& settings);

  Settings m_settings;
  bool m_fixedSettings = false;
  bool m_settingsApplied = false;
  AModule* m_module = nullptr;
  std::atomic<bool> m_bound{false};
  Channel m_channels[3];
  std::atomic<std::time_t> m_startTime{0};

  std::mutex m_writerLock;  // files, flags and the processing of a block
  CTraceFile m_canFile;
  CTraceFile m_klineFile;
  CCanTraceFilter m_filter;
  CCanSecretMasker m_canMasker;
  CKLineSecretMasker m_klineMasker;
  KLineDecoderState m_kline;
  std::uint32_t m_previousCanTime = 0;
  bool m_suspended = false;

  std::mutex m_queueMutex;
  std::condition_variable m_queueCv;
  std::condition_variable m_idleCv;
  std::deque<std::vector<std::uint8_t>> m_queue;
  bool m_writing = false;
  bool m_writerIdle = false;   // waiting for a first block
  bool m_drainWanted = false;  // drain() ends the collection at once
  bool m_dropReported = false;
  platform::WorkerThread m_writer;
};

}  // namespace kr7
