/*
 * Checks the text written by the log item dumpers. The fixture gives CIniFile an INI with only a
 * [Logging] header and opens a real CLog at DEBUG in a temporary directory. messages() rereads the
 * active file and returns only the lines added since its previous call, with everything up to "] "
 * removed. Each test first calls skipBanner, so the startup lines are never compared. TearDown
 * closes the log and clears the INI path so the singletons start fresh for the next test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pduapi/core/CIniFile.h"
#include "pduapi/core/CLog.h"
#include "pduapi/core/LogItemDump.h"
#include "tests/support/TempRoot.h"

namespace kr7 {
namespace {

namespace fs = std::filesystem;

class ItemDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path ini = m_root.base() / "test.INI";
    std::ofstream(ini) << "[Logging]\n";
    CIniFile::get().usePath(ini.string());
    // DEBUG is required because dumps are written only at debug level, as NothingWrittenBelowDebug
    // shows.
    ASSERT_TRUE(CLog::get().openLog((m_root.base() / "PDU_API.log").string(), "DEBUG", "3", "on", 0));
  }
  void TearDown() override {
    CLog::get().close();
    CIniFile::get().usePath({});
  }
  // Messages written since the last call.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // The log was opened as PDU_API.log, but the active file carries the "_1" suffix.
    std::ifstream in(m_root.base() / "PDU_API_1.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      // The whole file is reread each time; m_seen skips the lines already returned.
      if (n < m_seen) continue;
      const auto pos = line.find("] ");
      // Lines without "] " are kept whole rather than dropped.
      out.push_back(pos == std::string::npos ? line : line.substr(pos + 2));
    }
    m_seen = n;
    return out;
  }
  void skipBanner() { messages(); }

  test::TempRoot m_root;
  std::size_t m_seen = 0;
};

TEST_F(ItemDumpTest, ModuleListAndNulls) {
  skipBanner();
  // The embedded newline is expected to print as '.' (VCI.name), so control characters in names
  // are replaced.
  char name[] = "VCI\nname";
  char info[] = "info";
  PDU_MODULE_DATA data{5, 0x10050000, name, info, PDU_MODST_READY};
  PDU_MODULE_ITEM list{PDU_IT_MODULE_ID, 1, &data};
  // The dumper is handed the item through the common PDU_ITEM pointer and is expected to dispatch
  // on the item type in the first field.
  logDumpItem("ModuleList", reinterpret_cast<PDU_ITEM*>(&list));
  logDumpModuleList("ModuleList", nullptr);
  logDumpSwitch("CllCreateFlag.RawMode", true);
  const std::vector<std::string> expected = {
      "ModuleList.ItemType=PDU_IT_MODULE_ID (0x1600)",
      "ModuleList.NumEntries=1",
      "ModuleData[0].ModuleTypeId=5",
      "ModuleData[0].hMod=0x10050000",
      "ModuleData[0].VendorModuleName=VCI.name",
      "ModuleData[0].VendorAdditionalInfo=info",
      "ModuleData[0].ModuleStatus=PDU_MODST_READY (0x8060)",
      "ModuleIdList(Pointer)=NULL",
      "CllCreateFlag.RawMode=TRUE",
  };
  EXPECT_EQ(messages(), expected);
}

TEST_F(ItemDumpTest, ResultWithSecurityKeyIsMasked) {
  skipBanner();
  // Request 0x27 with subfunction 0x04 is a UDS security-access key, so the dump shows the two key
  // bytes as 0x**.
  UNUM8 bytes[] = {0x27, 0x04, 0xDE, 0xAD};
  UNUM8 rx[] = {0x01};
  PDU_RESULT_DATA result{};
  result.RxFlag = {1, rx};
  result.UniqueRespIdentifier = 7;
  result.NumDataBytes = sizeof bytes;
  result.pDataBytes = bytes;
  // A null pCoPTag prints as 0x00, and the null TimestampFlags in the result gets its own "is
  // NULL" line.
  PDU_EVENT_ITEM item{PDU_IT_RESULT, 0x12, nullptr, 1000, &result};
  logDumpEventItem("EventItem", &item);
  const auto lines = messages();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "EventItem ItemType=PDU_IT_RESULT (0x1300), hCop=0x12, pCoPTag=0x00, Timestamp=1000");
  EXPECT_EQ(lines[2], "ResultData.RxFlag=0x01 ");
  EXPECT_EQ(lines[3], "ResultData.TimestampFlags is NULL");
  EXPECT_EQ(lines[4], "Result DataBytes=0x27 0x04 0x** 0x** ");
}

TEST_F(ItemDumpTest, ComParamValues) {
  skipBanner();
  UNUM8 array[] = {0xAA, 0xBB};
  PDU_PARAM_BYTEFIELD_DATA field{4, 2, array};
  PDU_PARAM_ITEM bytes{PDU_IT_PARAM, 300, PDU_PT_BYTEFIELD, PDU_PC_COM, &field};
  logDumpComParam("ComParam", &bytes);
  // First field 1 below second field 2 is reported as "invalid parameters"; with 4 and 2, the two
  // bytes are printed.
  PDU_PARAM_BYTEFIELD_DATA bad{1, 2, array};
  bytes.pComParamData = &bad;
  logDumpComParam("ComParam", &bytes);
  PDU_PARAM_STRUCT_ACCESS_TIMING timing{1, 2, 3, 4, 5, 6};
  PDU_PARAM_STRUCTFIELD_DATA sfield{PDU_CPST_ACCESS_TIMING, 1, 1, &timing};
  PDU_PARAM_ITEM structs{PDU_IT_PARAM, 300, PDU_PT_STRUCTFIELD, PDU_PC_TIMING, &sfield};
  logDumpComParam("ComParam", &structs);
  const auto lines = messages();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], "ComParamData=0xAA 0xBB ");
  EXPECT_EQ(lines[3], "ComParam invalid parameters");
  EXPECT_EQ(lines[5], "Access timing parameter structure 1/1");
  EXPECT_EQ(lines[6], "P2Min=1, P2Max=2, P3Min=3, P3Max=4, P4Min=5, TimingSet=6");
}

// SessionPSK is filled with 0x5A, yet none of the expected lines prints it.
TEST_F(ItemDumpTest, ProxyComParamNeverShowsTheKey) {
  skipBanner();
  PDU_IO_PROXY_COM_PARAM_DATA proxy{};
  proxy.IpVersion = 4;
  proxy.IpAddress[0] = 127;
  proxy.IpAddress[3] = 1;
  proxy.NonTlsPort = 13400;
  proxy.TlsPort = 3496;
  for (auto& b : proxy.SessionPSK) b = 0x5A;
  char uri[] = "coap://registry";
  proxy.pServiceRegistryUri = uri;
  PDU_DATA_ITEM item{PDU_IT_IO_PROXY_COM_PARAM, &proxy};
  logDumpIoCtlData("InputData", &item);
  const std::vector<std::string> expected = {
      "IOCTL ItemType PDU_IT_IO_PROXY_COM_PARAM",
      "InputData.IpVersion=4",
      "InputData.IpAddress=127.0.0.1",
      "InputData.NonTlsPort=13400",
      "InputData.TlsPort=3496",
      "InputData.pServiceRegistryUri=coap://registry",
      "InputData.AckValue=0",
  };
  EXPECT_EQ(messages(), expected);
}

// The level is lowered after open, so neither the switch dump nor the null IOCTL dump adds a line.
TEST_F(ItemDumpTest, NothingWrittenBelowDebug) {
  CLog::get().setLevel(LogLevel::Info);
  skipBanner();
  logDumpSwitch("X", false);
  logDumpIoCtlData("InputData", nullptr);
  EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace kr7
