#pragma once
// Where a VST3 bundle keeps the module for this machine ("Contents/<arch>-linux/").

namespace bnk::plugins::host {

#if defined(__x86_64__)
inline constexpr const char* kVst3ArchFolder = "x86_64-linux";
#elif defined(__aarch64__)
inline constexpr const char* kVst3ArchFolder = "aarch64-linux";
#else
// The layouts are established for LP64 x86-64 and AArch64 only.
inline constexpr const char* kVst3ArchFolder = nullptr;
#endif

}  // namespace bnk::plugins::host
