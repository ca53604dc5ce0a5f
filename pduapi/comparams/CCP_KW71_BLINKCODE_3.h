// ComParams of the KW 71 blink-code application layer.
#pragma once

#include "pduapi/core/AComParamSet.h"

namespace kr7 {

class CCP_KW71_BLINKCODE_3 final : public AComParamSet {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 8;

  CCP_KW71_BLINKCODE_3();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_KW71_BLINKCODE_3>(*this); }
  const char* className() const noexcept override { return "CCP_KW71_BLINKCODE_3"; }
  ComParamLayer layer() const noexcept override { return ComParamLayer::Application; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
