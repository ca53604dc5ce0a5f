#pragma once

#include <sys/types.h>
// ThreadExchange: answers the locator libraries over the mailslot
// "\\.\mailslot\kr7dvci_out" (version, device list, item list, shared log
// path and log mode).

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "discovery/CItemList.h"
#include "discovery/CResponseList.h"
#include "platform/Mailslot.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"

namespace kr7::discovery {

inline constexpr char kLogModeEvent[] = "Global\\MAREDO_LOGMODE";
inline constexpr char kLogModeMutex[] = "MUTEX_LOGMODE";
inline constexpr char kVersionText[] = "1.0.0.0";
// Records in one "GETINFO" reply at most (a reply must fit one mailslot message).
inline constexpr size_t kMaxReplyRecords = 500;

class CExchange {
 public:
  CExchange(CResponseList& responses, CItemList& items) : m_responses(responses), m_items(items) {}
  ~CExchange() { stop(); }
  CExchange(const CExchange&) = delete;
  CExchange& operator=(const CExchange&) = delete;

  // Creates the mailslot and starts the thread; false when either fails.
  bool start();
  void stop();

  // Carries out one message; returns the reply and the slot to send it to
  // (empty slot: no reply). Used by the thread, tests and the fuzzer.
  struct Outcome {
    std::string replySlot;
    std::vector<uint8_t> reply;
  };
  // sender: the user id the kernel reports for the message's sender. Only root and the
  // service's own user may change its log path or switch log mode.
  Outcome handle(const uint8_t* data, size_t size, uid_t sender);

 private:
  void run();
  Outcome command(const std::string& text, const std::string& replySlot, uid_t sender);

  CResponseList& m_responses;
  CItemList& m_items;
  platform::MailslotServer m_slot;
  platform::NamedEvent m_logMode;
  platform::NamedMutex m_logModeMutex;
  std::string m_logPath;
  std::string m_lastReplySlot;
  std::atomic<bool> m_run{false};
  std::thread m_thread;
};

}  // namespace kr7::discovery
