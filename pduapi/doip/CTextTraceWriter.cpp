/*
 * Trace lines from any thread are queued under m_mutex and written by the writer's own thread,
 * which swaps the whole queue into a local batch, writes it with the lock released and flushes
 * once per batch. m_busy and m_drained let flush wait until both the queue is empty and the batch
 * in hand is written. A file is opened lazily by the first line after a close, after moving an
 * older file of that path aside.
 */
#include "pduapi/doip/CTextTraceWriter.h"

#include <cerrno>
#include <chrono>

#include "pduapi/core/CTraceFile.h"

namespace kr7 {

namespace {
// Lines kept when the writer falls this far behind; later ones are dropped.
constexpr std::size_t kMaxQueuedLines = 100000;
}  // namespace

CTextTraceWriter::CTextTraceWriter(std::string path, std::int64_t maxSize, HeaderFn header, OpenFailedFn openFailed)
    : m_path(std::move(path)), m_maxSize(maxSize), m_header(std::move(header)), m_openFailed(std::move(openFailed)) {
  // The second function is the stop hook; it notifies under m_mutex so the stop request cannot
  // slip between run's predicate check and its wait.
  m_thread.start([this] { run(); },
                 [this] {
                   std::lock_guard lock(m_mutex);
                   m_cv.notify_all();
                 });
}

CTextTraceWriter::~CTextTraceWriter() {
  m_thread.requestStop();
  m_thread.join();
}

void CTextTraceWriter::write(std::string line) {
  {
    std::lock_guard lock(m_mutex);
    // Past 100000 queued lines new lines are dropped, while closeFile always queues, so a close is
    // never lost.
    if (m_queue.size() >= kMaxQueuedLines) return;
    m_queue.push_back({std::move(line), false});
  }
  m_cv.notify_one();
}

void CTextTraceWriter::closeFile(std::string lastLine) {
  {
    std::lock_guard lock(m_mutex);
    m_queue.push_back({std::move(lastLine), true});
  }
  m_cv.notify_one();
}

void CTextTraceWriter::flush() {
  std::unique_lock lock(m_mutex);
  // Gives up after ten seconds, so it can return with lines still unwritten.
  m_drained.wait_for(lock, std::chrono::seconds(10), [this] { return m_queue.empty() && !m_busy; });
}

void CTextTraceWriter::run() {
  std::deque<Item> batch;
  for (;;) {
    {
      std::unique_lock lock(m_mutex);
      // Cleared before waiting, so a flush wakes only once the previous batch is fully written.
      m_busy = false;
      m_drained.notify_all();
      m_cv.wait(lock, [this] { return !m_queue.empty() || m_thread.stopRequested(); });
      // Stop ends the loop only with an empty queue, so lines queued before the stop are still
      // written.
      if (m_queue.empty()) return;
      batch.swap(m_queue);
      m_busy = true;
    }
    for (const Item& item : batch) put(item);
    if (m_file) std::fflush(m_file.get());
    batch.clear();
  }
}

void CTextTraceWriter::put(const Item& item) {
  if (item.close) {
    if (m_file) std::fputs(item.text.c_str(), m_file.get());
    m_file.reset();
    return;
  }
  if (m_file == nullptr) {
    CTraceFile::moveAside(m_path);
    m_file = CTraceFile::openForWriting(m_path);
    if (m_file == nullptr) {
      // Reported once until a file opens again, not for every line.
      if (m_openFailed && !m_openFailReported) m_openFailed(m_path, errno);
      m_openFailReported = true;
      return;
    }
    m_openFailReported = false;
    if (m_header) std::fputs(m_header().c_str(), m_file.get());
  }
  std::fwrite(item.text.data(), 1, item.text.size(), m_file.get());
  // Size is checked after the write, so a file can pass the limit by one line; a limit of zero or
  // less never closes it.
  if (m_maxSize > 0 && std::ftell(m_file.get()) > m_maxSize) m_file.reset();
}

}  // namespace kr7
