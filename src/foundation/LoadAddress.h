// The start-up log line with the address at which the program's executable
// is loaded, for matching crash addresses with the binary.
//
// No state; safe from any thread (the loader's image list is walked under
// the loader's own lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korimo {

// Answered when no executable path is given (sic: "beaf").
inline constexpr std::uint64_t missingExecutableLoadAddress = 0xdeadbeafULL;

// The lowest load address of the loaded image whose file is
// `executablePath` (symbolic links resolved on both sides; the main program
// is matched through /proc/self/exe), taking the first match in load order;
// 0 when no loaded image is that file; missingExecutableLoadAddress when
// `executablePath` is none or empty.
std::uint64_t loadAddressOfExecutable(const std::optional<std::string>& executablePath);

// "<identifier> : load address (0x<address in lower-case hex>)", with
// "unknown" for a missing or empty identifier.
std::string dumpLoadAddresses2String(const std::optional<std::string>& bundleIdentifier,
                                     const std::optional<std::string>& executablePath);

// Writes dumpLoadAddresses2String as one log line.
void dumpLoadAddresses(const std::optional<std::string>& bundleIdentifier,
                       const std::optional<std::string>& executablePath);

}  // namespace korimo
