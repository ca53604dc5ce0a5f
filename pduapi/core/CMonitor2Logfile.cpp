/*
 * Runs the CAN and K-Line trace of one module. start() opens one receive-only monitor link per
 * enabled channel and binds the writer. process() copies each monitor block into a bounded queue,
 * and a background writer thread empties that queue in passes, formatting each block through
 * RecordWriter into the ASC and TRC files and flushing once per pass. Two mutexes split the state:
 * the queue mutex guards the queue and the writer's idle, writing and drain flags, while the
 * writer lock guards the settings, files, filter, maskers, decoder state and the suspended flag.
 * stop() undoes start() in order: it removes the links, then stops the writer and closes the
 * files.
 */
#include "pduapi/core/CMonitor2Logfile.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "pduapi/core/AModule.h"
#include "pduapi/core/CComLogicalLink.h"
#include "pduapi/core/CCop.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/CMonitorLogicalLink.h"
#include "pduapi/core/ComParamCatalogue.h"
#include "pduapi/core/PduItems.h"
#include "platform/ThreadId.h"

namespace kr7 {

namespace {

// Process-wide switch shared by every instance: while true, the writer thread writes blocks even
// when its instance is suspended.
std::atomic<bool> g_remoteLogging{false};

// Indices into m_channels; traceLink takes the same numbers.
constexpr int kCan1 = 0;
constexpr int kCan2 = 1;
constexpr int kKLine = 2;
// Values given to CP_DataPacketSize and CP_CollectTimeout on every trace link that startLink
// creates.
constexpr UNUM32 kDataPacketSize = 2300;
constexpr UNUM32 kCollectTimeout = 1000;

// Zero and negative configured sizes both become 0, e.g. -5 gives 0 and 1024 gives 1024.
std::uint64_t sizeLimit(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

// Copies the catalogue's template item for id and points its data at a local copy of value, which
// lives until setComParam returns. An id missing from the catalogue gives
// PDU_ERR_INVALID_PARAMETERS without calling the module.
T_PDU_ERROR setNumber(AModule& module, UNUM32 hCll, UNUM32 id, UNUM32 value) {
  const ComParamInfo* info = findComParam(id);
  if (info == nullptr) return PDU_ERR_INVALID_PARAMETERS;
  UNUM32 v = value;
  PDU_PARAM_ITEM item = info->templateItem();
  item.pComParamData = &v;
  return module.setComParam(hCll, &item);
}

}  // namespace

// Writes the records of one block into the files.
class CMonitor2Logfile::RecordWriter : public IMonitorRecordSink {
 public:
  // Made per block by writeBlock while the writer lock is held, so every member of the owner it
  // touches is guarded by that lock.
  explicit RecordWriter(CMonitor2Logfile& w) : m_w(w) {}

  void onCan(const MonitorCanRecord& r) override {
    const Settings& s = m_w.m_settings;
    if (!s.canTrace) return;
    // The header carries the start time as stored when the file is opened; if opening fails, the
    // frame is skipped before the masker sees it.
    if (!m_w.m_canFile.ensureOpen(ascHeader(m_w.m_startTime.load()))) return;
    // The masker follows every frame, written or not, to keep its place.
    const std::size_t maskFrom = m_w.m_canMasker.maskFrom(r);
    if (!m_w.m_filter.passes(r.id, r.isExtended())) return;
    // The delta counts from the previous frame that passed the filter, starting from 0, so the
    // first frame's delta is its own timestamp; the result is taken modulo 2^32, e.g. previous
    // 0xFFFFFFF0 and current 0x10 give 0x20.
    std::optional<std::uint32_t> delta;
    if (s.canDelta) delta = r.timestamp - m_w.m_previousCanTime;
    m_w.m_previousCanTime = r.timestamp;
    m_w.m_canFile.write(ascFrameLine(r, delta, maskFrom));
    m_w.m_canFile.endRecord(false);  // flushed once per pass of the writer
  }

  void onKLine(const MonitorKLineRecord& r) override {
    const Settings& s = m_w.m_settings;
    if (!s.klineTrace) return;
    if (!m_w.m_klineFile.ensureOpen(trcHeader(m_w.m_startTime.load()))) return;
    // Masking is decided per record by the masker, while m_kline carries the decoder state from
    // record to record and from block to block.
    const bool masked = m_w.m_klineMasker.maskByte(r);
    m_w.m_klineFile.write(trcRecordLines(m_w.m_kline, r, masked));
    m_w.m_klineFile.endRecord(false);  // flushed once per pass of the writer
  }

 private:
  CMonitor2Logfile& m_w;
};

// Builds a fresh snapshot from the ini file and the log's file limit on each call; both size
// limits pass through sizeLimit.
CMonitor2Logfile::Settings CMonitor2Logfile::settingsFromConfiguration() {
  CIniFile& ini = CIniFile::get();
  Settings s;
  s.canTrace = ini.canTrace();
  s.klineTrace = ini.klineTrace();
  s.canDelta = ini.canTraceDelta();
  s.flush = ini.logFlush();
  s.suspended = ini.canKlineTraceSuspended();
  s.canPath = ini.canTracePath();
  s.klinePath = ini.klineTracePath();
  s.canFilter = ini.canTraceFilter();
  s.filesMax = CLog::get().filesMax();
  s.canMaxSize = sizeLimit(ini.canTraceMaxSize());
  s.klineMaxSize = sizeLimit(ini.klineTraceMaxSize());
  return s;
}

CMonitor2Logfile::CMonitor2Logfile() = default;

// The writer is stopped before the files close, so no pass is still writing into them.
CMonitor2Logfile::~CMonitor2Logfile() {
  stopWriter();
  closeFiles();
}

// Once called, start() stops rereading the configuration and resume() keeps the paths, and every
// later call also sets m_suspended from the given settings.
void CMonitor2Logfile::useSettings(const Settings& settings) {
  m_fixedSettings = true;
  applySettings(settings);
}

// Runs under the writer lock, so a pass in progress sees either the old settings or the new ones,
// never a mix; the filter is reparsed and both files reconfigured on every call.
void CMonitor2Logfile::applySettings(const Settings& settings) {
  std::lock_guard<std::mutex> g(m_writerLock);
  m_settings = settings;
  // Suspended at creation by the configuration; later only remote logging changes it.
  if (!m_settingsApplied || m_fixedSettings) m_suspended = settings.suspended;
  m_settingsApplied = true;
  m_filter = CCanTraceFilter::parse(settings.canFilter);
  m_canFile.configure(settings.canPath, settings.filesMax, settings.canMaxSize);
  m_klineFile.configure(settings.klinePath, settings.filesMax, settings.klineMaxSize);
}

void CMonitor2Logfile::setRemoteLogging(bool on) noexcept { g_remoteLogging.store(on, std::memory_order_release); }

// A channel outside 0 to 2 gives 0, and so does a channel whose link was never created or has been
// stopped.
UNUM32 CMonitor2Logfile::traceLink(int channel) const noexcept {
  return channel >= 0 && channel < 3 ? m_channels[channel].hCll : 0;
}

// ---- Start and stop ---------------------------------------------------------------------------

void CMonitor2Logfile::start(AModule& module) {
  // With neither trace on, nothing is bound, so process() drops every block. Otherwise the writer
  // starts and binding happens before the links open, so blocks from the links are accepted from
  // the first one.
  if (!m_fixedSettings) applySettings(settingsFromConfiguration());
  if (!m_settings.canTrace && !m_settings.klineTrace) return;
  m_module = &module;
  startWriter();
  m_bound.store(true, std::memory_order_release);
  if (m_settings.canTrace) {
    // The three links get distinct channel mask bits (1, 2, 4) for CP_MonitoredChannels; the CAN
    // links use protocol 17 and the K-Line link protocol 0.
    const PDU_PIN_DATA can1[] = {{6, 0}, {14, 1}};
    const PDU_PIN_DATA can2[] = {{8, 0}, {9, 1}};
    startLink(kCan1, 0, 17, can1, 2, 1);
    startLink(kCan2, 1, 17, can2, 2, 2);
  }
  if (m_settings.klineTrace) {
    const PDU_PIN_DATA kline[] = {{7, 2}};
    startLink(kKLine, 2, 0, kline, 1, 4);
  }
}

// A failure before the link exists returns with the channel left empty; after creation, each
// failing step only logs a warning and the rest still run.
void CMonitor2Logfile::startLink(int index, UNUM32 busType, UNUM32 protocol, const PDU_PIN_DATA* pins, UNUM32 numPins,
                                 UNUM32 channelMask) {
  AModule& m = *m_module;
  PDU_RSC_DATA rsc{busType, protocol, numPins, const_cast<PDU_PIN_DATA*>(pins)};
  PDU_RSC_ID_ITEM_DATA ids{};
  const T_PDU_ERROR found = m.getResourceIds(&rsc, &ids);
  // Exactly one matching resource is required: none or several both abort. The id array is freed
  // on every path.
  const bool one = found == PDU_STATUS_NOERROR && ids.NumIds == 1;
  const UNUM32 resourceId = one ? ids.pResourceIdArray[0] : PDU_ID_UNDEF;
  std::free(ids.pResourceIdArray);
  if (!one) {
    KLOG_WARNING("CMonitor2Logfile no resource id found");
    return;
  }
  UNUM8 flagBytes[4] = {0x80, 0x00, 0x00, 0x01};
  PDU_FLAG_DATA flags{4, flagBytes};
  UNUM32 hCll = 0;
  const T_PDU_ERROR created = m.createComLogicalLink(nullptr, resourceId, nullptr, &hCll, &flags);
  if (created != PDU_STATUS_NOERROR) {
    KLOG_WARNING("CMonitor2Logfile createComLogicalLink:%d", static_cast<int>(created));
    return;
  }
  Channel& c = m_channels[index];
  c.hCll = hCll;
  // Marking the link as a trace link makes it drop its own items, unless an application later
  // shares it.
  if (auto* link = dynamic_cast<CMonitorLogicalLink*>(m.linkAt(hCll).get())) link->setTraceLink(true);
  T_PDU_ERROR r = setNumber(m, hCll, CP_MonitoredChannels, channelMask);
  if (r != PDU_STATUS_NOERROR)
    KLOG_WARNING("CMonitor2Logfile setComParam CP_MonitoredChannels:%d", static_cast<int>(r));
  r = setNumber(m, hCll, CP_DataPacketSize, kDataPacketSize);
  if (r != PDU_STATUS_NOERROR) KLOG_WARNING("CMonitor2Logfile setComParam CP_DataPacketSize:%d", static_cast<int>(r));
  r = setNumber(m, hCll, CP_CollectTimeout, kCollectTimeout);
  if (r != PDU_STATUS_NOERROR) KLOG_WARNING("CMonitor2Logfile setComParam CP_CollectTimeout:%d", static_cast<int>(r));
  r = m.connectComLogicalLink(hCll);
  if (r != PDU_STATUS_NOERROR) KLOG_WARNING("CMonitor2Logfile connectCll:%d", static_cast<int>(r));

  // Zero send cycles and -1 receive cycles form the receive-until-cancelled primitive that
  // CMonitorLogicalLink::startComPrimitive treats as a monitor start.
  PDU_COP_CTRL_DATA ctrl{};
  ctrl.NumSendCycles = 0;
  ctrl.NumReceiveCycles = -1;
  T_PDU_ERROR made = PDU_STATUS_NOERROR;
  c.cop = CCop::create(PDU_COPT_SENDRECV, 0, nullptr, &ctrl, nullptr, made);
  r = c.cop ? m.startComPrimitive(hCll, c.cop) : PDU_ERR_FCT_FAILED;
  if (r != PDU_STATUS_NOERROR) KLOG_WARNING("CMonitor2Logfile startComPrimitive:%d", static_cast<int>(r));

  // Polls the link state every millisecond for up to kStartWaitMs (300 ms). A vanished link ends
  // the wait early, and either outcome is only logged.
  T_PDU_STATUS state = PDU_CLLST_OFFLINE;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
  while (std::chrono::steady_clock::now() < until) {
    const std::shared_ptr<CComLogicalLink> link = m.linkAt(hCll);
    if (!link) {
      KLOG_SYSERR(LogLevel::Error, static_cast<int>(PDU_ERR_INVALID_HANDLE),
                  "CMonitor2Logfile::Start(): pModule->getStatus() failed");
      break;
    }
    state = link->state();
    if (state == PDU_CLLST_COMM_STARTED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (state != PDU_CLLST_COMM_STARTED) KLOG_ERROR("CMonitor2Logfile link not started");
  KLOG_INFO("CMonitor2Logfile::Start(): finished");
}

// A channel without a primitive is left alone. The cancel goes through the base class under the
// link's own lock, so it bypasses the shared-mode handling, and it is skipped once the connection
// is lost. An application sharing the link is detached before disconnect and destroy, and
// resetting the channel makes traceLink report 0.
void CMonitor2Logfile::stopLink(int index, const char* name) {
  Channel& c = m_channels[index];
  if (!c.cop) return;
  AModule& m = *m_module;
  const std::shared_ptr<CComLogicalLink> link = m.linkAt(c.hCll);
  if (!m.connectionLost() && link) {
    std::lock_guard<CComLogicalLink> g(*link);
    const T_PDU_ERROR r = link->CComLogicalLink::cancelComPrimitive(c.cop->hCoP());
    if (r != PDU_STATUS_NOERROR) KLOG_WARNING("CMonitor2Logfile %s cancelComPrimitive:%d", name, static_cast<int>(r));
  }
  if (auto* monitor = dynamic_cast<CMonitorLogicalLink*>(link.get()); monitor != nullptr && monitor->isShared())
    (void)monitor->unshare();
  T_PDU_ERROR r = m.disconnectComLogicalLink(c.hCll);
  if (r != PDU_STATUS_NOERROR) KLOG_WARNING("CMonitor2Logfile %s disconnectCll:%d", name, static_cast<int>(r));
  r = m.destroyComLogicalLink(c.hCll);
  if (r != PDU_STATUS_NOERROR) KLOG_WARNING("CMonitor2Logfile %s destroyComLogicalLink:%d", name, static_cast<int>(r));
  c = Channel{};
}

void CMonitor2Logfile::stop() {
  // Repeated calls, and calls after a start that bound nothing, return here.
  if (!m_bound.load(std::memory_order_acquire) || m_module == nullptr) return;
  stopLink(kCan1, "CAN1");
  stopLink(kCan2, "CAN2");
  stopLink(kKLine, "Kline");
  // Unbinding only after the links are gone makes process() refuse late blocks; the writer then
  // writes what is already queued before stopWriter returns.
  m_bound.store(false, std::memory_order_release);
  stopWriter();
  closeFiles();
  m_module = nullptr;
}

// ---- Blocks ---------------------------------------------------------------------------------------

void CMonitor2Logfile::process(std::span<const std::uint8_t> block) {
  // Runs on the read thread and only copies. An unbound writer or an empty block returns at once.
  if (!m_bound.load(std::memory_order_acquire) || block.empty()) return;
  std::lock_guard<std::mutex> g(m_queueMutex);
  // A full queue drops the block, and the warning is logged once per run of drops; the next
  // accepted block re-arms it.
  if (m_queue.size() >= kQueueLimit) {
    if (!m_dropReported) KLOG_WARNING("CMonitor2Logfile: trace queue full, monitor blocks dropped");
    m_dropReported = true;
    return;
  }
  m_dropReported = false;
  m_queue.emplace_back(block.begin(), block.end());
  // Wakes the writer only when it sleeps waiting for a first block, or when the collection
  // threshold is reached. For example, while the writer is collecting, blocks 1 to 255 send no
  // notify and block 256 wakes it early.
  if (m_writerIdle || m_queue.size() >= kCollectBlocks) {
    m_writerIdle = false;
    m_queueCv.notify_one();
  }
}

// Ends any collection wait at once, then blocks until the queue is empty and no pass is writing,
// or until the writer has no thread.
void CMonitor2Logfile::drain() {
  std::unique_lock<std::mutex> g(m_queueMutex);
  m_drainWanted = true;
  m_queueCv.notify_all();
  m_idleCv.wait(g, [this] { return (m_queue.empty() && !m_writing) || !m_writer.hasThread(); });
}

// The second callable wakes every waiter on m_queueCv while holding the queue mutex, so a writer
// that has just checked stopRequested cannot miss the wake-up.
void CMonitor2Logfile::startWriter() {
  m_writer.start([this] { writerThread(); },
                 [this] {
                   std::lock_guard<std::mutex> g(m_queueMutex);
                   m_queueCv.notify_all();
                 });
}

// Joining first lets the writer finish its final pass. The queue is cleared only afterwards, and
// drain waiters are released.
void CMonitor2Logfile::stopWriter() {
  m_writer.requestStop();
  (void)m_writer.join();
  std::lock_guard<std::mutex> g(m_queueMutex);
  m_queue.clear();
  m_idleCv.notify_all();
}

void CMonitor2Logfile::writerThread() {
  // A burst of frames is a burst of lines to format: not at the cost of the
  // diagnostics that run beside the trace.
  (void)platform::makeCurrentThreadBackground();
  // The queue mutex is held throughout, except while a block is formatted and while the files are
  // flushed.
  std::unique_lock<std::mutex> q(m_queueMutex);
  for (;;) {
    while (m_queue.empty() && !m_writer.stopRequested()) {
      m_writerIdle = true;
      m_queueCv.wait(q);
    }
    m_writerIdle = false;
    // What arrived before the stop is still written.
    if (m_queue.empty()) break;
    // After the first block, waits up to kCollectPeriod (20 ms) for more, ending early on stop, on
    // drain, or once kCollectBlocks are queued.
    m_queueCv.wait_for(q, kCollectPeriod, [this] {
      return m_writer.stopRequested() || m_drainWanted || m_queue.size() >= kCollectBlocks;
    });
    m_drainWanted = false;
    m_writing = true;  // until the pass is in the files: a drain waits for it
    while (!m_queue.empty()) {
      // The block is moved out and the queue mutex released while it is formatted, so process()
      // keeps queueing during a pass; blocks queued meanwhile are taken in the same pass.
      std::vector<std::uint8_t> block = std::move(m_queue.front());
      m_queue.pop_front();
      q.unlock();
      {
        std::lock_guard<std::mutex> g(m_writerLock);
        // A block taken while suspended without remote logging is discarded, not kept for later.
        if (!m_suspended || g_remoteLogging.load(std::memory_order_acquire)) writeBlock(block);
      }
      q.lock();
    }
    // The records of a pass go to the files together (flushing each line
    // made a burst of frames a burst of writes that took the CPU from the
    // diagnostics beside it).
    q.unlock();
    {
      std::lock_guard<std::mutex> g(m_writerLock);
      if (m_settings.flush) {
        m_canFile.flush();
        m_klineFile.flush();
      }
    }
    q.lock();
    m_writing = false;
    m_idleCv.notify_all();
  }
  m_idleCv.notify_all();
}

// The caller must hold the writer lock. If the walk stops early, the records formatted before the
// break stay in the files and the rest of the block is lost with one warning.
void CMonitor2Logfile::writeBlock(std::span<const std::uint8_t> block) {
  RecordWriter writer(*this);
  std::size_t used = 0;
  const MonitorWalkEnd end = walkMonitorBlock(block, writer, &used);
  if (end != MonitorWalkEnd::Complete)
    KLOG_WARNING("CMonitor2Logfile: monitor block dropped after %zu of %zu bytes (%s)", used, block.size(),
                 monitorWalkEndName(end));
}

void CMonitor2Logfile::closeFiles() {
  std::lock_guard<std::mutex> g(m_writerLock);
  m_canFile.close();
  m_klineFile.close();
}

// Closing under the writer lock means no pass is between writes when the files shut.
void CMonitor2Logfile::suspend() {
  std::lock_guard<std::mutex> g(m_writerLock);
  m_canFile.close();
  m_klineFile.close();
  m_suspended = true;
}

// Clears the suspended flag. Unless the settings are fixed, it rereads only the two paths and
// reconfigures the files with them; every other setting stays as last applied.
void CMonitor2Logfile::resume() {
  std::lock_guard<std::mutex> g(m_writerLock);
  m_suspended = false;
  if (m_fixedSettings) return;
  // Remote logging moves the log, and the traces with it.
  CIniFile& ini = CIniFile::get();
  m_settings.canPath = ini.canTracePath();
  m_settings.klinePath = ini.klineTracePath();
  m_canFile.configure(m_settings.canPath, m_settings.filesMax, m_settings.canMaxSize);
  m_klineFile.configure(m_settings.klinePath, m_settings.filesMax, m_settings.klineMaxSize);
}

}  // namespace kr7
