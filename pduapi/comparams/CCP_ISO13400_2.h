// ComParams of the DoIP transport layer (ISO 13400-2); no block, the DoIP back end reads the values.
#pragma once

#include "pduapi/comparams/AComParamSetTL.h"

namespace kr7 {

class CCP_ISO13400_2 final : public AComParamSetTL {
 public:
  CCP_ISO13400_2();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_ISO13400_2>(*this); }
  const char* className() const noexcept override { return "CCP_ISO13400_2"; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
