/*
 * Runs the library's boost::asio io_context on one worker thread. start arms a work guard and
 * launches run; stop cancels the timer, drops the guard, stops the context and joins the thread.
 */
#include "pduapi/core/CIoService.h"

#include <cerrno>
#include <exception>

#include "pduapi/core/CLog.h"

namespace kr7 {

CIoService::CIoService() : m_timer(m_context) {}

CIoService::~CIoService() { stop(); }

bool CIoService::start() {
  if (m_thread.hasThread()) return true;
  // The guard goes in before the thread starts, so that run does not return at once for lack of
  // queued work.
  m_work.emplace(boost::asio::make_work_guard(m_context));
  if (!m_thread.start([this] { run(); })) {
    KLOG_SYSERR(LogLevel::Error, EAGAIN, "CPduApi::IoServiceThread: thread start failed");
    m_work.reset();
    return false;
  }
  m_threadId = m_thread.id();
  return true;
}

void CIoService::stop() {
  m_timer.cancel();
  m_work.reset();
  m_context.stop();
  m_thread.join();
}

void CIoService::run() {
  static constexpr const char* kName = "CPduApi::IoServiceThread::Run";
  KLOG_DEBUG("%s() started", kName);
  // An escaping exception ends m_context.run early, so the loop calls it again; only a normal
  // return, after stop, leaves the loop.
  for (;;) {
    try {
      m_context.run();
      break;
    } catch (const std::exception& e) {
      // A handler of a back end threw: log it and keep the service alive.
      KLOG_ERROR("%s(): handler failed: %s", kName, e.what());
    } catch (...) {
      KLOG_ERROR("%s(): handler failed", kName);
    }
  }
  KLOG_DEBUG("%s() terminated", kName);
}

}  // namespace kr7
