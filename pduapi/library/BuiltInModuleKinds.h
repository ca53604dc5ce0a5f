// The module kinds, toolkit bridge and DoIP hooks that the shared library
// brings along. Each back end adds its register call to
// registerBuiltInModuleKinds().
#pragma once

namespace kr7 {

void registerBuiltInModuleKinds();

}  // namespace kr7
