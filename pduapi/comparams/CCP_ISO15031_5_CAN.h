// ComParams of the OBD on CAN application layer (ISO 15031-5).
#pragma once

#include "pduapi/core/AComParamSet.h"

namespace kr7 {

class CCP_ISO15031_5_CAN final : public AComParamSet {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 163;

  CCP_ISO15031_5_CAN();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_ISO15031_5_CAN>(*this); }
  const char* className() const noexcept override { return "CCP_ISO15031_5_CAN"; }
  ComParamLayer layer() const noexcept override { return ComParamLayer::Application; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
