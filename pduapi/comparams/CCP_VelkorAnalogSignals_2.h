// ComParams of the analog-signal measurement protocol; it holds no ComParams.
#pragma once

#include "pduapi/comparams/AComParamSetTL.h"

namespace kr7 {

class CCP_VelkorAnalogSignals_2 final : public AComParamSetTL {
 public:
  CCP_VelkorAnalogSignals_2();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_VelkorAnalogSignals_2>(*this); }
  const char* className() const noexcept override { return "CCP_VelkorAnalogSignals_2"; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
