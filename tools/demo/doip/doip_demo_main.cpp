// kr7demo-doip: the DoIP part of the demo on loopback (see DoipDemo.h).
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/demo/doip/DoipDemo.h"

int main(int argc, char** argv) {
  kr7::demo::DoipDemoOptions options;
  // Options come as key and value pairs; a lone trailing key is ignored. Zero or non-numeric
  // values keep the defaults, and --keep-ms accepts at most 60000.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const unsigned value = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    if (key == "--tester-present-ms" && value > 0) options.testerPresentMs = value;
    if (key == "--keep-ms" && value > 0 && value <= 60000) options.keepSessionMs = value;
  }
  return kr7::demo::runDoipDemo(options, std::cout);
}
