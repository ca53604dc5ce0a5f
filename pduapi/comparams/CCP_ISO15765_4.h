// ComParams of the OBD on CAN transport layer (ISO 15765-4).
#pragma once

#include "pduapi/comparams/AComParamSetTL.h"

namespace kr7 {

class CCP_ISO15765_4 final : public AComParamSetTL {
 public:
  // Size of the VCI block in bytes.
  static constexpr std::size_t kBlockSize = 49;
  // Size of one URID entry in the VCI block.
  static constexpr std::size_t kUridEntrySize = 22;

  CCP_ISO15765_4();
  std::unique_ptr<AComParamSet> clone() const override { return std::make_unique<CCP_ISO15765_4>(*this); }
  const char* className() const noexcept override { return "CCP_ISO15765_4"; }

 protected:
  std::span<const ComParamDefault> defaults() const noexcept override;
  std::uint32_t readBackValue(std::uint32_t id, std::uint32_t stored) const noexcept override;
};

}  // namespace kr7
