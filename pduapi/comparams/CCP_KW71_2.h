// ComParams of the KW 71 (UART) transport layer.
#pragma once

#include "pduapi/comparams/AComParamSetTL.h"

namespace kr7 {

class CCP_KW71_2 final : public AComParamSetTL {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 55;

  CCP_KW71_2();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_KW71_2>(*this); }
  const char* className() const noexcept override { return "CCP_KW71_2"; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
  bool acceptsBeyondRange(std::uint32_t id, std::uint32_t value) const noexcept override;
};

}  // namespace kr7
