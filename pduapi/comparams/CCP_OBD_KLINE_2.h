// ComParams of the OBD on K-Line transport layer.
#pragma once

#include "pduapi/comparams/AComParamSetTL.h"

namespace kr7 {

class CCP_OBD_KLINE_2 final : public AComParamSetTL {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 90;
  // Size of one URID entry in the VCI block.
  static constexpr std::size_t kUridEntrySize = 8;

  CCP_OBD_KLINE_2();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_OBD_KLINE_2>(*this); }
  const char* className() const noexcept override { return "CCP_OBD_KLINE_2"; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
