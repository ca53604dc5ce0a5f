// kr7dvci-locate's input handling and kr7dvci-locate-register, as a person
// or an installer runs them. No VCI and no network needed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "locate/Locator.h"
#include "platform/Registry.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/SimulatedVcis.h"
#include "tests/support/TempRoot.h"

namespace kr7::locate {
namespace {

using test::buildPath;
using test::readFile;

// Gtest builds a new fixture for each test, so each test gets its own TempRoot. m_out holds only
// the output of the most recent run() call.
class ToolTest : public ::testing::Test {
 protected:
  // Runs a program and returns its exit status; its output lands in m_out.
  int run(const std::vector<std::string>& argv) {
    // The output file is deleted before the child starts. A run that writes nothing then reads
    // back as empty instead of showing the previous run's text.
    const std::string out = (m_root.base() / "out.txt").string();
    std::remove(out.c_str());
    test::ChildProcess child = test::startProgram(argv, out);
    const int status = child.wait(20000);
    // The file is read only after wait() returns, so m_out holds everything the program wrote.
    m_out = readFile(out);
    return status;
  }

  test::TempRoot m_root;
  std::string m_out;
};

// Each malformed command must end with exit status 2 and exactly one output line that starts with
// the tool's name prefix. The help command is the contrast case: it exits with 0 and its text
// lists the is-paired command.
TEST_F(ToolTest, BadInputGivesOneLineAndStatusTwo) {
  const std::string tool = buildPath("tools/kr7dvci-locate/kr7dvci-locate");
  // The cases are: no command at all, an unknown command, an unknown option, a non-numeric --wait,
  // lock with no argument, lock with a non-numeric or eight-digit argument, a negative --hold,
  // is-paired with a bad argument, and pair with a 40-character argument.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"frobnicate"},
                                               {"list", "--bogus"},
                                               {"list", "--wait", "x"},
                                               {"lock"},
                                               {"lock", "12a"},
                                               {"lock", "12345678"},
                                               {"lock", "1001", "--hold", "-1"},
                                               {"is-paired", "x"},
                                               {"pair", std::string(40, 'h')}}) {
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), args.begin(), args.end());
    // With no arguments, args[0] does not exist, so the failure message uses an empty label in
    // that case.
    EXPECT_EQ(run(argv), 2) << (args.empty() ? "" : args[0]);
    // Counting newlines checks that the error is a single line rather than a multi-line usage
    // text.
    EXPECT_EQ(std::count(m_out.begin(), m_out.end(), '\n'), 1) << m_out;
    // rfind(prefix, 0) == 0 is a starts-with test, because rfind from position 0 can only match at
    // the very start.
    EXPECT_EQ(m_out.rfind("kr7dvci-locate: ", 0), 0u) << m_out;
  }
  EXPECT_EQ(run({tool, "help"}), 0);
  EXPECT_NE(m_out.find("is-paired"), std::string::npos) << m_out;
}

// With nothing answering, list --json --wait 0 must exit with 0 and print exactly an empty JSON
// array and a newline.
TEST_F(ToolTest, ListWithoutAServiceIsEmptyNotAnError) {
  EXPECT_EQ(run({buildPath("tools/kr7dvci-locate/kr7dvci-locate"), "list", "--json", "--wait", "0"}), 0);
  EXPECT_EQ(m_out, "[]\n");
}

TEST_F(ToolTest, TheLibraryShowsItsExportsAndNothingElse) {
  // RTLD_NOW resolves every undefined symbol when the library loads, so a missing dependency fails
  // here and not at the first call. RTLD_LOCAL keeps the library's symbols out of the global
  // namespace.
  void* library = ::dlopen(buildPath("locate/KR7DVCILocate64.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  for (const char* name : {"Initialize",
                           "Deinitialize",
                           "GetDeviceList",
                           "LockDevice",
                           "UnlockDevice",
                           "GetInfoWLAN",
                           "GetRunningModules",
                           "RequestModules",
                           "UpdateStatus",
                           "GetError",
                           "Ioctl",
                           "GetDeviceListEx",
                           "GetDeviceItems",
                           "BaseInitialize",
                           "BaseDeinitialize",
                           "BaseRegisterStatusEvent",
                           "BaseGetStatus",
                           "BaseSetLogPath",
                           "BaseStartLog",
                           "BaseStopLog",
                           "BaseSetVCIIdentification",
                           "BaseIsPaired",
                           "BasePairDevice",
                           "BaseGetDeviceVersions",
                           "BaseGetChannelsWLANAP",
                           "BaseGetParamWLANIF",
                           "BaseGetParamWLANAP",
                           "BaseSetParamWLANIF",
                           "BaseSetParamWLANAP",
                           "BaseSelfTest",
                           "BaseResetToFactorySettings",
                           "BaseGetPowerManagement",
                           "BaseSetPowerManagement",
                           "DiagRegisterLogCallback",
                           "DiagRegisterStatusCallback",
                           "BaseGetWLANMACAddress",
                           "BaseNeedUpdateBeforeConfiguration",
                           "BaseWLANIFTest",
                           "BaseGetInternalLogFiles",
                           "BaseRemoveInternalLogFiles",
                           "BaseGetParamVehicleInterface",
                           "BaseSetParamVehicleInterface",
                           "DllRegisterServer",
                           "DllUnregisterServer"})
    EXPECT_NE(::dlsym(library, name), nullptr) << name;
  // This is the Itanium-mangled name of kr7::locate::Locator::instance(). Internal C++ symbols
  // must not be visible from the library, only the listed exports.
  EXPECT_EQ(::dlsym(library, "_ZN3kr76locate7Locator8instanceEv"), nullptr);
  using GetRunning = int (*)();
  // GetRunningModules is called as a function taking no arguments and returning int, and the
  // result must be 9.
  EXPECT_EQ(reinterpret_cast<GetRunning>(::dlsym(library, "GetRunningModules"))(), 9);
}

// The register tool is run three ways: plain to register, with --unregister to remove, and with an
// unknown option, which must give status 2.
TEST_F(ToolTest, RegisterWritesTheLibraryPathAndUnregisterRemovesIt) {
  ASSERT_EQ(run({buildPath("tools/kr7dvci-locate/kr7dvci-locate-register")}), 0) << m_out;
  platform::RegistryKey key;
  // The Library value must name the built .so file. The Module Versions\DUMMY\1.0.0 subkey must
  // hold an Image Boot Timeout DWORD of 20000.
  ASSERT_EQ(platform::RegistryKey::open(platform::Hive::LocalMachine, kVendorKey, key), platform::RegStatus::Ok);
  std::string library;
  ASSERT_EQ(key.getString("Library", library), platform::RegStatus::Ok);
  EXPECT_NE(library.find("/KR7DVCILocate64.so"), std::string::npos) << library;
  platform::RegistryKey entry;
  ASSERT_EQ(platform::RegistryKey::open(platform::Hive::LocalMachine,
                                        std::string(kVendorKey) + "\\Module Versions\\DUMMY\\1.0.0", entry),
            platform::RegStatus::Ok);
  uint32_t timeout = 0;
  EXPECT_EQ(entry.getDword("Image Boot Timeout", timeout), platform::RegStatus::Ok);
  EXPECT_EQ(timeout, 20000u);
  ASSERT_EQ(run({buildPath("tools/kr7dvci-locate/kr7dvci-locate-register"), "--unregister"}), 0);
  // The key handle opened before unregistering is reused. Reading Library through it afterwards
  // must report NotFound.
  EXPECT_EQ(key.getString("Library", library), platform::RegStatus::NotFound);
  EXPECT_EQ(run({buildPath("tools/kr7dvci-locate/kr7dvci-locate-register"), "--bogus"}), 2);
}

}  // namespace
}  // namespace kr7::locate
