// The fixture of the bridge tests that need no network: a machine root of
// their own, the locator's "Library" value pointing at the scripted stand-in,
// cycles with the VCI kinds and the real bridge, an in-process VCI simulator
// on a loopback address of its own, and the stand-in's control functions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "CycleProbes.h"
#include "pdu_api.h"
#include "platform/DynamicLibrary.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestServices.h"
#include "tools/vcisim/CVciSimulator.h"

namespace kr7::test {

// A loopback address no other test of this process uses.
std::string nextLoopbackAddress();

struct FakeLocator {
  platform::DynamicLibrary library;
  void (*device)(const char*, const char*, const char*) = nullptr;
  void (*script)(int, int, int) = nullptr;
  int (*count)(const char*) = nullptr;
  void (*reset)() = nullptr;
  int (*logMode)(int, const char*) = nullptr;
  bool load(const std::string& path);
};

class BridgeRig : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Points the locator's "Library" value at path (text as given).
  void setLibrary(const std::string& path);
  // The configuration of the cycles: TargetIP1 as given (empty: none).
  void writeIni(const std::string& target1);
  // Constructs with the log in the test's folder, or with no log at all.
  T_PDU_ERROR construct(bool withLog = true);
  // Starts the simulator and lists it as the stand-in's device.
  void startVci(const std::string& serial = "1234567", const std::string& status = "0040");
  // The module handles now listed, and their additional information.
  std::vector<ListedModule> modules() { return listedModules(); }
  std::string logText() const;

  std::unique_ptr<TempRoot> m_root;
  std::filesystem::path m_dir;
  TestServices m_services;
  FakeLocator m_fake;
  std::string m_address;
  std::unique_ptr<vcisim::CVciSimulator> m_sim;
};

}  // namespace kr7::test
