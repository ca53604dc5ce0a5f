// The PowerQR toolkit access against the fake toolkit library: loading by
// absolute path, missing libraries and exports, the result codes, every
// operation, and the upload decision from the versions in the device's and
// the package's "version.txt".
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pduapi/vci/CPowerQrToolkit.h"
#include "pduapi/vci/PowerQrCodes.h"
#include "pduapi/vci/PowerQrFiles.h"
#include "tests/powerqr/PowerQrTestRig.h"

namespace kr7 {
namespace {

using namespace kr7::powerqr;
using kr7::test::PowerQrRig;
namespace fs = std::filesystem;

// The channel every operation here uses; the recorded call strings are matched against it.
constexpr int kChannel = 1;

// ---- Codes and files -----------------------------------------------------------------------

TEST(PowerQrCodes, ErrorsAndPublicReturns) {
  // These are sample points: the listed successes publish 0, while 10, 99, 200, 220, 242, 499 and
  // 501 count as errors.
  for (int ok : {0, 1, 9, 100, 150, 199, 500}) {
    EXPECT_FALSE(isError(ok)) << ok;
    EXPECT_EQ(publicReturn(ok), 0) << ok;
  }
  for (int bad : {10, 99, 200, 220, 242, 499, 501}) EXPECT_TRUE(isError(bad)) << bad;
  // Some toolkit codes are renumbered (242 to 610, 313 to 931, 821 to 802) or silenced (257 to 0),
  // while others such as 400 and 777 pass through unchanged.
  EXPECT_EQ(publicReturn(242), 610);
  EXPECT_EQ(publicReturn(257), 0);
  EXPECT_EQ(publicReturn(313), 931);
  EXPECT_EQ(publicReturn(821), 802);
  EXPECT_EQ(publicReturn(400), 400);
  EXPECT_EQ(publicReturn(777), 777);
  // HRESULT-shaped values become the kept codes shown; -1 becomes 801 and a plain toolkit code
  // such as 300 is kept as it is.
  EXPECT_EQ(keptCode(static_cast<std::int32_t>(0xC0000005u)), 599);
  EXPECT_EQ(keptCode(static_cast<std::int32_t>(0x800706BAu)), 802);
  EXPECT_EQ(keptCode(static_cast<std::int32_t>(0x800401FDu)), 802);
  EXPECT_EQ(keptCode(static_cast<std::int32_t>(0x80070057u)), 801);
  // Facility 0: no HRESULT by its bits, a toolkit error of its low 16 bits.
  EXPECT_EQ(errorKind(static_cast<std::int32_t>(0x80004005u)), ErrorKind::Toolkit);
  EXPECT_EQ(publicReturn(static_cast<std::int32_t>(0x80004005u)), 0x4005);
  EXPECT_EQ(keptCode(-1), 801);
  EXPECT_EQ(errorKind(300), ErrorKind::Toolkit);
  EXPECT_EQ(keptCode(300), 300);
}

TEST(PowerQrCodes, SerialClass) {
  // The listed values split as 180000 and 199999 to class 3; 0, 179999 and 200000 to class 1; and
  // the negative -1 to class 0.
  EXPECT_EQ(CPowerQrToolkit::serialClass(179999), 1);
  EXPECT_EQ(CPowerQrToolkit::serialClass(180000), 3);
  EXPECT_EQ(CPowerQrToolkit::serialClass(199999), 3);
  EXPECT_EQ(CPowerQrToolkit::serialClass(200000), 1);
  EXPECT_EQ(CPowerQrToolkit::serialClass(0), 1);
  EXPECT_EQ(CPowerQrToolkit::serialClass(-1), 0);
}

// Section and key match regardless of case and surrounding spaces, only inside the named section;
// the length limit cuts "3.5.8" to "3.5" at 3; quotes are stripped; a missing key or section, an
// unclosed header or empty text yield no value.
TEST(PowerQrFiles, ProfileValues) {
  const std::string text = PowerQrRig::versionText("3.5.8");
  EXPECT_EQ(profileValue(text, "VERSION", "Package", 100), "3.5.8");
  EXPECT_EQ(profileValue(text, " version ", "PACKAGE", 100), "3.5.8");
  EXPECT_EQ(profileValue(text, "INFO", "Package", 100), "other");
  EXPECT_EQ(profileValue(text, "VERSION", "Package", 3), "3.5");
  EXPECT_FALSE(profileValue(text, "VERSION", "Missing", 100).has_value());
  EXPECT_FALSE(profileValue(text, "NONE", "Package", 100).has_value());
  EXPECT_EQ(profileValue("[A]\nk=\"quoted value\"\n", "A", "k", 100), "quoted value");
  EXPECT_FALSE(profileValue("[A\nk=1\n", "A", "k", 100).has_value());
  EXPECT_FALSE(profileValue("", "A", "k", 100).has_value());
}

// joinPath leaves exactly one slash whichever side supplies it; devicePathDirectory keeps
// everything up to the last '/', '\' or ':' and gives "" for a bare name.
TEST(PowerQrFiles, PathsJoinAsTheToolkitExpects) {
  EXPECT_EQ(joinPath("/usr/lib/kr7dvci", "pkg.zip"), "/usr/lib/kr7dvci/pkg.zip");
  EXPECT_EQ(joinPath("/usr/lib/kr7dvci/", "pkg.zip"), "/usr/lib/kr7dvci/pkg.zip");
  EXPECT_EQ(joinPath("/usr/lib/kr7dvci", "/pkg.zip"), "/usr/lib/kr7dvci/pkg.zip");
  EXPECT_EQ(devicePathDirectory("LinkRelay"), "");
  EXPECT_EQ(devicePathDirectory("apps/LinkRelay"), "apps/");
  EXPECT_EQ(devicePathDirectory("C:LinkRelay"), "C:");
  EXPECT_EQ(devicePathDirectory("a\\b\\LinkRelay"), "a\\b\\");
}

TEST(PowerQrFiles, VersionComparisonFromAZippedPackage) {
  PowerQrRig rig;
  const fs::path zip = rig.base() / "pkg.zip";
  PowerQrRig::writeZip(zip, {{"LinkRelay", "binary"}, {"version.txt", PowerQrRig::versionText("3.5.8")}});
  const fs::path device = rig.base() / "device.txt";

  PowerQrRig::writeFile(device, PowerQrRig::versionText("3.5.8"));
  // Equal versions need no update; a different or empty version, a missing device file, a missing
  // entry, a missing archive or a broken one each force the update.
  VersionComparison c = compareVersions(device.string(), "version.txt", zip.string());
  EXPECT_EQ(c.packageVersion, "3.5.8");
  EXPECT_EQ(c.deviceVersion, "3.5.8");
  EXPECT_FALSE(c.updateNeeded);
  // The entry is found whatever the case of its name.
  EXPECT_FALSE(compareVersions(device.string(), "VERSION.TXT", zip.string()).updateNeeded);

  PowerQrRig::writeFile(device, PowerQrRig::versionText("3.5.7"));
  EXPECT_TRUE(compareVersions(device.string(), "version.txt", zip.string()).updateNeeded);
  // An empty version on either side forces the update.
  PowerQrRig::writeFile(device, "[VERSION]\nPackage=\n");
  EXPECT_TRUE(compareVersions(device.string(), "version.txt", zip.string()).updateNeeded);
  PowerQrRig::writeFile(device, PowerQrRig::versionText("3.5.8"));
  EXPECT_TRUE(compareVersions((rig.base() / "absent.txt").string(), "version.txt", zip.string()).updateNeeded);
  EXPECT_TRUE(compareVersions(device.string(), "other.txt", zip.string()).updateNeeded);
  EXPECT_TRUE(compareVersions(device.string(), "version.txt", (rig.base() / "none.zip").string()).updateNeeded);
  // Not an archive.
  PowerQrRig::writeFile(rig.base() / "bad.zip", "PK\x03\x04 broken");
  EXPECT_TRUE(compareVersions(device.string(), "version.txt", (rig.base() / "bad.zip").string()).updateNeeded);
}

TEST(PowerQrFiles, OversizedVersionEntryIsNotRead) {
  PowerQrRig rig;
  const fs::path zip = rig.base() / "big.zip";
  // The entry is kVersionEntryMax semicolons plus the version text, so it exceeds the limit by the
  // text's length and is refused rather than read.
  PowerQrRig::writeZip(zip, {{"version.txt", PowerQrRig::versionText("1") + std::string(kVersionEntryMax, ';')}});
  EXPECT_FALSE(zipEntryText(zip.string(), "version.txt").has_value());
}

// ---- Loading -------------------------------------------------------------------------------

TEST(PowerQrToolkit, LoadsConfiguredLibrariesByAbsolutePath) {
  PowerQrRig rig;
  rig.writeIni();
  CPowerQrToolkit tk;
  // A toolkit entry that is configured by absolute path counts as configured before anything is
  // loaded.
  EXPECT_TRUE(CPowerQrToolkit::isConfiguredOrPresent(rig.iniPath(), rig.libraryDir()));
  ASSERT_EQ(tk.initialise(rig.iniPath(), rig.libraryDir()), 0);
  EXPECT_TRUE(tk.isLoaded());
  EXPECT_EQ(tk.toolkitLibraryPath(), KR7_FAKE_PWRACCESS);
  // Trace lines read "<level>|<text>": the module name is logged at level 0 by traceSetModuleA and
  // the init message at level 7.
  EXPECT_NE(rig.journal().find("module --- PDUAPIPOWERQR"), std::string::npos);
  EXPECT_NE(rig.journal().find("7|Init Toolkit is done"), std::string::npos);
  // A second initialise is refused with kAlreadyLoaded and a second uninitialise with kNotLoaded,
  // and neither reaches the toolkit, as the counts below show.
  EXPECT_EQ(tk.initialise(rig.iniPath(), rig.libraryDir()), kAlreadyLoaded);
  EXPECT_EQ(tk.uninitialise(), 0);
  EXPECT_FALSE(tk.isLoaded());
  EXPECT_EQ(tk.uninitialise(), kNotLoaded);
  // Initialise and uninitialise of the toolkit balance.
  int inits = 0, uninits = 0;
  for (const std::string& c : rig.calls()) {
    inits += c == "PXDIToolkitInitialiseToolkit";
    uninits += c == "PXDIToolkitUnInitialiseToolkit";
  }
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(uninits, 1);
}

TEST(PowerQrToolkit, BareNamesAreLookedForInTheLibraryFolder) {
  PowerQrRig rig;
  // The trace entry is left empty, so initialise needs the pwrjournal.so copied into the folder,
  // and "mytoolkit.dll" resolves to mytoolkit.so there.
  fs::copy_file(KR7_FAKE_PWRACCESS, fs::path(rig.libraryDir()) / "mytoolkit.so");
  fs::copy_file(KR7_FAKE_PWRJOURNAL, fs::path(rig.libraryDir()) / "pwrjournal.so");
  // A name written for the other platform stands for its ".so".
  rig.writeIni("mytoolkit.dll", "");
  CPowerQrToolkit tk;
  ASSERT_EQ(tk.initialise(rig.iniPath(), rig.libraryDir()), 0);
  EXPECT_EQ(tk.toolkitLibraryPath(), (fs::path(rig.libraryDir()) / "mytoolkit.so").string());
}

TEST(PowerQrToolkit, TheDefaultLibraryBesideTheApiCountsAsPresent) {
  PowerQrRig rig;
  rig.writeIni("", "");
  // With neither entry written, the toolkit counts as present only once pwraccessdll.so sits in
  // the library folder.
  EXPECT_FALSE(CPowerQrToolkit::isConfiguredOrPresent(rig.iniPath(), rig.libraryDir()));
  CPowerQrToolkit tk;
  EXPECT_EQ(tk.initialise(rig.iniPath(), rig.libraryDir()), kToolkitNotLoadable);
  fs::copy_file(KR7_FAKE_PWRACCESS, fs::path(rig.libraryDir()) / "pwraccessdll.so");
  EXPECT_TRUE(CPowerQrToolkit::isConfiguredOrPresent(rig.iniPath(), rig.libraryDir()));
  // Present, but without its trace library.
  EXPECT_EQ(tk.initialise(rig.iniPath(), rig.libraryDir()), kTraceNotLoadable);
  fs::copy_file(KR7_FAKE_PWRJOURNAL, fs::path(rig.libraryDir()) / "pwrjournal.so");
  EXPECT_EQ(tk.initialise(rig.iniPath(), rig.libraryDir()), 0);
}

TEST(PowerQrToolkit, MissingToolkitLibraryFailsCleanly) {
  PowerQrRig rig;
  rig.writeIni((rig.base() / "nowhere" / "pwraccessdll.so").string(), KR7_FAKE_PWRJOURNAL);
  CPowerQrToolkit tk;
  // A configured path counts even if nothing is there; loading then fails and each operation
  // returns kNotLoaded.
  EXPECT_TRUE(CPowerQrToolkit::isConfiguredOrPresent(rig.iniPath(), rig.libraryDir()));
  EXPECT_EQ(tk.initialise(rig.iniPath(), rig.libraryDir()), kToolkitNotLoadable);
  EXPECT_NE(rig.journal().find("Could not load PwrAccessDll.dll from '"), std::string::npos);
  EXPECT_FALSE(tk.isLoaded());
  std::int32_t serial = 7;
  int partType = 9;
  std::string address = "x";
  EXPECT_EQ(tk.PduApiPowerQR_Connect("LXconnect PFW", kChannel), kNotLoaded);
  EXPECT_EQ(tk.PduApiPowerQR_Disconnect(kChannel), kNotLoaded);
  EXPECT_EQ(tk.PduApiPowerQR_GetSerialnumber(serial, kChannel), kNotLoaded);
  EXPECT_EQ(tk.PduApiPowerQR_GetPartType(partType, kChannel), kNotLoaded);
  EXPECT_EQ(tk.PduApiPowerQR_GetIpAddress(address, kChannel), kNotLoaded);
  EXPECT_EQ(tk.PduApiPowerQR_LoadCrashLog(kChannel), kNotLoaded);
  // On failure serial keeps its 7 while partType is reset to 0.
  EXPECT_EQ(serial, 7);
  EXPECT_EQ(partType, 0);
  EXPECT_EQ(tk.uninitialise(), kNotLoaded);
}

TEST(PowerQrToolkit, RelativePathsAreRefused) {
  PowerQrRig rig;
  // A path with a folder part that isn't absolute is refused rather than resolved.
  rig.writeIni("fake/pwraccessdll.so", KR7_FAKE_PWRJOURNAL);
  CPowerQrToolkit tk;
  EXPECT_EQ(tk.initialise(rig.iniPath(), rig.libraryDir()), kToolkitNotLoadable);
}

TEST(PowerQrToolkit, MissingExportFailsCleanly) {
  PowerQrRig rig;
  rig.writeIni(KR7_FAKE_PWRACCESS_LACKING, KR7_FAKE_PWRJOURNAL);
  CPowerQrToolkit tk;
  // That build lacks PXDIdeviceGetText; one missing export fails initialise and leaves nothing
  // loaded.
  EXPECT_EQ(tk.initialise(rig.iniPath(), rig.libraryDir()), kFunctionMissing);
  EXPECT_NE(rig.journal().find("Could not instantiate one function from PwrAccessDll"), std::string::npos);
  EXPECT_FALSE(tk.isLoaded());
  std::int32_t serial = 0;
  EXPECT_EQ(tk.PduApiPowerQR_GetSerialnumber(serial, kChannel), kNotLoaded);
}

TEST(PowerQrToolkit, MissingTraceLibraryOrConfigurationPath) {
  PowerQrRig rig;
  rig.writeIni(KR7_FAKE_PWRACCESS, (rig.base() / "none.so").string());
  CPowerQrToolkit tk;
  EXPECT_EQ(tk.initialise(rig.iniPath(), rig.libraryDir()), kTraceNotLoadable);
  // An empty configuration path is rejected with its own code.
  EXPECT_EQ(tk.initialise("", rig.libraryDir()), kEmptyConfigPath);
}

TEST(PowerQrToolkit, FailingToolkitInitialisationUnloads) {
  PowerQrRig rig;
  rig.writeIni();
  // The toolkit's own initialisation answers 240; initialise returns 601, unloads, and logs the
  // code in the format checked below.
  rig.script({"initialise=240"});
  CPowerQrToolkit tk;
  EXPECT_EQ(tk.initialise(rig.iniPath(), rig.libraryDir()), 601);
  EXPECT_FALSE(tk.isLoaded());
  EXPECT_NE(rig.journal().find("Toolkit ERROR (HRESULT: F0 / error code: 240)."), std::string::npos);
}

// ---- Operations ----------------------------------------------------------------------------

class PowerQrOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    m_rig.writeIni();
    // Every operation test starts with both libraries loaded from the usual configuration.
    ASSERT_EQ(m_tk.initialise(m_rig.iniPath(), m_rig.libraryDir()), 0);
  }
  // A package with the given version in the library folder, and the device's version file.
  void versions(const std::string& package, const std::string& device) {
    // The package gets the default name in the library folder; the device file is only offered to
    // a download once deviceVersionLine is scripted.
    PowerQrRig::writeZip(fs::path(m_rig.libraryDir()) / "pduapi_powerqr.zip",
                         {{"LinkRelay", "app"}, {"version.txt", PowerQrRig::versionText(package)}});
    PowerQrRig::writeFile(m_rig.base() / "device-version.txt", PowerQrRig::versionText(device));
  }
  std::string deviceVersionLine() const {
    return "deviceVersionFile=" + (m_rig.base() / "device-version.txt").string();
  }

  PowerQrRig m_rig;
  CPowerQrToolkit m_tk;
};

// For a bare executable name, devicePathDirectory gives "", so the version file is fetched as
// "/version.txt"; equal versions skip upload and firmware, and the tmp folder must end empty
// because the downloaded copy is removed.
TEST_F(PowerQrOperations, ConnectWithEqualVersionsStartsWithoutUpload) {
  versions("3.5.8", "3.5.8");
  m_rig.script({deviceVersionLine()});
  EXPECT_EQ(m_tk.PduApiPowerQR_Connect("LXconnect PFW", kChannel), 0);
  EXPECT_TRUE(m_rig.called("PXDIToolkitConnect 1 PDU API"));
  EXPECT_TRUE(m_rig.called("PXDIToolkitDownloadFileFromDevice 1 /version.txt "));
  EXPECT_FALSE(m_rig.called("PXDIToolkitApplicationUpload"));
  EXPECT_FALSE(m_rig.called("PXDIToolkitUpdateFirmware"));
  EXPECT_TRUE(m_rig.called("PXDIToolkitApplicationStart 1 LinkRelay 0"));
  EXPECT_NE(m_rig.journal().find("23|Firmwareversion Device 3.5.8, Package 3.5.8, Update necessary 0"),
            std::string::npos);
  EXPECT_NE(m_rig.journal().find("isn't neccessary"), std::string::npos);
  EXPECT_NE(m_rig.journal().find("6|PduApiPowerQR_Connect ("), std::string::npos);
  // The downloaded copy is gone.
  for (const auto& e : fs::directory_iterator(m_rig.base() / "tmp")) ADD_FAILURE() << e.path();
}

TEST_F(PowerQrOperations, ConnectWithDifferentVersionsUploadsDriverAndFirmware) {
  versions("3.5.8", "3.5.7");
  // Executable apps/LinkRelay gives directory "apps/", so the version path becomes "apps/" +
  // "/version.txt" = "apps//version.txt"; the driver is taken from the library folder and apps/ is
  // deleted before the upload.
  m_rig.writeIni("[LXconnect PFW]\r\nDriver=drv.bin\r\nExecutable=apps/LinkRelay\r\n");
  m_rig.script({deviceVersionLine()});
  EXPECT_EQ(m_tk.PduApiPowerQR_Connect("LXconnect PFW", kChannel), 0);
  const std::string pkg = (fs::path(m_rig.libraryDir()) / "pduapi_powerqr.zip").string();
  EXPECT_TRUE(m_rig.called("PXDIToolkitDownloadFileFromDevice 1 apps//version.txt "));
  EXPECT_TRUE(m_rig.called("PXDIToolkitUpdateFirmware 1 " + (fs::path(m_rig.libraryDir()) / "drv.bin").string()));
  EXPECT_TRUE(m_rig.called("PXDIToolkitDeleteDirectoryOnDevice 1 apps/"));
  EXPECT_TRUE(m_rig.called("PXDIToolkitApplicationUpload 1 " + pkg + " apps/LinkRelay"));
  EXPECT_TRUE(m_rig.called("PXDIToolkitApplicationStart 1 apps/LinkRelay 0"));
  EXPECT_NE(m_rig.journal().find("Update necessary 1"), std::string::npos);
}

TEST_F(PowerQrOperations, NoVersionFileOnTheDeviceMeansUpload) {
  versions("3.5.8", "3.5.8");
  // Without deviceVersionFile the download answers 242, which counts as a device needing the
  // upload.
  m_rig.script({});  // the fake answers 242: no such file
  EXPECT_EQ(m_tk.PduApiPowerQR_Connect("LXconnect PFW", kChannel), 0);
  EXPECT_TRUE(m_rig.called("PXDIToolkitApplicationUpload"));
  EXPECT_TRUE(m_rig.called("PXDIToolkitApplicationStart"));
}

TEST_F(PowerQrOperations, ConnectFailures) {
  versions("3.5.8", "3.5.8");
  // Each script provokes one failure: an already connected channel, no selected device (211), a
  // refused connect, and a failed download other than 242, after which the channel is
  // disconnected.
  m_rig.script({"connected=1"});
  EXPECT_EQ(m_tk.PduApiPowerQR_Connect("LXconnect PFW", kChannel), kOperationFailed);
  m_rig.script({"selected=211"});
  EXPECT_EQ(m_tk.PduApiPowerQR_Connect("LXconnect PFW", kChannel), kNoDeviceSelected);
  EXPECT_NE(m_rig.journal().find("No device selected"), std::string::npos);
  m_rig.script({"connect=263"});
  EXPECT_EQ(m_tk.PduApiPowerQR_Connect("LXconnect PFW", kChannel), kOperationFailed);
  EXPECT_NE(m_rig.journal().find("Can't connect to PowerQR"), std::string::npos);
  m_rig.script({"download=203"});
  EXPECT_EQ(m_tk.PduApiPowerQR_Connect("LXconnect PFW", kChannel), kOperationFailed);
  EXPECT_TRUE(m_rig.called("PXDIToolkitDisconnect 1"));
  // The upload failure needs differing versions to reach the upload at all, and start is then
  // never called.
  m_rig.script({deviceVersionLine(), "upload=301"});
  versions("3.5.9", "3.5.8");
  EXPECT_EQ(m_tk.PduApiPowerQR_Connect("LXconnect PFW", kChannel), kOperationFailed);
  EXPECT_TRUE(m_rig.called("PXDIToolkitDisconnect 1"));
  EXPECT_FALSE(m_rig.called("PXDIToolkitApplicationStart"));
  // The scripted start result is an HRESULT, logged at level 99 with its kept code 802.
  m_rig.script({deviceVersionLine(), "start=0x800706BA"});
  EXPECT_EQ(m_tk.PduApiPowerQR_Connect("LXconnect PFW", kChannel), kOperationFailed);
  EXPECT_NE(m_rig.journal().find("99|COM ERROR (HRESULT: 800706BA / error code: 802)"), std::string::npos);
  fs::remove(fs::path(m_rig.libraryDir()) / "pduapi_powerqr.zip");
  m_rig.script({});
  // Without the package, connect fails before PXDIToolkitConnect is ever called.
  EXPECT_EQ(m_tk.PduApiPowerQR_Connect("LXconnect PFW", kChannel), kPackageMissing);
  EXPECT_NE(m_rig.journal().find("Firmwarefile doesn't exist "), std::string::npos);
  EXPECT_FALSE(m_rig.called("PXDIToolkitConnect"));
}

TEST_F(PowerQrOperations, AMissingConfigurationFileReceivesTheDefaults) {
  // With the configuration deleted, connecting writes the section's defaults into a new file, then
  // fails with kPackageMissing because no package exists.
  fs::remove(m_rig.iniPath());
  m_rig.script({});
  EXPECT_EQ(m_tk.PduApiPowerQR_Connect("iQAR PFW", kChannel), kPackageMissing);
  const std::optional<std::string> ini = readSmallFile(m_rig.iniPath(), 4096);
  ASSERT_TRUE(ini.has_value());
  EXPECT_EQ(profileValue(*ini, "iQAR PFW", "Firmware", 255), "pduapi_powerqr.zip");
  EXPECT_EQ(profileValue(*ini, "iQAR PFW", "Driver", 255), "");
  EXPECT_EQ(profileValue(*ini, "iQAR PFW", "VersionFile", 255), "version.txt");
  EXPECT_EQ(profileValue(*ini, "iQAR PFW", "Executable", 255), "LinkRelay");
}

TEST_F(PowerQrOperations, Disconnect) {
  m_rig.script({"connected=1"});
  EXPECT_EQ(m_tk.PduApiPowerQR_Disconnect(kChannel), 0);
  EXPECT_TRUE(m_rig.called("PXDIToolkitApplicationStop 1"));
  EXPECT_TRUE(m_rig.called("PXDIToolkitDisconnect 1"));
  // stop=304 surfaces as 750; with connected=0 disconnect fails without calling stop.
  m_rig.script({"connected=1", "stop=304"});
  EXPECT_EQ(m_tk.PduApiPowerQR_Disconnect(kChannel), 750);
  m_rig.script({"connected=0"});
  EXPECT_EQ(m_tk.PduApiPowerQR_Disconnect(kChannel), kOperationFailed);
  EXPECT_FALSE(m_rig.called("PXDIToolkitApplicationStop"));
}

TEST_F(PowerQrOperations, SerialNumberAndPartType) {
  m_rig.script({"serial=185123", "partType=3"});
  std::int32_t serial = 0;
  int partType = 0;
  EXPECT_EQ(m_tk.PduApiPowerQR_GetSerialnumber(serial, kChannel), 0);
  EXPECT_EQ(serial, 185123);
  EXPECT_TRUE(m_rig.called("PXDIToolkitGetSelectedDevice 1"));
  EXPECT_EQ(m_tk.PduApiPowerQR_GetPartType(partType, kChannel), 0);
  EXPECT_EQ(partType, 3);
  // A connected channel reads the connected device.
  m_rig.script({"connected=1", "partType=1"});
  EXPECT_EQ(m_tk.PduApiPowerQR_GetPartType(partType, kChannel), 0);
  EXPECT_EQ(partType, 1);
  EXPECT_TRUE(m_rig.called("PXDIToolkitGetConnectedDevice 1"));
  EXPECT_FALSE(m_rig.called("PXDIToolkitGetSelectedDevice"));
  // Part type 2 reads back as 0.
  m_rig.script({"partType=2"});
  EXPECT_EQ(m_tk.PduApiPowerQR_GetPartType(partType, kChannel), 0);
  EXPECT_EQ(partType, 0);
  // A failing value query gives 533, leaves serial untouched but resets partType to 0.
  m_rig.script({"getValue=210"});
  serial = 42;
  EXPECT_EQ(m_tk.PduApiPowerQR_GetSerialnumber(serial, kChannel), 533);
  EXPECT_EQ(serial, 42);
  EXPECT_EQ(m_tk.PduApiPowerQR_GetPartType(partType, kChannel), 533);
  EXPECT_EQ(partType, 0);
  // A selected-device answer of 0xC0000005 gives 599 and the journal line checked below.
  m_rig.script({"selected=0xC0000005"});
  EXPECT_EQ(m_tk.PduApiPowerQR_GetSerialnumber(serial, kChannel), 599);
  EXPECT_NE(m_rig.journal().find("ERROR memory access (HRESULT: C0000005 / error code: 599)."), std::string::npos);
}

TEST_F(PowerQrOperations, IpAddressByConnectionType) {
  std::string address;
  // Connection type 0 reads item 22.
  m_rig.script({"connectionType=0", "ip22=10.1.2.3", "ip32=10.9.9.9"});
  EXPECT_EQ(m_tk.PduApiPowerQR_GetIpAddress(address, kChannel), 0);
  EXPECT_EQ(address, "10.1.2.3");
  // Connection type 1 with flags 1 reads item 43.
  m_rig.script({"connectionType=1", "flags=1", "ip43=10.0.0.43", "ip32=10.0.0.32"});
  EXPECT_EQ(m_tk.PduApiPowerQR_GetIpAddress(address, kChannel), 0);
  EXPECT_EQ(address, "10.0.0.43");
  // Both interfaces: the later read wins.
  m_rig.script({"connectionType=1", "flags=3", "ip43=10.0.0.43", "ip32=10.0.0.32"});
  EXPECT_EQ(m_tk.PduApiPowerQR_GetIpAddress(address, kChannel), 0);
  EXPECT_EQ(address, "10.0.0.32");
  // Over-long and unprintable texts stay within their 32 characters.
  m_rig.script({"connectionType=0", "ip22=1234567890123456789012345678901234567890\x01"});
  EXPECT_EQ(m_tk.PduApiPowerQR_GetIpAddress(address, kChannel), 0);
  EXPECT_EQ(address, "12345678901234567890123456789012");
  // A failing text query of 222 gives 506 and leaves the address empty.
  m_rig.script({"connectionType=0", "getText=222"});
  EXPECT_EQ(m_tk.PduApiPowerQR_GetIpAddress(address, kChannel), 506);
  EXPECT_EQ(address, "");
}

TEST_F(PowerQrOperations, CrashLogIntoTheLibraryFolder) {
  const fs::path source = m_rig.base() / "device-crash.log";
  PowerQrRig::writeFile(source, "assert in can.c:17\n");
  m_rig.script({"crashLog=" + source.string()});
  EXPECT_EQ(m_tk.PduApiPowerQR_LoadCrashLog(kChannel), 0);
  // The destination is the library folder plus "/crash.log".
  EXPECT_TRUE(m_rig.called("PXDIToolkitDownloadFileFromDevice 1 /crash.log " + m_rig.libraryDir() + "/crash.log"));
  EXPECT_EQ(readSmallFile(m_rig.libraryDir() + "/crash.log", 100), "assert in can.c:17\n");
  fs::remove(m_rig.libraryDir() + "/crash.log");
  // A failed download of 203 gives 599 and leaves no file behind.
  m_rig.script({"download=203"});
  EXPECT_EQ(m_tk.PduApiPowerQR_LoadCrashLog(kChannel), 599);
  EXPECT_FALSE(fs::exists(m_rig.libraryDir() + "/crash.log"));
  EXPECT_NE(m_rig.journal().find("Can't load file /crash.log from VCI"), std::string::npos);
  // channel=245 makes the channel query fail, giving 611 before any download is tried.
  m_rig.script({"channel=245"});
  EXPECT_EQ(m_tk.PduApiPowerQR_LoadCrashLog(kChannel), 611);
  EXPECT_FALSE(m_rig.called("PXDIToolkitDownloadFileFromDevice"));
}

TEST_F(PowerQrOperations, CallsFromSeveralThreadsReachTheToolkitOneAtATime) {
  m_rig.script({"serial=123", "partType=3"});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Four threads make 25 calls each, even threads reading the serial and odd ones the part type;
  // all 100 must return the scripted values.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::int32_t serial = 0;
        int partType = 0;
        if (t % 2 == 0) {
          if (m_tk.PduApiPowerQR_GetSerialnumber(serial, kChannel) != 0 || serial != 123) ++failures;
        } else if (m_tk.PduApiPowerQR_GetPartType(partType, kChannel) != 0 || partType != 3) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Every operation's initialisation was undone before the next began.
  int depth = 0, deepest = 0;
  for (const std::string& c : m_rig.calls()) {
    if (c == "PXDIToolkitInitialiseToolkit") deepest = std::max(deepest, ++depth);
    if (c == "PXDIToolkitUnInitialiseToolkit") --depth;
  }
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(deepest, 1);
}

}  // namespace
}  // namespace kr7
