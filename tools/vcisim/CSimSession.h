// One host connection of the VCI simulator: decodes every message, logs it,
// keeps the connection's link table and ComParam blocks, and queues the
// answers (some of them delayed) that the scenario asks for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "pduapi/vci/CVciFrameReader.h"
#include "pduapi/vci/VciMessage.h"
#include "platform/UniqueFd.h"
#include "tools/vcisim/CSimScenario.h"

namespace kr7::vcisim {

class CVciSimulator;

class CSimSession {
 public:
  CSimSession(CVciSimulator& sim, int fd, unsigned id);
  ~CSimSession();  // stops and joins
  CSimSession(const CSimSession&) = delete;
  CSimSession& operator=(const CSimSession&) = delete;

  void start();
  void requestStop();
  bool finished() const noexcept { return m_finished.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  struct SimLink {
    vci::VciOpen open;
    Bytes appTransport;       // kind 0 block as last received
    Bytes physical;           // kind 1
    Bytes uridTable;          // kind 2 data (count byte and table)
    bool monitoring = false;  // a monitor link whose STARTCOMM runs
    std::uint32_t monitorCop = 0;
  };

  enum class OutKind { Message, Flood, Raw, Close, Reset };  // Flood: a message not logged one by one
  struct Out {
    Clock::time_point due;
    OutKind kind = OutKind::Message;
    Bytes bytes;  // a message payload, or raw stream bytes
    std::uint32_t hCoP = vci::kVciHcopSyncAnswer;
  };

  // The plan for answering one message, built from the fired fault rules.
  struct Plan {
    std::chrono::milliseconds delay{0};
    bool silence = false;
    bool close = false;
    bool closeAfter = false;
    bool reset = false;
    bool malformed = false;
    bool oversize = false;
    std::uint32_t flood = 0;  // unsolicited messages before the answer
    bool hasError = false;
    std::uint16_t errorCode = 0;
    bool hasRespond = false;
    Bytes respond;
    std::vector<std::uint16_t> acks;
    std::vector<std::uint16_t> linkEvents;
  };

  void run();
  bool readAvailable();
  void handle(const Bytes& payload);
  Plan plan(const SimEvent& event);
  // Queues the answers of one message following the plan.
  void answer(const Plan& p, std::uint16_t hCll, std::uint32_t hCoP, std::vector<Bytes> answers,
              std::chrono::milliseconds extraDelay = std::chrono::milliseconds(0));

  // Queues an outgoing item in due order.
  void queueOut(Out o);
  std::vector<Bytes> answerRequest(const vci::VciRequest& req, const Plan& p, std::chrono::milliseconds& delay);
  std::vector<Bytes> answerParam(const vci::VciParam& m);
  // Starts or stops a monitor link's receiving primitive.
  void noteMonitorRequest(const vci::VciRequest& req);
  // The bus frames of a request and its response, as responses on every
  // monitor link that watches the request's channel.
  std::vector<Bytes> monitoredTraffic(const vci::VciRequest& req, const std::vector<Bytes>& answers);
  std::vector<Bytes> answerIoc(const vci::VciIoc& m, const Plan& p);
  std::vector<Bytes> answerVehicleId(const vci::VciVehicleIdRequest& m, const Plan& p);
  // A VCI_CMD_VEHICLE_ID_RESPONSE carrying the entity's announcement.
  Bytes announcement(const SimDoIpEntity& e, std::uint64_t token) const;

  bool sendDue();
  bool sendBytes(const Bytes& bytes);
  void logTx(const Bytes& payload);
  std::uint32_t nowUs() const;
  void closeNow(bool reset);

  CVciSimulator& m_sim;
  std::mutex m_fdMutex;  // m_fd is closed by the session thread while stop() may shut it down
  platform::UniqueFd m_fd;
  unsigned m_id;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_finished{false};
  bool m_muted = false;
  bool m_ended = false;
  Clock::time_point m_start;
  Clock::time_point m_nextEcho;
  Clock::time_point m_nextAnnounce;
  CVciFrameReader m_reader;
  std::map<std::uint16_t, SimLink> m_links;
  std::deque<Out> m_out;                     // kept in due order
  std::uint32_t m_busFreeUs[3] = {0, 0, 0};  // CAN 1, CAN 2, K-Line: when the last monitored frame ended
  std::uint32_t m_ethSwitch = 0;
  std::uint32_t m_progVoltage = 0;
};

}  // namespace kr7::vcisim
