// ComParams of the UDS on IP application layer (ISO 14229-5); no block, the DoIP back end reads the values.
#pragma once

#include "pduapi/core/AComParamSet.h"

namespace kr7 {

class CCP_ISO14229_5 final : public AComParamSet {
 public:
  CCP_ISO14229_5();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_ISO14229_5>(*this); }
  const char* className() const noexcept override { return "CCP_ISO14229_5"; }
  ComParamLayer layer() const noexcept override { return ComParamLayer::Application; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
