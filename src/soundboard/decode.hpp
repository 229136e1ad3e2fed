#pragma once
// The audio file decoder lives below the engine (audiofile/decode.hpp); the soundboard's
// own code and its callers keep reaching it by its old names.
#include "audiofile/decode.hpp"

namespace bnk::soundboard {
using audiofile::ByteSource;
using audiofile::clip_name_of;
using audiofile::decode_audio_file;
using audiofile::decode_audio_file_channels;
using audiofile::decode_with_probe;
using audiofile::DecodeDamage;
using audiofile::DecodedClip;
using audiofile::extension_hint_of;
using audiofile::kDecodeLog;
using audiofile::kDecodeRate;
using audiofile::kMaxDecodeMinutes;
using audiofile::kMaxSourceRate;
using audiofile::MemorySource;
using audiofile::open_regular_file;
using audiofile::resample_to_48k;
}  // namespace bnk::soundboard
