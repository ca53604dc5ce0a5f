// ComParams of the CAN transport layer of KWP 2000 and UDS on CAN (ISO 15765-2).
#pragma once

#include "pduapi/comparams/AComParamSetTL.h"

namespace kr7 {

class CCP_ISO15765_2 final : public AComParamSetTL {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 49;
  // Size of one URID entry in the VCI block.
  static constexpr std::size_t kUridEntrySize = 22;

  CCP_ISO15765_2();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_ISO15765_2>(*this); }
  const char* className() const noexcept override { return "CCP_ISO15765_2"; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
  std::uint32_t readBackValue(std::uint32_t id, std::uint32_t stored) const noexcept override;
};

}  // namespace kr7
