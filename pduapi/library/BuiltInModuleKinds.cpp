#include "pduapi/library/BuiltInModuleKinds.h"

namespace kr7 {

void registerBuiltInModuleKinds() {
  // Back ends register here, e.g. registerVciModuleKinds(), registerDoipModuleKinds().
}

}  // namespace kr7
