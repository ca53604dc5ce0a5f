// ComParams of the application layer of raw CAN frames (ISO_11898_RAW).
#pragma once

#include "pduapi/core/AComParamSet.h"

namespace kr7 {

class CCP_ISO11898_RAW_3 final : public AComParamSet {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 45;

  CCP_ISO11898_RAW_3();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_ISO11898_RAW_3>(*this); }
  const char* className() const noexcept override { return "CCP_ISO11898_RAW_3"; }
  ComParamLayer layer() const noexcept override { return ComParamLayer::Application; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
