/*
 * Keeps one process-wide set of vehicle-id relay hooks behind a mutex; setting replaces the whole
 * set.
 */
#include "pduapi/vci/IVehicleIdRelay.h"

#include <mutex>

namespace kr7 {

namespace {

std::mutex& hooksMutex() {
  static std::mutex m;
  return m;
}

VehicleIdRelayHooks& hooksStore() {
  static VehicleIdRelayHooks h;
  return h;
}

}  // namespace

void setVehicleIdRelayHooks(VehicleIdRelayHooks hooks) {
  std::lock_guard<std::mutex> g(hooksMutex());
  hooksStore() = std::move(hooks);
}

VehicleIdRelayHooks vehicleIdRelayHooks() {
  std::lock_guard<std::mutex> g(hooksMutex());
  // Returned as a copy, so callers can run the hooks without holding the mutex.
  return hooksStore();
}

}  // namespace kr7
