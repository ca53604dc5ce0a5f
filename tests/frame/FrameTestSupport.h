// Helpers of the API frame tests: a temporary machine root with its own
// configuration file, option strings with a log in the temporary folder,
// waits with a time limit, procfs counts and a watchdog.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace kr7::test {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls pred every 5 ms for at most limit; true when it held.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}
// Threads of this process (procfs).
inline int threadCount() { return countEntries("/proc/self/task"); }
// Open file descriptors of this process (the directory stream itself counts once).
inline int fdCount() { return countEntries("/proc/self/fd"); }

// A joined thread can stay listed in /proc/self/task for a moment after
// pthread_join returned (the kernel frees the task after clearing its tid):
// counts are compared after giving the machine up to five seconds to settle.
inline int threadCountSettledAt(int expected) {
  (void)waitFor([expected] { return threadCount() == expected; }, std::chrono::seconds(5));
  return threadCount();
}
inline int threadCountSettledBelow(int limit) {
  (void)waitFor([limit] { return threadCount() < limit; }, std::chrono::seconds(5));
  return threadCount();
}
// A baseline taken right after threads were joined.
inline int settledThreadCount() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return threadCount();
}

// Runs fn; if it does not return within the limit, the test program ends with
// a message (a deadlock cannot be recovered from inside the process).
inline void mustFinishWithin(std::chrono::seconds limit, const char* what, const std::function<void()>& fn) {
  std::promise<void> done;
  std::future<void> f = done.get_future();
  std::thread watchdog([&f, limit, what] {
    if (f.wait_for(limit) != std::future_status::ready) {
      std::cerr << "DEADLOCK: " << what << " did not finish within " << limit.count() << " s" << std::endl;
      std::_Exit(3);
    }
  });
  fn();
  done.set_value();
  watchdog.join();
}

// A gate the test opens for a waiting callback.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> g(m_mutex);
      m_open = true;
    }
    m_cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(m_mutex);
    return m_cv.wait_for(g, limit, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

}  // namespace kr7::test
