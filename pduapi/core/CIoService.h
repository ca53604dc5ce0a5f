// The asynchronous I/O service of the library and the thread that runs it.
// Timers and asynchronous socket work of the back ends run here; a work guard
// keeps the service running while it has nothing to do.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "platform/WorkerThread.h"

namespace kr7 {

class CIoService {
 public:
  CIoService();
  ~CIoService();
  CIoService(const CIoService&) = delete;
  CIoService& operator=(const CIoService&) = delete;

  // Starts the thread; false when it cannot be started.
  bool start();
  // Cancels the timer, stops the service and joins the thread (unless called
  // on the service thread itself, which is then left to end by itself).
  void stop();

  boost::asio::io_context& context() noexcept { return m_context; }
  bool isServiceThread() const noexcept { return std::this_thread::get_id() == m_threadId; }

 private:
  void run();

  boost::asio::io_context m_context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
  boost::asio::steady_timer m_timer;
  platform::WorkerThread m_thread;
  std::thread::id m_threadId;
};

}  // namespace kr7
