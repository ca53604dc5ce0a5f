// ComParams of the QB2000 on TP 2.0 transport layer.
#pragma once

#include "pduapi/comparams/AComParamSetTLTPX.h"

namespace kr7 {

class CCP_QB2000_TP20_2 final : public AComParamSetTLTPX {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 72;
  // Size of one URID entry in the VCI block.
  static constexpr std::size_t kUridEntrySize = 22;

  CCP_QB2000_TP20_2();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_QB2000_TP20_2>(*this); }
  const char* className() const noexcept override { return "CCP_QB2000_TP20_2"; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
};

}  // namespace kr7
