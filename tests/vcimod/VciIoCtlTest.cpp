// IoCtls of the VCI module kinds through PDUIoCtl against the VCI simulator:
// message filters, K-Line break, service-oriented diagnostics configuration,
// and DoIP vehicle identification relayed by the VCI (result of each case,
// what reached the simulator, and the kinds' differences).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pdu_api.h"
#include "pdu_api_ext.h"
#include "pduapi/core/IToolkitBridge.h"
#include "pduapi/doip/CDoIPEntityManager.h"
#include "pduapi/library/VciVehicleIdRelayDoIp.h"
#include "pduapi/vci/IVehicleIdRelay.h"
#include "pduapi/vci/VciModuleKinds.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TestServices.h"
#include "tests/support/VciRig.h"
#include "tools/vcisim/CVciSimulator.h"

namespace kr7 {
namespace {

// Owns the data an input item points to.
struct Input {
  // The item handed to PDUIoCtl; its pData, and the pointers inside the structs it points at,
  // refer to members of this same object. The factories therefore build each Input with
  // make_shared, so it never moves after the pointers are set, and it must outlive the call.
  PDU_DATA_ITEM item{};
  UNUM32 unum = 0;
  // Storage for a byte-array item; array below holds its size and a pointer into it.
  std::vector<UNUM8> bytes;
  PDU_IO_BYTEARRAY_DATA array{};
  // Storage for the filters that filterList points into.
  std::vector<PDU_IO_FILTER_DATA> filters;
  PDU_IO_FILTER_LIST filterList{};
  PDU_IO_VEHICLE_ID_REQUEST_DATA vehicle{};
  // Raw address bytes that destination points into; vehicle points at destination.
  std::vector<UNUM8> address;
  PDU_IP_ADDR_INFO destination{};

  // A single UNUM32 item, used for the filter number, for wrong-item cases and for the switch
  // value.
  static std::shared_ptr<Input> unum32(UNUM32 v) {
    auto in = std::make_shared<Input>();
    in->unum = v;
    in->item.ItemType = PDU_IT_IO_UNUM32;
    in->item.pData = &in->unum;
    return in;
  }
  // Backing data for the programming-voltage and Ethernet-switch items, filled by the two
  // factories below.
  PDU_IO_PROG_VOLTAGE_DATA progVoltage{};
  PDU_IO_ETH_SWITCH_STATE_DATA ethSwitch{};

  // The pair is stored in field order. For example, voltage(5000, 13) reaches the simulator as
  // input1=0x00001388 and input2=0x0000000D, which is 5000 and 13 in hex.
  static std::shared_ptr<Input> voltage(UNUM32 mv, UNUM32 pin) {
    auto in = std::make_shared<Input>();
    in->progVoltage = {mv, pin};
    in->item.ItemType = PDU_IT_IO_PROG_VOLTAGE;
    in->item.pData = &in->progVoltage;
    return in;
  }
  // State and pin of the Ethernet switch. The KR7D-VCI cases accept pin 8 and refuse pin 7.
  static std::shared_ptr<Input> switchState(UNUM32 state, UNUM32 pin) {
    auto in = std::make_shared<Input>();
    in->ethSwitch = {state, pin};
    in->item.ItemType = PDU_IT_IO_ETH_SWITCH_STATE;
    in->item.pData = &in->ethSwitch;
    return in;
  }
  // The array's pointer is taken only after the vector has been moved into the member, so it
  // points at the stored bytes and not at the argument.
  static std::shared_ptr<Input> byteArray(std::vector<UNUM8> b) {
    auto in = std::make_shared<Input>();
    in->bytes = std::move(b);
    in->array = {static_cast<UNUM32>(in->bytes.size()), in->bytes.data()};
    in->item.ItemType = PDU_IT_IO_BYTEARRAY;
    in->item.pData = &in->array;
    return in;
  }
  // Builds n pass filters numbered 1..n. Each compares two bytes with a full 0xFF mask against
  // 0x07 and 0xE8+i, so filter 1 matches 07 E8 and filter 2 matches 07 E9.
  static std::shared_ptr<Input> filterItem(std::size_t n) {
    auto in = std::make_shared<Input>();
    for (std::size_t i = 0; i < n; ++i) {
      PDU_IO_FILTER_DATA f{};
      f.FilterType = PDU_FLT_PASS;
      f.FilterNumber = static_cast<UNUM32>(i + 1);
      f.FilterCompareSize = 2;
      f.FilterMaskMessage[0] = f.FilterMaskMessage[1] = 0xFF;
      f.FilterPatternMessage[0] = 0x07;
      f.FilterPatternMessage[1] = static_cast<UNUM8>(0xE8 + i);
      in->filters.push_back(f);
    }
    // An empty list carries a count of 0 and an explicit null pointer rather than whatever data()
    // returns for an empty vector.
    in->filterList = {static_cast<UNUM32>(n), n ? in->filters.data() : nullptr};
    in->item.ItemType = PDU_IT_IO_FILTER;
    in->item.pData = &in->filterList;
    return in;
  }
  // Discovery time in ms, with at most one destination. Without a destination,
  // NumDestinationAddresses stays 0 and the request addresses every entity.
  static std::shared_ptr<Input> vehicleId(UNUM32 discoveryMs, std::vector<UNUM8> destination = {}) {
    auto in = std::make_shared<Input>();
    in->vehicle.VehicleDiscoveryTime = discoveryMs;
    if (!destination.empty()) {
      in->address = std::move(destination);
      // A 4-byte address is marked as version 4; any other length is marked as 6.
      in->destination = {in->address.size() == 4 ? 4u : 6u, in->address.data()};
      in->vehicle.NumDestinationAddresses = 1;
      in->vehicle.pDestinationAddress = &in->destination;
    }
    in->item.ItemType = PDU_IT_IO_VEHICLE_ID_REQUEST;
    in->item.pData = &in->vehicle;
    return in;
  }
};

// Fixture over the VCI rig for the IoCtl tests. Every test starts the simulator and connects one
// module of a chosen kind.
class VciIoCtlTest : public test::VciRig {
 protected:
  VciIoCtlTest() : VciRig("127.78") {}

  // The cycles relay DoIP vehicle identification through the VCI into an
  // entity manager of their own, as the library's services do.
  void useDoIpRelay() {
    // Registers setup code for the library's services. The entity manager is kept alive by
    // s.owned, the VCI kinds relay vehicle identification into it, and teardown shuts it down
    // through the raw pointer held by that shared_ptr.
    m_services.add([](CPduServices& s) {
      auto entities = std::make_shared<CDoIPEntityManager>();
      s.owned.push_back(entities);
      registerVciModuleKinds(s.moduleKinds, vciVehicleIdRelay(*entities));
      s.teardown = [e = entities.get()] { e->shutdown(); };
    });
  }

  // Simulator, API and the connected module of the kind.
  void start(const std::string& kind, const std::string& scenario = "", unsigned port = 4500) {
    // The steps run in this order because each one needs the one before: a listening simulator,
    // the constructed API, the module handle, then the connection.
    ASSERT_NO_FATAL_FAILURE(startSimulator(scenario, port));
    ASSERT_NO_FATAL_FAILURE(construct(kind));
    ASSERT_NO_FATAL_FAILURE(findModule());
    connectModule();
  }

  // Link on a resource id, with no pin description; connected unless connect is false.
  UNUM32 createLink(UNUM32 resourceId, bool connect = true) { return VciRig::createLink(nullptr, resourceId, connect); }
};

// Resources: UDS on CAN (pins 6, 14) of the KDT7302 family and of LXconnect,
// KWP 2000 on K-Line (pin 7) of LXconnect.
constexpr UNUM32 kNoLink = 0;  // the case is at module level
// The LXconnect K-Line resource, used only by the BreakOnKLine case.
constexpr UNUM32 kLxKLine = 0x30012205;

// One parameterised IoCtl case: the module kind, an optional simulator scenario, where the IoCtl
// is aimed, its input and what must come out.
struct IoCtlCase {
  const char* name;
  const char* kind;
  const char* scenario;
  UNUM32 linkResource;  // kNoLink: module level; else a link on this resource
  UNUM32 id;
  std::function<std::shared_ptr<Input>()> input;
  T_PDU_ERROR expected;
  const char* simLine;       // a line the simulator logs for the case; nullptr: none
  std::size_t simLineCount;  // how often (0: never)
  std::function<void(const PDU_DATA_ITEM*)> checkOutput = nullptr;  // the output item, when one is wanted
};

class VciIoCtlCaseTest : public VciIoCtlTest, public ::testing::WithParamInterface<IoCtlCase> {};

// Runs one IoCtl and checks its return value, its output item and how often the simulator logged
// the given line.
TEST_P(VciIoCtlCaseTest, ResultAndTraffic) {
  const IoCtlCase& c = GetParam();
  // The ZandorConnect kind talks to its VCI on 16421, while the other kinds use 4500.
  start(c.kind, c.scenario, std::string(c.kind) == "ZandorConnect" ? 16421 : 4500);
  UNUM32 hCll = PDU_HANDLE_UNDEF;
  // Module-level cases keep hCll as PDU_HANDLE_UNDEF; link cases create and connect a link first.
  if (c.linkResource != kNoLink) {
    hCll = createLink(c.linkResource);
    ASSERT_NE(hCll, PDU_HANDLE_UNDEF);
  }
  // The factory runs per test, and in stays alive to the end of the test, so the pointers inside
  // the item are still valid when PDUIoCtl reads them.
  const auto in = c.input ? c.input() : nullptr;
  PDU_DATA_ITEM* out = nullptr;
  EXPECT_EQ(PDUIoCtl(m_hMod, hCll, c.id, in ? &in->item : nullptr, &out), c.expected);
  // Only cases with a check require an output item; the item is destroyed below in either case.
  if (c.checkOutput) {
    EXPECT_NE(out, nullptr);
    if (out != nullptr) c.checkOutput(out);
  }
  if (out != nullptr) (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(out));
  // A count of 0 shows the module refused the case before anything reached the VCI; a count of 1
  // shows exactly one command was sent.
  if (c.simLine != nullptr) {
    EXPECT_EQ(countLog(c.simLine), c.simLineCount) << c.simLine;
  }
}

// The ASSERT returns only from this helper when the item type is wrong; the calling test goes on.
void expectUnum32(const PDU_DATA_ITEM* o, UNUM32 value) {
  ASSERT_EQ(o->ItemType, PDU_IT_IO_UNUM32);
  EXPECT_EQ(*static_cast<const UNUM32*>(o->pData), value);
}

// Four address bytes, then four more bytes. Row one shows them arriving packed big-endian:
// 192,168,7,20 becomes input1=0xC0A80714 and 34 58 0D AE becomes input2=0x34580DAE.
const std::vector<UNUM8> kSodConfig = {192, 168, 7, 20, 0x34, 0x58, 0x0D, 0xAE};

// The cases' name fields become the test names, so each name must be unique and a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(
    Kinds, VciIoCtlCaseTest,
    ::testing::Values(
        // Service-oriented diagnostics configuration: address and ports as given, value 1 = 0 is success.
        IoCtlCase{"SodConfigReachesVci", "KR7D-VCI", "", kNoLink, PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG,
                  [] { return Input::byteArray(kSodConfig); }, PDU_STATUS_NOERROR,
                  "RX VCI_CMD_IOC hCll=65535 code=25 input1=0xC0A80714 input2=0x34580DAE", 1},
        IoCtlCase{"SodConfigRefusedByVci", "KR7D-VCI", "on ioc 25 do error 1\n", kNoLink,
                  PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG, [] { return Input::byteArray(kSodConfig); }, PDU_ERR_FCT_FAILED,
                  "code=25 input1", 1},
        IoCtlCase{"SodConfigIpv6NotImplemented", "KR7D-VCI", "", kNoLink, PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG,
                  [] { return Input::byteArray(std::vector<UNUM8>(20, 1)); }, PDU_ERR_INVALID_PARAMETERS, "code=25", 0},
        IoCtlCase{"SodConfigOtherSize", "KR7D-VCI", "", kNoLink, PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG,
                  [] {
                    // Three bytes fit neither the 8-byte form nor the 20-byte form, so nothing is
                    // sent.
                    return Input::byteArray({1, 2, 3});
                  },
                  PDU_ERR_INVALID_PARAMETERS, "code=25 input1", 0},
        IoCtlCase{"SodConfigOtherItemType", "KR7D-VCI", "", kNoLink, PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG,
                  [] { return Input::unum32(1); }, PDU_ERR_INVALID_PARAMETERS, "code=25 input1", 0},
        IoCtlCase{"SodConfigWithoutInput", "KR7D-VCI", "", kNoLink, PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG, nullptr,
                  PDU_ERR_INVALID_PARAMETERS, "code=25 input1", 0},
        IoCtlCase{"SodConfigOnLxconnect", "LXconnect", "", kNoLink, PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG,
                  [] { return Input::byteArray(kSodConfig); }, PDU_STATUS_NOERROR, "code=25 input1", 1},
        IoCtlCase{"SodConfigNotOnIqar", "iQAR", "", kNoLink, PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG,
                  [] { return Input::byteArray(kSodConfig); }, PDU_ERR_ID_NOT_SUPPORTED, "code=25 input1", 0},
        IoCtlCase{"SodConfigNotOnZandor", "ZandorConnect", "", kNoLink, PDU_IOCTL_SERVICE_ORIENTED_DIAG_CFG,
                  [] { return Input::byteArray(kSodConfig); }, PDU_ERR_ID_NOT_SUPPORTED, "code=25 input1", 0},
        // K-Line break: LXconnect only, on K-Line links only.
        IoCtlCase{"BreakOnKLine", "LXconnect", "", kLxKLine, PDU_IOCTL_SEND_BREAK, nullptr, PDU_STATUS_NOERROR,
                  "code=15 input1", 1},
        IoCtlCase{"BreakAtModuleLevel", "LXconnect", "", kNoLink, PDU_IOCTL_SEND_BREAK, nullptr, PDU_ERR_INVALID_HANDLE,
                  "code=15 input1", 0},
        IoCtlCase{"BreakNotOnKdt", "KR7D-VCI", "", kNoLink, PDU_IOCTL_SEND_BREAK, nullptr, PDU_ERR_ID_NOT_SUPPORTED,
                  "code=15 input1", 0},
        // Kinds that answer without asking the VCI.
        IoCtlCase{"CableIdIqarFixed", "iQAR", "", kNoLink, PDU_IOCTL_GET_CABLE_ID, nullptr, PDU_STATUS_NOERROR,
                  "code=14 input1", 0, [](const PDU_DATA_ITEM* o) { expectUnum32(o, 7000); }},
        IoCtlCase{"CableIdKdtFixed", "KR7D-VCI", "", kNoLink, PDU_IOCTL_GET_CABLE_ID, nullptr, PDU_STATUS_NOERROR,
                  "code=14 input1", 0, [](const PDU_DATA_ITEM* o) { expectUnum32(o, 7001); }},
        IoCtlCase{"WlanStatusByTargetAddress", "KR7D-VCI", "", kNoLink, PDU_IOCTL_GET_WLAN_STATUS, nullptr,
                  PDU_STATUS_NOERROR, nullptr, 0,
                  [](const PDU_DATA_ITEM* o) {
                    // The WLAN status is answered by the module itself, with no simulator line to
                    // check.
                    ASSERT_EQ(o->ItemType, PDU_IT_IO_BYTEARRAY);
                    const auto* a = static_cast<const PDU_IO_BYTEARRAY_DATA*>(o->pData);
                    ASSERT_EQ(a->DataSize, 12u);
                    // The 12 bytes are copied into an aligned UNUM32 array instead of casting the
                    // byte pointer.
                    UNUM32 v[3];
                    std::memcpy(v, a->pData, sizeof v);
                    EXPECT_EQ(v[0], 70u);
                    EXPECT_EQ(v[1], 20u);
                    EXPECT_EQ(v[2], 60u);
                  }},
        // Programming voltage: the KDT7302 family only.
        IoCtlCase{"ProgVoltageOnKdt", "KR7D-VCI", "", kNoLink, PDU_IOCTL_SET_PROG_VOLTAGE,
                  [] { return Input::voltage(5000, 13); }, PDU_STATUS_NOERROR,
                  "code=6 input1=0x00001388 input2=0x0000000D", 1},
        IoCtlCase{"ProgVoltageNotOnIqar", "iQAR", "", kNoLink, PDU_IOCTL_SET_PROG_VOLTAGE,
                  [] { return Input::voltage(5000, 13); }, PDU_ERR_ID_NOT_SUPPORTED, "code=6 input1", 0},
        IoCtlCase{"ProgVoltageNotOnZandor", "ZandorConnect", "", kNoLink, PDU_IOCTL_SET_PROG_VOLTAGE,
                  [] { return Input::voltage(5000, 13); }, PDU_ERR_ID_NOT_SUPPORTED, "code=6 input1", 0},
        IoCtlCase{"BreakNotOnIqar", "iQAR", "", kNoLink, PDU_IOCTL_SEND_BREAK, nullptr, PDU_ERR_ID_NOT_SUPPORTED,
                  "code=15 input1", 0},
        // Ethernet switch of the KDT7302 family: checked input, then the VCI.
        IoCtlCase{"EthSwitchSet", "KR7D-VCI", "", kNoLink, PDU_IOCTL_SET_ETH_SWITCH_STATE,
                  [] { return Input::switchState(1, 8); }, PDU_STATUS_NOERROR, "code=130 input1=0x00000001", 1},
        IoCtlCase{"EthSwitchWrongPin", "KR7D-VCI", "", kNoLink, PDU_IOCTL_SET_ETH_SWITCH_STATE,
                  [] { return Input::switchState(1, 7); }, PDU_ERR_INVALID_PARAMETERS, "code=130 input1", 0},
        IoCtlCase{"EthSwitchValueTwo", "KR7D-VCI", "", kNoLink, PDU_IOCTL_SET_ETH_SWITCH_STATE,
                  [] { return Input::unum32(2); }, PDU_ERR_INVALID_PARAMETERS, "code=130 input1", 0},
        IoCtlCase{"EthSwitchGetWithInput", "KR7D-VCI", "", kNoLink, PDU_IOCTL_GET_ETH_SWITCH_STATE,
                  [] { return Input::unum32(0); }, PDU_ERR_INVALID_PARAMETERS, "code=134 input1", 0},
        IoCtlCase{"EthSwitchGet", "KR7D-VCI", "", kNoLink, PDU_IOCTL_GET_ETH_SWITCH_STATE, nullptr, PDU_STATUS_NOERROR,
                  "code=134 input1", 1,
                  [](const PDU_DATA_ITEM* o) {
                    // The reported pin is 8, the same pin that EthSwitchSet accepts.
                    ASSERT_EQ(o->ItemType, PDU_IT_IO_ETH_SWITCH_STATE);
                    EXPECT_EQ(static_cast<const PDU_IO_ETH_SWITCH_STATE_DATA*>(o->pData)->EthernetActPinNumber, 8u);
                  }},
        // Filters at module level and without input.
        IoCtlCase{"FilterAtModuleLevel", "KR7D-VCI", "", kNoLink, PDU_IOCTL_START_MSG_FILTER,
                  [] { return Input::filterItem(1); }, PDU_ERR_INVALID_HANDLE, "VCI_CMD_DATA", 0},
        // Vehicle identification: only the KDT7302 family, at module level, with its item.
        IoCtlCase{"VehicleIdNotOnLxconnect", "LXconnect", "", kNoLink, PDU_IOCTL_VEHICLE_ID_REQUEST,
                  [] { return Input::vehicleId(100); }, PDU_ERR_ID_NOT_SUPPORTED, "VEHICLE_ID_REQUEST", 0},
        IoCtlCase{"VehicleIdWrongItem", "KR7D-VCI", "", kNoLink, PDU_IOCTL_VEHICLE_ID_REQUEST,
                  [] { return Input::unum32(100); }, PDU_ERR_INVALID_PARAMETERS, "VEHICLE_ID_REQUEST", 0}),
    [](const ::testing::TestParamInfo<IoCtlCase>& i) { return std::string(i.param.name); });

// Filters go to the VCI in one VCI_CMD_DATA per list; stop and clear are
// firmware IoCtls with the link handle.
TEST_F(VciIoCtlTest, MessageFiltersOnALink) {
  // Builds the link from a pin description, not a resource id, then connects it before setting any
  // filter.
  start("KR7D-VCI");
  PDU_PIN_DATA pins[2] = {{6, 0}, {14, 1}};
  PDU_RSC_DATA rsc{0, 2, 2, pins};
  // Four zero flag bytes passed to link creation.
  UNUM8 flagBytes[4] = {0, 0, 0, 0};
  PDU_FLAG_DATA flags{4, flagBytes};
  UNUM32 hCll = PDU_HANDLE_UNDEF;
  ASSERT_EQ(PDUCreateComLogicalLink(m_hMod, &rsc, PDU_ID_UNDEF, nullptr, &hCll, &flags), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUConnect(m_hMod, hCll), PDU_STATUS_NOERROR);
  // The simulator logs links by the low 16 bits of the handle; for example, handle 0x00010003
  // appears as hCll=3.
  const unsigned slot = hCll & 0xFFFFu;

  // Both filters travel in a single VCI_CMD_DATA, which the simulator logs with len=72.
  auto two = Input::filterItem(2);
  EXPECT_EQ(PDUIoCtl(m_hMod, hCll, PDU_IOCTL_START_MSG_FILTER, &two->item, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(countLog("link " + std::to_string(slot) + " takes 2 message filters"), 1u);
  EXPECT_EQ(countLog("RX VCI_CMD_DATA hCll=" + std::to_string(slot) + " sub=0 len=72"), 1u);

  // An empty list is accepted and a missing input is refused; neither produces traffic, so the
  // count stays at 1.
  auto none = Input::filterItem(0);
  EXPECT_EQ(PDUIoCtl(m_hMod, hCll, PDU_IOCTL_START_MSG_FILTER, &none->item, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUIoCtl(m_hMod, hCll, PDU_IOCTL_START_MSG_FILTER, nullptr, nullptr), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(countLog("RX VCI_CMD_DATA"), 1u);  // neither sent anything

  // Filter number 1 goes out as firmware IoCtl code 11 with input1=1, on the link's slot.
  auto number = Input::unum32(1);
  EXPECT_EQ(PDUIoCtl(m_hMod, hCll, PDU_IOCTL_STOP_MSG_FILTER, &number->item, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(countLog("RX VCI_CMD_IOC hCll=" + std::to_string(slot) + " code=11 input1=0x00000001"), 1u);
  EXPECT_EQ(PDUIoCtl(m_hMod, hCll, PDU_IOCTL_CLEAR_MSG_FILTER, nullptr, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(countLog("RX VCI_CMD_IOC hCll=" + std::to_string(slot) + " code=12"), 1u);

  // A refusal by the VCI reaches the caller.
  std::string error;
  // Changes the running simulator so that the next data command is answered with an error, once.
  ASSERT_TRUE(m_sim->applyScenario("on data do error 1000 times 1\n", error)) << error;
  // Reuses the two-filter input, which is still alive.
  EXPECT_EQ(PDUIoCtl(m_hMod, hCll, PDU_IOCTL_START_MSG_FILTER, &two->item, nullptr), PDU_ERR_FCT_FAILED);
  // A link handle that names no link.
  EXPECT_EQ(PDUIoCtl(m_hMod, hCll + 1, PDU_IOCTL_START_MSG_FILTER, &two->item, nullptr), PDU_ERR_INVALID_HANDLE);
}

// Test hooks in place of the DoIP discovery: run a request for all entities
// through the relay and keep what came back.
struct RelayProbe {
  // Guards result and answers, which the hook writes while PDUIoCtl runs and the test reads
  // afterwards.
  std::mutex mutex;
  // Stays 0xFFFFFFFF if the hook never ran.
  std::uint32_t result = 0xFFFFFFFFu;
  std::vector<RelayedDoIpMessage> answers;
  std::vector<vci::VciIpAddress> destinations;

  // The KDT7302-family kinds of the cycles get the hooks.
  void install(TestServices& services, std::uint8_t family = 0) {
    VehicleIdRelayHooks hooks;
    hooks.request = [this, family](IVehicleIdRelay& relay, const PDU_IO_VEHICLE_ID_REQUEST_DATA& in) {
      // One fixed request is sent. Only the destinations and the discovery time are taken from the
      // item.
      const std::vector<std::uint8_t> request = {0x02, 0xFD, 0x00, 0x01, 0, 0, 0, 0};
      std::vector<vci::VciIpAddress> dest;
      for (UNUM32 i = 0; i < in.NumDestinationAddresses; ++i) {
        vci::VciIpAddress a;
        a.family = family != 0 ? family : static_cast<std::uint8_t>(in.pDestinationAddress[i].IpVersion);
        // Copies four address bytes whatever the family, which is enough for the IPv4 destinations
        // these cases use.
        std::memcpy(a.bytes.data(), in.pDestinationAddress[i].pAddress, 4);
        dest.push_back(a);
      }
      std::vector<RelayedDoIpMessage> out;
      // Blocks until the relay returns; out collects the relayed answers.
      const std::uint32_t r = relay.sendVehicleIdRequest(request, dest, in.VehicleDiscoveryTime, out);
      std::lock_guard<std::mutex> g(mutex);
      result = r;
      answers = out;
      // Maps the relay's code to the value PDUIoCtl returns: 0 gives NOERROR and any other value
      // gives FCT_FAILED, as the test expects.
      return r == 0 ? PDU_STATUS_NOERROR : PDU_ERR_FCT_FAILED;
    };
    services.addKinds([hooks](CModuleKindRegistry& kinds) { registerVciModuleKinds(kinds, hooks); });
  }
};

// Scenario lines for two entities, with an address, a logical address and a VIN; both addresses
// are 192.0.2.x.
const char* const kTwoEntities =
    "doip-entity 192.0.2.10 0x1001 WKR7DVCISIM000001\n"
    "doip-entity 192.0.2.11 0x1002 WKR7DVCISIM000002\n";

// result is the relay's own code. answers is how many messages come back. requestsOnWire is how
// many requests the simulator received.
struct RelayCase {
  const char* name;
  const char* scenario;
  std::vector<UNUM8> destination;
  std::uint8_t forcedFamily;  // 0: as given
  std::uint32_t result;
  std::size_t answers;
  std::size_t requestsOnWire;
};

class VciRelayTest : public VciIoCtlTest, public ::testing::WithParamInterface<RelayCase> {};

// The hooks are installed before start, because the module kinds are registered when the API is
// constructed.
TEST_P(VciRelayTest, RequestThroughTheVci) {
  const RelayCase& c = GetParam();
  RelayProbe probe;
  probe.install(m_services, c.forcedFamily);
  start("KR7D-VCI", std::string(kTwoEntities) + c.scenario);
  // 200 ms discovery time, with an optional single destination.
  auto in = Input::vehicleId(200, c.destination);
  const T_PDU_ERROR r = PDUIoCtl(m_hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_VEHICLE_ID_REQUEST, &in->item, nullptr);
  EXPECT_EQ(r, c.result == 0 ? PDU_STATUS_NOERROR : PDU_ERR_FCT_FAILED);
  std::lock_guard<std::mutex> g(probe.mutex);
  EXPECT_EQ(probe.result, c.result);
  ASSERT_EQ(probe.answers.size(), c.answers);
  // Every answer must be a vehicle announcement from one of the 192.0.2.x scenario entities.
  for (const auto& a : probe.answers) {
    ASSERT_GE(a.message.size(), 8u);
    EXPECT_EQ(a.message[2], 0x00);
    EXPECT_EQ(a.message[3], 0x04);  // vehicle announcement
    EXPECT_EQ(a.senderIpv4[0], 192);
    EXPECT_EQ(a.senderIpv4[2], 2);
  }
  if (c.answers == 1 && !c.destination.empty()) {
    EXPECT_EQ(probe.answers[0].senderIpv4[3], c.destination[3]);
  }
  EXPECT_EQ(countLog("RX VCI_CMD_VEHICLE_ID_REQUEST"), c.requestsOnWire);
}

// Silence and VCI error 2 both give relay code 1, and error 5 gives 176. Forcing family 5 also
// gives 176 but sends nothing, so the relay refuses before the VCI is asked.
INSTANTIATE_TEST_SUITE_P(Answers, VciRelayTest,
                         ::testing::Values(RelayCase{"EveryEntityThenFinished", "", {}, 0, 0, 2, 1},
                                           RelayCase{"OnlyTheDestination", "", {192, 0, 2, 11}, 0, 0, 1, 1},
                                           RelayCase{"NoAnswerTimesOut", "on vehicle-id do silence\n", {}, 0, 1, 0, 1},
                                           RelayCase{"VciFailed", "on vehicle-id do error 2\n", {}, 0, 1, 0, 1},
                                           RelayCase{
                                               "ProtocolNotSupported", "on vehicle-id do error 5\n", {}, 0, 176, 0, 1},
                                           RelayCase{"UnsupportedAddressFamily", "", {192, 0, 2, 11}, 5, 176, 0, 0}),
                         [](const ::testing::TestParamInfo<RelayCase>& i) { return std::string(i.param.name); });

// Through the DoIP discovery: the entities found by the VCI become DoIP
// modules, and the module list change is signalled.
TEST_F(VciIoCtlTest, RelayedEntitiesBecomeDoIpModules) {
  // The relay is set up before start so that the constructed API uses it.
  useDoIpRelay();
  start("KR7D-VCI", kTwoEntities);
  auto in = Input::vehicleId(200);
  ASSERT_EQ(PDUIoCtl(m_hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_VEHICLE_ID_REQUEST, &in->item, nullptr), PDU_STATUS_NOERROR);
  PDU_MODULE_ITEM* mods = nullptr;
  ASSERT_EQ(PDUGetModuleIds(&mods), PDU_STATUS_NOERROR);
  ASSERT_NE(mods, nullptr);
  std::size_t doip = 0;
  // Module type id 6 is the type counted here as a DoIP module.
  for (UNUM32 i = 0; i < mods->NumEntries; ++i) doip += mods->pModuleData[i].ModuleTypeId == 6 ? 1 : 0;
  (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(mods));
  EXPECT_EQ(doip, 2u);
  // Drains every system-level event and looks for a module-list change among the info items.
  bool changed = false;
  PDU_EVENT_ITEM* item = nullptr;
  while (PDUGetEventItem(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &item) == PDU_STATUS_NOERROR && item != nullptr) {
    if (item->ItemType == PDU_IT_INFO)
      changed = changed || static_cast<PDU_INFO_DATA*>(item->pData)->InfoCode == PDU_INFO_MODULE_LIST_CHG;
    (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(item));
    // Reset so that the loop condition relies only on what PDUGetEventItem returns.
    item = nullptr;
  }
  EXPECT_TRUE(changed);
  // The same entities again: nothing changes.
  ASSERT_EQ(PDUIoCtl(m_hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_VEHICLE_ID_REQUEST, &in->item, nullptr), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUGetModuleIds(&mods), PDU_STATUS_NOERROR);
  // Three entries are the VCI module plus the same two DoIP modules; the repeated request added
  // none.
  EXPECT_EQ(mods->NumEntries, 3u);
  (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(mods));
}

// Announcements the VCI passes on without a request become DoIP modules too.
TEST_F(VciIoCtlTest, RelayedAnnouncementsBecomeDoIpModules) {
  useDoIpRelay();
  // Besides the entity, the scenario makes the simulator announce on its own with a value of 100.
  start("KR7D-VCI", "doip-entity 192.0.2.10 0x1001 WKR7DVCISIM000001\ndoip-announce 100\n");
  std::size_t doip = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms, for up to 10 s, until the unsolicited announcement has added a DoIP module.
  while (doip == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PDU_MODULE_ITEM* mods = nullptr;
    ASSERT_EQ(PDUGetModuleIds(&mods), PDU_STATUS_NOERROR);
    for (UNUM32 i = 0; i < mods->NumEntries; ++i) doip += mods->pModuleData[i].ModuleTypeId == 6 ? 1 : 0;
    (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(mods));
  }
  EXPECT_EQ(doip, 1u);
  // Confirms the simulator sent the response that carried the announcement.
  EXPECT_GE(countLog("TX VCI_CMD_VEHICLE_ID_RESPONSE token=0x0000000000000000"), 1u);
}

// Zandor Connect: its VCI (or protocol-layer process) listens on 16421; the
// cable id is asked of it each time; the Ethernet switch belongs to the
// machine's part-v driver; a second connect succeeds.
TEST_F(VciIoCtlTest, ZandorConnectKind) {
  // The scenario makes the VCI report cable id 1234, and the module talks to it on 16421.
  start("ZandorConnect", "cable 1234\n", 16421);
  // Two rounds, both answered by the VCI as the log count checks, show the cable id is asked of
  // the VCI each time.
  for (int i = 0; i < 2; ++i) {
    PDU_DATA_ITEM* out = nullptr;
    ASSERT_EQ(PDUIoCtl(m_hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_GET_CABLE_ID, nullptr, &out), PDU_STATUS_NOERROR);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ItemType, PDU_IT_IO_UNUM32);
    EXPECT_EQ(*static_cast<UNUM32*>(out->pData), 1234u);
    (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(out));
  }
  EXPECT_GE(countLog("RX VCI_CMD_IOC hCll=65535 code=14 "), 2u);
  // The switch is handled by the part-v driver, so without /dev/partv0 the call fails. Either way,
  // code 130 never reaches the VCI.
  if (!std::filesystem::exists("/dev/partv0")) {
    auto on = Input::unum32(1);
    EXPECT_EQ(PDUIoCtl(m_hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_SET_ETH_SWITCH_STATE, &on->item, nullptr),
              PDU_ERR_FCT_FAILED);
  }
  EXPECT_EQ(countLog("code=130 input1"), 0u);
  // RESET is not on this kind's list: refused, the connection stays.
  EXPECT_EQ(PDUIoCtl(m_hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_RESET, nullptr, nullptr), PDU_ERR_ID_NOT_SUPPORTED);
  // No second simulator connection appears, so the refusal left the connection in place.
  EXPECT_EQ(countLog("conn 2:"), 0u);
  // A second connect of the connected module succeeds without traffic.
  const std::size_t before = m_sim->log().lines().size();
  EXPECT_EQ(PDUModuleConnect(m_hMod), PDU_STATUS_NOERROR);
  EXPECT_EQ(m_sim->log().lines().size(), before);
}

// Zandor Connect without a target address: the module ends a running
// "LinkRelayWin" beside the library, starts its own, talks to it on
// 127.0.0.1:16421 and ends it at disconnect. The simulator stands in for the
// process (a copy of vcisim under that name), inside a namespace of the test.
TEST_F(VciIoCtlTest, ZandorConnectLocalProtocolLayerProcess) {
  if (!test::netNamespacesAvailable()) GTEST_SKIP() << "needs root and ip(8) for network namespaces";
  const char* buildDir = std::getenv("KR7_BUILD_DIR");
  if (buildDir == nullptr) GTEST_SKIP() << "KR7_BUILD_DIR not set";
  const std::filesystem::path vcisim = std::filesystem::path(buildDir) / "tools/vcisim/vcisim";
  if (!std::filesystem::exists(vcisim)) GTEST_SKIP() << vcisim << " not built";
  // "Beside the library": the library is linked into this program.
  const std::filesystem::path ppl = platform::programPath().parent_path() / "LinkRelayWin";
  std::filesystem::copy_file(vcisim, ppl, std::filesystem::copy_options::overwrite_existing);
  // Deletes the copy on every exit from the test, including a failed ASSERT.
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove(p); }
  } remove{ppl};

  test::NetNamespace ns("zc");
  ASSERT_TRUE(ns.ok());
  // The thread stays in the namespace until the end of the test, so the processes it spawns and
  // the module's connections are made there.
  test::NetNamespace::Enter in(ns);
  ASSERT_TRUE(in.ok());
  // A copy left over from an earlier run.
  pid_t old = -1;
  platform::SpawnOptions quiet;
  quiet.nullStdio = true;
  // Starts a leftover copy that the module is expected to end when it connects.
  ASSERT_EQ(platform::spawnProcess(ppl, {"--quiet"}, old, quiet), 0);
  // Ended means reaped by whoever ended it (the module reaps a child of this process).
  const auto oldEnded = [&] {
    // The copy counts as ended either if it can be reaped now with a zero timeout, or if it is
    // already gone because the module reaped it.
    return platform::waitProcess(old, std::chrono::milliseconds(0)).has_value() || !platform::processExists(old);
  };

  // A local address makes the module start and use its own protocol-layer process.
  m_address = "127.0.0.1";
  ASSERT_NO_FATAL_FAILURE(construct("ZandorConnect"));
  ASSERT_NO_FATAL_FAILURE(findModule());
  ASSERT_EQ(PDUModuleConnect(m_hMod), PDU_STATUS_NOERROR);
  EXPECT_TRUE(oldEnded());
  // Exactly one copy is left running, the one the module started.
  const auto running = platform::findProcesses("LinkRelayWin");
  EXPECT_EQ(running.size(), 1u);
  PDU_DATA_ITEM* out = nullptr;
  ASSERT_EQ(PDUIoCtl(m_hMod, PDU_HANDLE_UNDEF, PDU_IOCTL_GET_CABLE_ID, nullptr, &out), PDU_STATUS_NOERROR);
  // The answer comes from the copy that the module started.
  expectUnum32(out, 7001);
  (void)PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(out));
  EXPECT_EQ(PDUModuleDisconnect(m_hMod), PDU_STATUS_NOERROR);
  // Disconnect also ended the module's own copy.
  EXPECT_TRUE(platform::findProcesses("LinkRelayWin").empty());
  // Cleans up the leftover copy if the module did not end it.
  if (!oldEnded()) (void)platform::terminateProcess(old, std::chrono::milliseconds(1000));
}

// Without the protocol-layer program the local connect fails.
TEST_F(VciIoCtlTest, ZandorConnectLocalWithoutProtocolLayerProgram) {
  const std::filesystem::path ppl = platform::programPath().parent_path() / "LinkRelayWin";
  // If the program exists, the connect could succeed, so the case cannot be tested.
  if (std::filesystem::exists(ppl)) GTEST_SKIP() << ppl << " exists";
  m_address = "127.0.0.1";
  ASSERT_NO_FATAL_FAILURE(construct("ZandorConnect"));
  ASSERT_NO_FATAL_FAILURE(findModule());
  // Connect fails because there is no program to start.
  EXPECT_EQ(PDUModuleConnect(m_hMod), PDU_ERR_FCT_FAILED);
}

}  // namespace
}  // namespace kr7
