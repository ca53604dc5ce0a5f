// The DoIP part of the demo: starts the DoIP vehicle simulator on loopback,
// finds the entity by a vehicle identification request directed to
// 127.0.0.1, connects a link to an ECU behind it (routing activation), reads
// the VIN with 22 F1 90, keeps the session with tester present and prints
// what it did.
#pragma once

#include <ostream>

namespace kr7::demo {

struct DoipDemoOptions {
  unsigned testerPresentMs = 200;  // tester present period
  unsigned keepSessionMs = 1000;   // how long the session is kept
};

// 0 when every step worked.
int runDoipDemo(const DoipDemoOptions& options, std::ostream& out);

}  // namespace kr7::demo
