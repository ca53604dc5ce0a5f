// Result codes of the PowerQR toolkit access: which toolkit codes are
// errors, what an error becomes before it is reported, and the public code
// callers see. Pure functions, no state.
#pragma once

#include <cstdint>
#include <string>

namespace kr7::powerqr {

// Own codes of the access layer.
inline constexpr std::int32_t kNotLoaded = 400;
inline constexpr std::int32_t kAlreadyLoaded = 401;
inline constexpr std::int32_t kTraceNotLoadable = 402;
inline constexpr std::int32_t kToolkitNotLoadable = 403;
inline constexpr std::int32_t kFunctionMissing = 404;
inline constexpr std::int32_t kUnloadFunctionMissing = 405;
inline constexpr std::int32_t kNoMemory = 406;
inline constexpr std::int32_t kNoDeviceSelected = 420;
inline constexpr std::int32_t kOperationFailed = 421;
inline constexpr std::int32_t kEmptyConfigPath = 422;
inline constexpr std::int32_t kPackageMissing = 423;

// Toolkit codes the access layer interprets.
inline constexpr std::int32_t kChannelQueryOk = 220;
inline constexpr std::uint32_t kMemoryAccessViolation = 0xC0000005u;
inline constexpr std::int32_t kMemoryAccessCode = 599;
inline constexpr std::int32_t kComError = 801;
inline constexpr std::int32_t kComDisconnected = 802;

// 0, 1 to 9, 100 to 199 and 500 are not errors.
bool isError(std::int32_t code) noexcept;

// How an error code is reported when it is recorded.
enum class ErrorKind { None, MemoryAccess, HResult, Toolkit };
ErrorKind errorKind(std::int32_t code) noexcept;

// The code kept after recording (599 for a memory access violation, 801 or
// 802 for an HRESULT, the code itself otherwise).
std::int32_t keptCode(std::int32_t code) noexcept;

// 0 for a code that is no error, else its low 16 bits through the table.
std::int32_t publicReturn(std::int32_t code) noexcept;

// A short text for an HRESULT (the known ones; "unknown error" otherwise).
std::string hresultText(std::uint32_t hresult);

// Serial class of a device: 0 for a negative number, 3 for 180000 to 199999, 1 otherwise.
int serialClass(std::int64_t serialNumber) noexcept;

// A download that succeeded or found no file on the device.
bool isDownloadAccepted(std::int32_t code) noexcept;

}  // namespace kr7::powerqr
