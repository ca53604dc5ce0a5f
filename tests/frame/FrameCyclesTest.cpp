// 100 construct/destruct cycles in one process leave no thread, file
// descriptor or memory behind (memory: LeakSanitizer in the sanitizer build).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "pdu_api.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/IReachabilityProbe.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/FakeModule.h"
#include "tests/support/TempRoot.h"

using namespace kr7;
using namespace kr7::test;

namespace {

std::atomic<int> g_calls{0};
// Counts the call and then drains the module's queue, destroying each event item.
extern "C" void countCallback(T_PDU_EVT, UNUM32 hMod, UNUM32, void*, void*) {
  ++g_calls;
  PDU_EVENT_ITEM* ev = nullptr;
  while (PDUGetEventItem(hMod, PDU_HANDLE_UNDEF, &ev) == PDU_STATUS_NOERROR)
    PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev));
}

// Each cycle constructs and registers a callback on a module that is not yet connected, which is
// refused, then connects and registers again. It pushes one error event and waits up to about two
// seconds for the callback before destructing.
TEST(FrameCycles, HundredCyclesLeaveNothingBehind) {
  TempRoot root;
  const auto dir = root.base() / "work";
  std::filesystem::create_directories(dir / "log");
  writeFile(dir / "PDUAPI.INI", "[SETTING]\nTargetIP1=10.0.0.1,FAKE,77\n");
  CIniFile::get().usePath((dir / "PDUAPI.INI").string());
  auto probe = std::make_shared<CFakeProbe>();
  probe->setAll(true);
  TestServices services;
  services.probe = probe;
  services.addKinds([](CModuleKindRegistry& kinds) { registerFakeModuleKind(kinds, "FAKE"); });
  std::string options = "LogFilename='" + (dir / "log" / "pdu.log").string() + "' LogLevel='DEBUG'";

  // One cycle first, so that lazily made process-wide objects exist.
  auto cycle = [&](int i) {
    ASSERT_EQ(services.construct(options.data(), nullptr), PDU_STATUS_NOERROR) << i;
    auto fakes = fakeModules();
    ASSERT_FALSE(fakes.empty());
    const UNUM32 hMod = fakes.back()->hMod();
    ASSERT_EQ(PDURegisterEventCallback(hMod, PDU_HANDLE_UNDEF, countCallback), PDU_ERR_MODULE_NOT_CONNECTED);
    ASSERT_EQ(PDUModuleConnect(hMod), PDU_STATUS_NOERROR);
    ASSERT_EQ(PDURegisterEventCallback(hMod, PDU_HANDLE_UNDEF, countCallback), PDU_STATUS_NOERROR);
    const int before = g_calls.load();
    fakes.back()->pushError(PDU_ERR_EVT_RX_TIMEOUT, static_cast<UNUM32>(i));
    // Destruct drops callbacks still queued: let this one run, so that every cycle has one.
    for (int wait = 0; wait < 2000 && g_calls.load() == before; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PDU_MODULE_ITEM* list = nullptr;
    ASSERT_EQ(PDUGetModuleIds(&list), PDU_STATUS_NOERROR);
    ASSERT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(list)), PDU_STATUS_NOERROR);
    ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR) << i;
    clearFakeModules();
  };
  cycle(-1);
  const int threads = settledThreadCount();
  const int fds = fdCount();
  for (int i = 0; i < 100; ++i) {
    cycle(i);
    // A failed ASSERT only leaves the lambda, so the loop stops here on a fatal failure.
    if (HasFatalFailure()) break;
  }
  EXPECT_EQ(threadCountSettledAt(threads), threads);
  EXPECT_EQ(fdCount(), fds);
  // Each of the 100 counted cycles waits for its own callback.
  EXPECT_GE(g_calls.load(), 100);
}

}  // namespace
