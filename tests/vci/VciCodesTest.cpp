// The code tables of the message handling.
#include <gtest/gtest.h>

#include "pduapi/vci/VciCodes.h"

namespace kr7 {
namespace {

// Each row pairs a code with the event vciErrorEvent must return; 4400 and 4401 sit side by side
// yet differ, and codes no other row names, such as 0, 306, 3100 and 65535, are expected to fall
// back to PDU_ERR_EVT_PROT_ERR.
TEST(VciCodes, ErrorEvents) {
  const struct {
    std::uint16_t code;
    T_PDU_ERR_EVT event;
  } cases[] = {
      {305, PDU_ERR_EVT_RX_ERROR},
      {1200, PDU_ERR_EVT_RX_ERROR},
      {6299, PDU_ERR_EVT_RX_ERROR},
      {4401, PDU_ERR_EVT_RX_ERROR},
      {4400, PDU_ERR_EVT_TX_ERROR},
      {307, PDU_ERR_EVT_RX_TIMEOUT},
      {1350, PDU_ERR_EVT_RX_TIMEOUT},
      {4200, PDU_ERR_EVT_RX_TIMEOUT},
      {4299, PDU_ERR_EVT_RX_TIMEOUT},
      {310, PDU_ERR_EVT_TX_ERROR},
      {311, PDU_ERR_EVT_TX_ERROR},
      {4300, PDU_ERR_EVT_TX_ERROR},
      {370, PDU_ERR_EVT_TESTER_PRESENT_ERROR},
      {4599, PDU_ERR_EVT_TESTER_PRESENT_ERROR},
      {1001, PDU_ERR_EVT_INIT_ERROR},
      {6099, PDU_ERR_EVT_INIT_ERROR},
      {1000, PDU_ERR_EVT_PROT_ERR},
      {306, PDU_ERR_EVT_PROT_ERR},
      {3100, PDU_ERR_EVT_PROT_ERR},
      {0, PDU_ERR_EVT_PROT_ERR},
      {65535, PDU_ERR_EVT_PROT_ERR},
  };
  // Streaming the code after the check names the failing row, since every row goes through this
  // one assertion.
  for (const auto& c : cases) EXPECT_EQ(vciErrorEvent(c.code), c.event) << c.code;
}

// vciLinkEventAction picks between raising an error, going online, both in either order,
// suspending transmission or only logging; the two orders are separate actions, as 2102 and 6113
// show.
TEST(VciCodes, LinkEvents) {
  using A = VciLinkEventAction;
  const struct {
    std::uint16_t code;
    A action;
  } cases[] = {{361, A::ToOnline},
               {370, A::ErrorEvent},
               {1502, A::ErrorEvent},
               {3206, A::ErrorEvent},
               {2102, A::ErrorThenToOnline},
               {4202, A::ErrorThenToOnline},
               {6113, A::ToOnlineThenError},
               {6402, A::ToOnlineThenError},
               {2501, A::ErrorThenSuspendTx},
               {6112, A::ErrorThenSuspendTx},
               {1503, A::LogOnly},
               {4203, A::LogOnly}};
  for (const auto& c : cases) EXPECT_EQ(vciLinkEventAction(c.code), c.action) << c.code;
}

// Code 4202 gives TxErrorToOnline here but ErrorThenToOnline from vciLinkEventAction, so the
// acknowledgement table is looked up on its own; 1350 and 4206 land on ErrorEvent.
TEST(VciCodes, AcknowledgementActions) {
  using A = VciAckAction;
  const struct {
    std::uint16_t code;
    A action;
  } cases[] = {{0, A::Acknowledge},        {30, A::QueueFull},         {201, A::Executing},
               {202, A::Waiting},          {203, A::StartOfMessage},   {204, A::TxDone},
               {205, A::TimingChange},     {206, A::LinkResult},       {311, A::MaxTpRequests},
               {4202, A::TxErrorToOnline}, {4205, A::TxErrorToOnline}, {6205, A::TxErrorToOnline},
               {6401, A::TxErrorToOnline}, {4206, A::ErrorEvent},      {1350, A::ErrorEvent}};
  for (const auto& c : cases) EXPECT_EQ(vciAckAction(c.code), c.action) << c.code;
}

TEST(VciCodes, Flags) {
  EXPECT_EQ(vciOpenFlags(0, 2, 0), 0x04);
  // Setting the top bit of the first argument and raising the second from 2 to 10 turns 0x04 into
  // 0x07, while the next line shows a third argument of 2 with the others zero gives no flags.
  EXPECT_EQ(vciOpenFlags(0x80000000u, 10, 0), 0x07);
  EXPECT_EQ(vciOpenFlags(0, 0, 2), 0x00);
  EXPECT_EQ(vciRequestFlags(true, 0x40000100u, 2), 0x07);
  EXPECT_EQ(vciRequestFlags(false, 0x40000000u, 101), 0x00);
  EXPECT_EQ(vciRequestFlags(false, 0x40000000u, 1), 0x02);
  // vciRequestTime multiplies by 10 over the first 2000 inputs; for 0xFFFFFFFF the product would
  // not fit 32 bits, and the next line expects the maximum back instead of a wrapped value.
  for (std::uint32_t t = 0; t < 2000; ++t) EXPECT_EQ(vciRequestTime(t), t * 10) << t;
  EXPECT_EQ(vciRequestTime(0xFFFFFFFFu), 0xFFFFFFFFu);
  // Battery values are bucketed: below 8000 gives 0, 8000 to 17999 gives 12000, and 18000 gives
  // 24000, with both sides of each boundary checked.
  EXPECT_EQ(vciDiscretiseVbatt(7999), 0u);
  EXPECT_EQ(vciDiscretiseVbatt(8000), 12000u);
  EXPECT_EQ(vciDiscretiseVbatt(17999), 12000u);
  EXPECT_EQ(vciDiscretiseVbatt(18000), 24000u);
}

}  // namespace
}  // namespace kr7
