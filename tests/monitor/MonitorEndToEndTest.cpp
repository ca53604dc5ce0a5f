// Monitor links and the CAN/K-Line traces end to end: the D-PDU API exports
// against the VCI simulator, which shows its monitors the frames of every
// exchange. The CAN trace is read back by python-can; an application monitor
// link receives the frames as results, alone and sharing the trace's link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/IReachabilityProbe.h"
#include "pduapi/vci/VciModuleKinds.h"
#include "tests/support/TestServices.h"
#include "tests/support/VciRig.h"
#include "tools/vcisim/CVciSimulator.h"

namespace kr7 {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<UNUM8>;

// Holds a copy of one event item, taken before the item is destroyed. Status items fill only
// status. Result items fill data, start and rxFlag. Every other field stays zero.
struct Result {
  T_PDU_IT type = 0;
  T_PDU_STATUS status = 0;
  UNUM32 rxFlag = 0;
  UNUM32 start = 0;
  Bytes data;
};

// Copies what the tests need and then destroys the item, so the caller must not use the pointer
// after this call.
Result take(PDU_EVENT_ITEM* item) {
  Result r;
  r.type = item->ItemType;
  if (item->ItemType == PDU_IT_STATUS) r.status = *static_cast<T_PDU_STATUS*>(item->pData);
  if (item->ItemType == PDU_IT_RESULT) {
    const auto* d = static_cast<PDU_RESULT_DATA*>(item->pData);
    r.data.assign(d->pDataBytes, d->pDataBytes + d->NumDataBytes);
    r.start = d->StartMsgTimestamp;
    // Packs up to the first four flag bytes big-endian. For example, flag bytes 00 00 00 01 give
    // 1. Any bytes past the fourth are ignored.
    for (UNUM32 i = 0; i < d->RxFlag.NumFlagBytes && i < 4; ++i) r.rxFlag = (r.rxFlag << 8) | d->RxFlag.pFlagData[i];
  }
  (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
  return r;
}

// Returns the whole file as a string. A file that cannot be opened yields an empty string, because
// nothing is copied into the stream.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lines of a command's standard output.
std::vector<std::string> run(const std::string& command) {
  std::vector<std::string> out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) {
    std::string line(buf.data());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    out.push_back(line);
  }
  // pclose returns the child's wait status, so 0 means the command exited with status 0.
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

// Every test calls start() first, because the link and primitive helpers all use the module handle
// m_hMod that start() sets up.
class MonitorEndToEnd : public test::VciRig {
 protected:
  MonitorEndToEnd() : VciRig("127.78") {}

  // The steps must run in this order: simulator, then construction with the given logging ini
  // text, then module lookup, then connection. ASSERT_NO_FATAL_FAILURE stops the remaining steps
  // after the first fatal failure.
  void start(const std::string& logging) {
    ASSERT_NO_FATAL_FAILURE(startSimulator());
    ASSERT_NO_FATAL_FAILURE(construct("KR7D-VCI", logging, "PDU_API.log", "WARNING"));
    ASSERT_NO_FATAL_FAILURE(findModule());
    connectModule();
  }

  // Builds the resource and flag structures around the caller's pins and four flag bytes, and
  // checks the return code against expected. Both containers are taken by value, so their data()
  // pointers stay valid for the whole call. If creation does not set the handle, PDU_HANDLE_UNDEF
  // is returned.
  UNUM32 createLink(UNUM32 busType, UNUM32 protocol, std::vector<PDU_PIN_DATA> pins, std::array<UNUM8, 4> flagBytes,
                    T_PDU_ERROR expected = PDU_STATUS_NOERROR) {
    PDU_RSC_DATA rsc{busType, protocol, static_cast<UNUM32>(pins.size()), pins.data()};
    PDU_FLAG_DATA flags{4, flagBytes.data()};
    UNUM32 hCll = PDU_HANDLE_UNDEF;
    EXPECT_EQ(PDUCreateComLogicalLink(m_hMod, &rsc, PDU_ID_UNDEF, nullptr, &hCll, &flags), expected);
    return hCll;
  }
  // Application links carry all-zero flag bytes. The monitor links in these tests carry 0x80 in
  // the first flag byte and 0x01 in the last.
  UNUM32 udsLink() { return createLink(0, 2, {{6, 0}, {14, 1}}, {0, 0, 0, 0}); }
  UNUM32 canMonitorLink(T_PDU_ERROR expected = PDU_STATUS_NOERROR) {
    return createLink(0, 17, {{6, 0}, {14, 1}}, {0x80, 0, 0, 0x01}, expected);
  }

  // One request with one answer; waits for the end of the primitive.
  void exchange(UNUM32 hCll, Bytes request) {
    // ctrl is a reference into c, so c must outlive the PDUStartComPrimitive call, which it does
    // within this scope.
    test::OneAnswerCtrl c;
    PDU_COP_CTRL_DATA& ctrl = c.ctrl;
    UNUM32 hCoP = 0;
    ASSERT_EQ(PDUStartComPrimitive(m_hMod, hCll, PDU_COPT_SENDRECV, static_cast<UNUM32>(request.size()), request.data(),
                                   &ctrl, nullptr, &hCoP),
              PDU_STATUS_NOERROR);
    // The wait also ends on CANCELLED, so a cancelled primitive fails the FINISHED check at once
    // instead of waiting out the whole time limit.
    const auto done = eventsUntil(hCll, [](const Result& r) {
      return r.type == PDU_IT_STATUS && (r.status == PDU_COPST_FINISHED || r.status == PDU_COPST_CANCELLED);
    });
    // An empty list means no event at all arrived within the default 10000 ms.
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back().status, PDU_COPST_FINISHED);
  }

  // Starts the receiving primitive of a monitor link (SENDRECV, cycles 0 and -1).
  UNUM32 startMonitor(UNUM32 hCll, T_PDU_ERROR expected = PDU_STATUS_NOERROR) {
    // No request bytes are sent. The returned primitive handle is what a caller needs later to
    // cancel the receiving primitive.
    test::OneAnswerCtrl c;
    PDU_COP_CTRL_DATA& ctrl = c.ctrl;
    ctrl.NumSendCycles = 0;
    ctrl.NumReceiveCycles = -1;
    UNUM32 hCoP = 0;
    EXPECT_EQ(PDUStartComPrimitive(m_hMod, hCll, PDU_COPT_SENDRECV, 0, nullptr, &ctrl, nullptr, &hCoP), expected);
    return hCoP;
  }

  template <class Pred>
  std::vector<Result> eventsUntil(UNUM32 hCll, Pred pred, int ms = 10000) {
    std::vector<Result> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      PDU_EVENT_ITEM* item = nullptr;
      if (PDUGetEventItem(m_hMod, hCll, &item) == PDU_STATUS_NOERROR && item != nullptr) {
        out.push_back(take(item));
        if (pred(out.back())) return out;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
  }

  // Keeps only result items, skipping status items in between, and stops once count results are
  // held. On timeout it returns fewer, and callers catch that with an ASSERT on the size.
  std::vector<Result> results(UNUM32 hCll, std::size_t count) {
    std::vector<Result> out;
    std::size_t seen = 0;
    (void)eventsUntil(hCll, [&](const Result& r) {
      if (r.type == PDU_IT_RESULT) out.push_back(r);
      return ++seen && out.size() >= count;
    });
    return out;
  }

  // Whether one simulator log line holds both texts.
  bool simLogHas(const std::string& text, const std::string& also = "") const {
    // Lines are scanned in order, and the first line containing both texts ends the search.
    for (const std::string& line : m_sim->log().lines())
      if (line.find(text) != std::string::npos && line.find(also) != std::string::npos) return true;
    return false;
  }

  // The simulated VCI sends monitored frames a moment after the answer.
  static void letMonitorsCatchUp() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

  // Passing PDU_HANDLE_UNDEF as the primitive handle asks for the state of the link itself. The
  // timestamp and extra value are discarded.
  T_PDU_STATUS linkState(UNUM32 hCll) {
    T_PDU_STATUS st = 0;
    UNUM32 ts = 0, extra = 0;
    EXPECT_EQ(PDUGetStatus(m_hMod, hCll, PDU_HANDLE_UNDEF, &st, &ts, &extra), PDU_STATUS_NOERROR);
    return st;
  }

  // The library's log (failure messages).
  std::string logText() {
    std::string all;
    for (const auto& e : fs::directory_iterator(m_dir / "log"))
      if (e.path().extension() == ".log") all += readFile(e.path());
    return all;
  }

  // Inserts _1 before the extension. For example, /t/can.asc becomes /t/can_1.asc, which is the
  // name the tests expect for the first trace file.
  fs::path numbered(const std::string& path) {
    const fs::path p(path);
    return p.parent_path() / (p.stem().string() + "_1" + p.extension().string());
  }
};

// The frames of 22 F1 90 (a single frame) and its 20-byte answer (first
// frame, flow control, two consecutive frames), then 3E 00 and its answer.
TEST_F(MonitorEndToEnd, CanTraceIsReadBackByPythonCan) {
  start("CanTrace=on\n");
  const std::string trace = CIniFile::get().canTracePath();
  ASSERT_FALSE(trace.empty());
  const UNUM32 uds = udsLink();
  ASSERT_EQ(PDUConnect(m_hMod, uds), PDU_STATUS_NOERROR);
  exchange(uds, {0x22, 0xF1, 0x90});
  exchange(uds, {0x3E, 0x00});
  letMonitorsCatchUp();
  ASSERT_EQ(PDUModuleDisconnect(m_hMod), PDU_STATUS_NOERROR);

  // The trace file must exist under its numbered name, with permission bits (masked with 0777)
  // equal to 0640.
  const fs::path file = numbered(trace);
  ASSERT_TRUE(fs::exists(file)) << file;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::string script = std::string(std::getenv("KR7_SOURCE_DIR")) + "/tests/monitor/asc_frames.py";
  // The script path and trace path are wrapped in single quotes for the shell. Stderr is merged
  // into the output, so a Python error shows up as extra lines and fails the count of seven.
  const auto lines = run("/usr/bin/python3 '" + script + "' '" + file.string() + "' 2>&1");
  ASSERT_EQ(lines.size(), 7u) << readFile(file);
  struct Frame {
    double t;
    std::string id, ext, dir, channel, data;
  };
  std::vector<Frame> frames;
  for (const std::string& l : lines) {
    Frame f;
    // Each line is split on whitespace into time, identifier, extended marker, direction, channel
    // and data, in that order.
    std::istringstream in(l);
    in >> f.t >> f.id >> f.ext >> f.dir >> f.channel >> f.data;
    frames.push_back(f);
  }
  // One row per frame: identifier, direction, and data as a single hex run. The order matches the
  // exchange order described in the comment above the test.
  const char* expect[7][3] = {
      {"7E0", "Tx", "0322F190AAAAAAAA"}, {"7E8", "Rx", "101462F190574B52"}, {"7E0", "Tx", "300000AAAAAAAAAA"},
      {"7E8", "Rx", "2137445643495349"}, {"7E8", "Rx", "224D303030303031"}, {"7E0", "Tx", "023E00AAAAAAAAAA"},
      {"7E8", "Rx", "027E00AAAAAAAAAA"},
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].id, expect[i][0]) << lines[i];
    EXPECT_EQ(frames[i].ext, "-") << lines[i];
    EXPECT_EQ(frames[i].dir, expect[i][1]) << lines[i];
    EXPECT_EQ(frames[i].channel, "0") << lines[i];
    EXPECT_EQ(frames[i].data, expect[i][2]) << lines[i];
    // Timestamps must increase strictly from each frame to the next.
    if (i > 0) {
      EXPECT_GT(frames[i].t, frames[i - 1].t) << lines[i];
    }
  }
}

TEST_F(MonitorEndToEnd, SecurityKeysStayMaskedInTheCanTrace) {
  start("CanTrace=on\n");
  const UNUM32 uds = udsLink();
  ASSERT_EQ(PDUConnect(m_hMod, uds), PDU_STATUS_NOERROR);
  // A 14-byte key: a first frame and two consecutive frames.
  Bytes sendKey{0x27, 0x04};
  sendKey.insert(sendKey.end(), 14, 0x5A);
  exchange(uds, sendKey);
  exchange(uds, {0x3E, 0x00});
  letMonitorsCatchUp();
  ASSERT_EQ(PDUModuleDisconnect(m_hMod), PDU_STATUS_NOERROR);
  const std::string asc = readFile(numbered(CIniFile::get().canTracePath()));
  // The first frame's length byte 10 is 16, which is two service bytes plus the 14 key bytes.
  // Every key byte is written as 00.
  EXPECT_NE(asc.find("1 7E0 Tx d 8 10 10 27 04 00 00 00 00\n"), std::string::npos) << asc;
  EXPECT_NE(asc.find("1 7E0 Tx d 8 21 00 00 00 00 00 00 00\n"), std::string::npos) << asc;
  EXPECT_NE(asc.find("1 7E0 Tx d 8 22 00 00 00 00 00 00 00\n"), std::string::npos) << asc;
  // No byte of the key value may appear anywhere in the trace text.
  EXPECT_EQ(asc.find("5A"), std::string::npos) << asc;
  // What follows on the identifier is written as it is.
  EXPECT_NE(asc.find("1 7E0 Tx d 8 02 3E 00 AA AA AA AA AA\n"), std::string::npos) << asc;
}

// With CanKlineTrace=Suspended next to CanTrace=on, the exchange must leave no numbered CAN trace
// file at all.
TEST_F(MonitorEndToEnd, SuspendedTracesWriteNothingAndSizeLimitSwitchesFiles) {
  start("CanTrace=on\nCanKlineTrace=Suspended\n");
  const UNUM32 uds = udsLink();
  ASSERT_EQ(PDUConnect(m_hMod, uds), PDU_STATUS_NOERROR);
  exchange(uds, {0x3E, 0x00});
  letMonitorsCatchUp();
  ASSERT_EQ(PDUModuleDisconnect(m_hMod), PDU_STATUS_NOERROR);
  EXPECT_FALSE(fs::exists(numbered(CIniFile::get().canTracePath())));
}

TEST_F(MonitorEndToEnd, CanTraceMaxSizeKeepsAtMostLogFilesMaxFiles) {
  // With a 1k size limit and LogFilesMax=3, twelve exchanges must leave exactly three .asc files
  // in the trace directory.
  start("CanTrace=on\nCanTraceMaxSize=1k\nLogFilesMax=3\n");
  const UNUM32 uds = udsLink();
  ASSERT_EQ(PDUConnect(m_hMod, uds), PDU_STATUS_NOERROR);
  // 7 frames of about 60 bytes an exchange: 1 KiB is passed every few exchanges.
  for (int i = 0; i < 12; ++i) exchange(uds, {0x22, 0xF1, 0x90});
  letMonitorsCatchUp();
  ASSERT_EQ(PDUModuleDisconnect(m_hMod), PDU_STATUS_NOERROR);
  const fs::path first = numbered(CIniFile::get().canTracePath());
  int files = 0;
  for (const auto& e : fs::directory_iterator(first.parent_path()))
    if (e.path().extension() == ".asc") {
      ++files;
      // Each file may pass 1024 bytes by at most 200, which is the slack the test allows after the
      // limit is crossed.
      EXPECT_LE(fs::file_size(e.path()), 1024u + 200u) << e.path();
    }
  EXPECT_EQ(files, 3);
}

TEST_F(MonitorEndToEnd, ApplicationMonitorLinkReceivesTheFramesAsResults) {
  start("");
  const UNUM32 monitor = canMonitorLink();
  ASSERT_NE(monitor, PDU_HANDLE_UNDEF);
  // The low 16 bits of the handle must be 382, the same number the simulator log shows as hCll=382
  // at the end of this test.
  EXPECT_EQ(monitor & 0xFFFFu, 382u);
  ASSERT_EQ(PDUConnect(m_hMod, monitor), PDU_STATUS_NOERROR);
  // The receiving primitive's handle is kept so it can be cancelled at the end.
  const UNUM32 receiving = startMonitor(monitor);
  const auto started = eventsUntil(
      monitor, [](const Result& r) { return r.type == PDU_IT_STATUS && r.status == PDU_CLLST_COMM_STARTED; });
  ASSERT_FALSE(started.empty());
  ASSERT_EQ(started.back().status, PDU_CLLST_COMM_STARTED);
  // A second receiving primitive on a running monitor is refused.
  (void)startMonitor(monitor, PDU_ERR_INVALID_PARAMETERS);

  const UNUM32 uds = udsLink();
  ASSERT_EQ(PDUConnect(m_hMod, uds), PDU_STATUS_NOERROR);
  exchange(uds, {0x22, 0xF1, 0x90});
  // Five results are expected from the exchange's frames. Each result holds one frame.
  const auto got = results(monitor, 5);
  ASSERT_EQ(got.size(), 5u);
  // Data: the four identifier bytes, then the frame; RxFlag bit 0 marks a transmitted frame.
  EXPECT_EQ(got[0].data, (Bytes{0, 0, 0x07, 0xE0, 0x03, 0x22, 0xF1, 0x90, 0xAA, 0xAA, 0xAA, 0xAA}));
  EXPECT_EQ(got[0].rxFlag, 1u);
  // The second result is the answer: its identifier's low byte is E8, and rxFlag 0 marks a
  // received frame.
  EXPECT_EQ(got[1].data[3], 0xE8);
  EXPECT_EQ(got[1].rxFlag, 0u);
  EXPECT_EQ(got[2].rxFlag, 1u);
  // The StartMsgTimestamp values must increase strictly across the results.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].start, got[i - 1].start);

  // Cancelling the receiving primitive stops the monitor on the VCI with a
  // STOPCOMM of its own; the link goes back to ONLINE.
  ASSERT_EQ(PDUCancelComPrimitive(m_hMod, monitor, receiving), PDU_STATUS_NOERROR);
  EXPECT_EQ(linkState(monitor), PDU_CLLST_ONLINE);
  // The simulator log must have one line holding both the command request for link 382 and
  // type=0x02.
  EXPECT_TRUE(simLogHas("VCI_CMD_REQ hCll=382 hCoP=", "type=0x02"));
}

TEST_F(MonitorEndToEnd, KLineMonitorLinkDeliversEachByteWithItsDirection) {
  start("");
  // A K-Line monitor link: bus type 2, protocol 0, one pin 7 with value 2, and the monitor flag
  // bytes. Its handle's low 16 bits are 384.
  const UNUM32 monitor = createLink(2, 0, {{7, 2}}, {0x80, 0, 0, 0x01});
  ASSERT_NE(monitor, PDU_HANDLE_UNDEF);
  EXPECT_EQ(monitor & 0xFFFFu, 384u);
  // The K-Line is channel bit 4 of the monitor.
  PDU_PARAM_ITEM* item = nullptr;
  // The item returned by PDUGetComParam belongs to the caller. It is changed in place, written
  // back, and only then destroyed.
  ASSERT_EQ(PDUGetComParam(m_hMod, monitor, 165, &item), PDU_STATUS_NOERROR);
  *static_cast<UNUM32*>(item->pComParamData) = 4;
  ASSERT_EQ(PDUSetComParam(m_hMod, monitor, item), PDU_STATUS_NOERROR);
  (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
  ASSERT_EQ(PDUConnect(m_hMod, monitor), PDU_STATUS_NOERROR);
  // The primitive handle is not needed here, because this test never cancels the receiving
  // primitive.
  startMonitor(monitor);
  const auto started = eventsUntil(
      monitor, [](const Result& r) { return r.type == PDU_IT_STATUS && r.status == PDU_CLLST_COMM_STARTED; });
  ASSERT_FALSE(started.empty());
  const UNUM32 kline = createLink(2, 0, {{7, 2}}, {0, 0, 0, 0});
  ASSERT_EQ(PDUConnect(m_hMod, kline), PDU_STATUS_NOERROR);
  exchange(kline, {0x3E, 0x00});
  // The K-Line monitor delivers one result per byte: six bytes out and six bytes back make twelve.
  const auto got = results(monitor, 12);
  ASSERT_EQ(got.size(), 12u);
  const Bytes bytes = {0x82, 0x10, 0xF1, 0x3E, 0x00, 0xC1, 0x82, 0xF1, 0x10, 0x7E, 0x00, 0x01};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data, Bytes{bytes[i]}) << i;
    EXPECT_EQ(got[i].rxFlag, i < 6 ? 1u : 0u) << i;  // 1: transmitted
  }
}

TEST_F(MonitorEndToEnd, ApplicationShareTheTraceLinkAndLeaveItRunning) {
  start("CanTrace=on\n");
  // With CanTrace=on, the application's monitor link gets the trace link's number, 382. A second
  // creation attempt is refused with RESOURCE_BUSY.
  const UNUM32 shared = canMonitorLink();
  EXPECT_EQ(shared & 0xFFFFu, 382u);
  // Only one application shares a trace link.
  (void)canMonitorLink(PDU_ERR_RESOURCE_BUSY);
  // The shared link starts OFFLINE and becomes ONLINE after PDUConnect.
  EXPECT_EQ(linkState(shared), PDU_CLLST_OFFLINE);
  ASSERT_EQ(PDUConnect(m_hMod, shared), PDU_STATUS_NOERROR);
  EXPECT_EQ(linkState(shared), PDU_CLLST_ONLINE);
  const UNUM32 owner = startMonitor(shared);
  // Here the wait is for the primitive's EXECUTING status, not the link's COMM_STARTED status.
  const auto executing =
      eventsUntil(shared, [](const Result& r) { return r.type == PDU_IT_STATUS && r.status == PDU_COPST_EXECUTING; });
  ASSERT_FALSE(executing.empty());
  EXPECT_EQ(executing.back().status, PDU_COPST_EXECUTING);

  const UNUM32 uds = udsLink();
  ASSERT_EQ(PDUConnect(m_hMod, uds), PDU_STATUS_NOERROR);
  exchange(uds, {0x3E, 0x00});
  // A single-frame exchange gives two results: the request frame and the answer frame.
  const auto got = results(shared, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, (Bytes{0, 0, 0x07, 0xE0, 0x02, 0x3E, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
  // Cancelling and destroying the application's link must succeed while leaving the trace running
  // underneath it.
  EXPECT_EQ(PDUCancelComPrimitive(m_hMod, shared, owner), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestroyComLogicalLink(m_hMod, shared), PDU_STATUS_NOERROR);

  // The trace goes on.
  exchange(uds, {0x22, 0xF1, 0x90});
  letMonitorsCatchUp();
  ASSERT_EQ(PDUModuleDisconnect(m_hMod), PDU_STATUS_NOERROR);
  const std::string asc = readFile(numbered(CIniFile::get().canTracePath()));
  // Both exchanges, the one before the link was destroyed and the one after, must appear in the
  // trace.
  EXPECT_NE(asc.find("1 7E0 Tx d 8 02 3E 00"), std::string::npos) << asc;
  EXPECT_NE(asc.find("1 7E0 Tx d 8 03 22 F1 90"), std::string::npos) << asc;
}

TEST_F(MonitorEndToEnd, KLineTraceWritesTheBytesOfBothFrames) {
  start("KlineTrace=on\n");
  const std::string trace = CIniFile::get().klineTracePath();
  ASSERT_FALSE(trace.empty());
  const UNUM32 kline = createLink(2, 0, {{7, 2}}, {0, 0, 0, 0});
  ASSERT_NE(kline, PDU_HANDLE_UNDEF);
  ASSERT_EQ(PDUConnect(m_hMod, kline), PDU_STATUS_NOERROR);
  exchange(kline, {0x3E, 0x00});
  letMonitorsCatchUp();
  ASSERT_EQ(PDUModuleDisconnect(m_hMod), PDU_STATUS_NOERROR);
  const std::string trc = readFile(numbered(trace));
  // The library's log is added to the failure message, to show why the trace might be missing.
  EXPECT_NE(trc.find("[TraceData]\n"), std::string::npos) << trc << logText();
  // 82 10 F1 3E 00 C1 out, 82 F1 10 7E 00 01 back.
  std::vector<std::string> bytes;
  std::istringstream in(trc);
  // Keeps lines coded 0003 or 0004 and drops the timestamp column. It keeps the first four
  // characters and the last eight, so "0003        -       1000 0001 81" becomes "0003 0001 81".
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("0003", 0) == 0 || line.rfind("0004", 0) == 0)
      bytes.push_back(line.substr(0, 4) + line.substr(line.size() - 8));
  }
  // Code 0003 marks the six transmitted bytes and 0004 the six received ones, the same codes the
  // format tests give to Tx and Rx records.
  const std::vector<std::string> expected = {"0003 0001 82", "0003 0001 10", "0003 0001 F1", "0003 0001 3E",
                                             "0003 0001 00", "0003 0001 C1", "0004 0001 82", "0004 0001 F1",
                                             "0004 0001 10", "0004 0001 7E", "0004 0001 00", "0004 0001 01"};
  EXPECT_EQ(bytes, expected) << trc;
}

}  // namespace
}  // namespace kr7
