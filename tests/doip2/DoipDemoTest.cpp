// The DoIP part of the demo runs from start to end on loopback.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "tests/support/TempRoot.h"
#include "tools/demo/doip/DoipDemo.h"

namespace kr7::test {
namespace {

TEST(DoipDemo, FindsTheEntityReadsTheVinAndKeepsTheSession) {
  TempRoot root;
  std::ostringstream out;
  demo::DoipDemoOptions options;
  options.testerPresentMs = 50;
  options.keepSessionMs = 300;
  EXPECT_EQ(demo::runDoipDemo(options, out), 0) << out.str();
  const std::string text = out.str();
  std::cout << text;
  EXPECT_NE(text.find("Type='MVCI_ISO_13400_DoIP_"), std::string::npos) << text;
  EXPECT_NE(text.find("VIN: KR7DEMOVIN0000001"), std::string::npos) << text;
  EXPECT_NE(text.find("DoIP demo: done"), std::string::npos) << text;
}

}  // namespace
}  // namespace kr7::test
