#pragma once
// Modules of our own that the program carries inside itself and loads only when it
// first needs them, so that their libraries (FFmpeg's, GTK's and WebKitGTK's, a few
// hundred of them) cost nothing at start and the stop signals are in place before any
// of them load. The bytes of each are linked into the program; tests link the code
// itself instead.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::audiofile {
class ByteSource;
enum class DecodeDamage;
}

namespace bnk::shell {

// Loads a module from its bytes (once per call site: callers keep what they get) and
// returns its entry point `entry` called; fails with the reason.
Result<const void*> load_embedded_module(const unsigned char* begin, const unsigned char* end, const char* name,
                                         const char* entry);

// The audio file decoder (FFmpeg).
struct DecodeModuleEntry {
    Result<std::vector<std::vector<float>>> (*decode_with_probe)(audiofile::ByteSource& source,
                                                                  std::optional<std::string> hint,
                                                                  std::string_view display, unsigned channels,
                                                                  audiofile::DecodeDamage damage);
};
Result<const DecodeModuleEntry*> load_decode_module();

}  // namespace bnk::shell
