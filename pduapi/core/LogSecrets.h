// Keeping secrets out of the log: message bytes are written with the secret
// part masked. Trace files are not affected (they record what went over the
// wire, which is their purpose).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kr7 {

inline constexpr std::size_t kNoSecret = SIZE_MAX;
// Written in place of a secret text (pairing ids, web tokens, WLAN keys, pre-shared keys).
inline constexpr const char* kMaskedSecret = "********";

// Index of the first secret byte of a UDS message, or kNoSecret:
//  - SecurityAccess (0x27) with an even sub-function (sendKey): the key after the sub-function;
//  - Authentication (0x29) requests and their positive responses (0x69): all after the sub-function.
std::size_t udsSecretOffset(const std::uint8_t* data, std::size_t size) noexcept;

// "0x%02X " per byte; bytes from secretFrom on are written as "0x** ".
std::string formatLogBytes(const std::uint8_t* data, std::size_t size, std::size_t secretFrom = kNoSecret);

// A UDS message for the log, its secret part masked.
std::string formatUdsBytes(const std::uint8_t* data, std::size_t size);

// A text value that may hold a secret: kMaskedSecret unless empty.
const char* maskedText(const char* text) noexcept;

}  // namespace kr7
