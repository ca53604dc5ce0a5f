#include "pduapi/core/CIoService.h"

#include <exception>
#include <system_error>

#include "pduapi/core/CLog.h"

namespace kr7 {

CIoService::CIoService() : m_timer(m_context) {}

CIoService::~CIoService() { stop(); }

bool CIoService::start() {
  if (m_thread.joinable()) return true;
  m_work.emplace(boost::asio::make_work_guard(m_context));
  try {
    m_thread = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    KLOG_SYSERR(LogLevel::Error, e.code().value(), "CPduApi::IoServiceThread: thread start failed");
    m_work.reset();
    return false;
  }
  m_threadId = m_thread.get_id();
  return true;
}

void CIoService::stop() {
  m_timer.cancel();
  m_work.reset();
  m_context.stop();
  if (m_thread.joinable()) {
    if (std::this_thread::get_id() == m_threadId)
      m_thread.detach();
    else
      m_thread.join();
  }
}

void CIoService::run() {
  static constexpr const char* kName = "CPduApi::IoServiceThread::Run";
  KLOG_DEBUG("%s() started", kName);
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
