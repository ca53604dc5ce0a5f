// ComParams of the OBD on K-Line application layer.
#pragma once

#include "pduapi/core/AComParamSet.h"

namespace kr7 {

class CCP_OBD_KLINE_3 final : public AComParamSet {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 163;

  CCP_OBD_KLINE_3();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_OBD_KLINE_3>(*this); }
  const char* className() const noexcept override { return "CCP_OBD_KLINE_3"; }
  ComParamLayer layer() const noexcept override { return ComParamLayer::Application; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
