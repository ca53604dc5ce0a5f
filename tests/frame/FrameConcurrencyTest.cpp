// Eight application threads call the exports at once while module events
// arrive and callbacks run (built and run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CModuleManager.h"
#include "pduapi/core/IReachabilityProbe.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/FakeModule.h"
#include "tests/support/TempRoot.h"

using namespace kr7;
using namespace kr7::test;

namespace {

// Called by the library on events. It counts each call and then empties the module's queue,
// destroying each item, so the API is re-entered from inside a callback.
std::atomic<int> g_callbacks{0};
extern "C" void drainCallback(T_PDU_EVT, UNUM32 hMod, UNUM32, void*, void*) {
  ++g_callbacks;
  PDU_EVENT_ITEM* ev = nullptr;
  while (PDUGetEventItem(hMod, PDU_HANDLE_UNDEF, &ev) == PDU_STATUS_NOERROR)
    PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev));
}

// Two FAKE targets in the INI give two fake modules, and the probe reports every target reachable.
// Connecting all modules and registering drainCallback system-wide must succeed before the threads
// start.
TEST(FrameConcurrency, EightThreadsCallTheExportsAtOnce) {
  TempRoot root;
  const auto dir = root.base() / "work";
  std::filesystem::create_directories(dir / "log");
  writeFile(dir / "PDUAPI.INI", "[SETTING]\nTargetIP1=10.0.0.1,FAKE\nTargetIP2=10.0.0.2,FAKE\n");
  CIniFile::get().usePath((dir / "PDUAPI.INI").string());
  auto probe = std::make_shared<CFakeProbe>();
  probe->setAll(true);
  TestServices services;
  services.probe = probe;
  services.addKinds([](CModuleKindRegistry& kinds) { registerFakeModuleKind(kinds, "FAKE"); });
  std::string options = "LogFilename='" + (dir / "log" / "pdu.log").string() + "' LogLevel='DEBUG'";
  ASSERT_EQ(services.construct(options.data(), nullptr), PDU_STATUS_NOERROR);
  const auto fakes = fakeModules();
  ASSERT_EQ(fakes.size(), 2u);
  ASSERT_EQ(PDUModuleConnect(PDU_HANDLE_UNDEF), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDURegisterEventCallback(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, drainCallback), PDU_STATUS_NOERROR);

  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  auto expect = [&](bool ok) {
    if (!ok) ++unexpected;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Even-numbered threads use the first fake and odd-numbered ones the second, and (t + i) % 9
      // staggers which call each thread makes.
      const UNUM32 hMod = fakes[static_cast<std::size_t>(t % 2)]->hMod();
      int i = 0;
      while (!stop.load()) {
        ++i;
        switch ((t + i) % 9) {
          case 0: {
            PDU_MODULE_ITEM* list = nullptr;
            expect(PDUGetModuleIds(&list) == PDU_STATUS_NOERROR);
            expect(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(list)) == PDU_STATUS_NOERROR);
            break;
          }
          case 1: {
            T_PDU_STATUS st = 0;
            UNUM32 ts = 0, x = 0;
            expect(PDUGetStatus(hMod, PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &st, &ts, &x) == PDU_STATUS_NOERROR);
            break;
          }
          case 2: {
            PDU_EVENT_ITEM* ev = nullptr;
            const T_PDU_ERROR r = PDUGetEventItem(hMod, PDU_HANDLE_UNDEF, &ev);
            if (ev != nullptr) PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(ev));
            // Another thread may disconnect this module at any moment, so not connected is
            // accepted too.
            expect(r == PDU_STATUS_NOERROR || r == PDU_ERR_EVENT_QUEUE_EMPTY || r == PDU_ERR_MODULE_NOT_CONNECTED);
            break;
          }
          case 3:
            // Switches between drainCallback and no callback; any result other than
            // PDU_ERR_FCT_FAILED is accepted.
            expect(PDURegisterEventCallback(hMod, PDU_HANDLE_UNDEF, (i & 1) != 0 ? drainCallback : nullptr) !=
                   PDU_ERR_FCT_FAILED);
            break;
          case 4: {
            UNUM32 ts = 0;
            expect(PDUGetTimestamp(hMod, &ts) == PDU_STATUS_NOERROR);
            break;
          }
          case 5: {
            UNUM32 id = 0;
            expect(PDUGetObjectId(PDU_OBJT_PROTOCOL, const_cast<char*>("iso_obd_on_k_line"), &id) ==
                       PDU_STATUS_NOERROR &&
                   id == 105);
            break;
          }
          case 6:
            // Threads 0 and 2 both use the first fake, so that module keeps going down and up
            // under the other six threads.
            if (t == 0) (void)PDUModuleDisconnect(hMod);
            if (t == 2) (void)PDUModuleConnect(hMod);
            break;
          case 7: {
            PDU_DATA_ITEM* out = nullptr;
            expect(PDUIoCtl(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, PDU_IOCTL_RESET, nullptr, &out) ==
                   PDU_ERR_INVALID_HANDLE);
            break;
          }
          default:
            // Pushes error events into the fake, and thread 1 also reports a module list change,
            // so callbacks run during the calls.
            fakes[static_cast<std::size_t>(t % 2)]->pushError(PDU_ERR_EVT_TX_ERROR, static_cast<UNUM32>(i));
            if (t == 1) CModuleManager::notifyModuleListChanged(static_cast<UNUM32>(i));
            break;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);
  // At least one callback must have run during the two seconds.
  EXPECT_GT(g_callbacks.load(), 0);
  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  // Fake modules are cleared only after PDUDestruct.
  clearFakeModules();
}

}  // namespace
