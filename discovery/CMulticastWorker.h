#pragma once
// The per-interface worker of the multicast discovery: it sends requests to
// the request group while it holds the requesting role, hands the role over
// when it hears another host's request, and takes it back after "Time Master"
// of silence. Two receivers (ThreadMulticastReceive) listen on the request
// and the response group of its interface; the response receiver stores the
// answers in the lists.

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "discovery/CItemList.h"
#include "discovery/CResponseList.h"
#include "discovery/DiscoverySettings.h"
#include "platform/UniqueFd.h"

namespace kr7::discovery {

struct WorkerKey {
  int family = 4;        // 4 or 6
  in_addr address{};     // IPv4 workers
  in_addr netmask{};     // IPv4 workers
  unsigned ifIndex = 0;  // the interface (both families)

  // The four bytes of the key in memory order, "%u.%u.%u.%u".
  std::string keyText() const;
};

class CMulticastWorker;

// One receiving socket and its thread.
class CMulticastReceive {
 public:
  CMulticastReceive(CMulticastWorker& worker, bool responseGroup) : m_worker(worker), m_response(responseGroup) {}
  ~CMulticastReceive() { stop(); }
  CMulticastReceive(const CMulticastReceive&) = delete;
  CMulticastReceive& operator=(const CMulticastReceive&) = delete;

  // Opens, binds and joins; returns 0 or an errno value.
  int open();
  bool start();
  void stop();

  // Handles one datagram (also used by tests and the fuzzer through the worker).
  void handleDatagram(const uint8_t* data, size_t size, const std::string& senderText, bool senderIsV6);

 private:
  void run();

  CMulticastWorker& m_worker;
  const bool m_response;
  platform::UniqueFd m_fd;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class CMulticastWorker {
 public:
  CMulticastWorker(const WorkerKey& key, CResponseList* responses, CItemList* items);
  ~CMulticastWorker() { stop(); }
  CMulticastWorker(const CMulticastWorker&) = delete;
  CMulticastWorker& operator=(const CMulticastWorker&) = delete;

  bool start();
  // Clears the run flag and waits for the thread.
  void stop();
  void requestStop();

  const WorkerKey& key() const { return m_key; }
  CResponseList* responses() const { return m_responses; }
  CItemList* items() const { return m_items; }
  const DiscoverySettings& settings() const { return m_settings; }
  bool isRequesting() const { return m_requesting.load(); }
  unsigned long threadId() const { return m_tid.load(); }

  // Signals from the receivers.
  void responseSeen();
  void requestHeard();

  // Sends one request on this interface; true when all 43 bytes went out.
  bool sendRequest();

 private:
  void run();
  void wake();

  WorkerKey m_key;
  CResponseList* m_responses;
  CItemList* m_items;
  DiscoverySettings m_settings;
  std::atomic<bool> m_run{false};
  std::atomic<bool> m_responseSeen{false};
  std::atomic<bool> m_requestHeard{false};
  std::atomic<bool> m_requesting{true};
  std::atomic<unsigned long> m_tid{0};
  std::mutex m_waitLock;
  std::condition_variable m_wake;
  std::thread m_thread;
};

}  // namespace kr7::discovery
