/*
 * Keeps the process-wide bridge factory behind a mutex. makeToolkitBridge copies the factory under
 * the lock and calls it after the lock is released, and gives nullptr while no factory is set.
 */
#include "pduapi/core/IToolkitBridge.h"

#include <mutex>

namespace kr7 {

namespace {
std::mutex g_factoryMutex;
ToolkitBridgeFactory g_factory;
}  // namespace

void setToolkitBridgeFactory(ToolkitBridgeFactory factory) {
  std::lock_guard<std::mutex> guard(g_factoryMutex);
  g_factory = std::move(factory);
}

std::shared_ptr<IToolkitBridge> makeToolkitBridge() {
  ToolkitBridgeFactory f;
  {
    std::lock_guard<std::mutex> guard(g_factoryMutex);
    f = g_factory;
  }
  return f ? f() : nullptr;
}

}  // namespace kr7
