#pragma once
// WAV files are read and written below the engine (audiofile/wav.hpp); the replay
// buffer's code and its callers keep reaching them by their old names.
#include "audiofile/wav.hpp"

namespace bnk::replay {
using audiofile::FloatWavFile;
using audiofile::kWavFormatDiffers;
using audiofile::kWavTooWide;
using audiofile::kWavUnsupported;
using audiofile::Pcm16WavWriter;
using audiofile::wav_create;
using audiofile::wav_encode_sample;
using audiofile::wav_finish;
using audiofile::wav_open_reader;
using audiofile::wav_open_track_readers;
using audiofile::wav_reserve;
using audiofile::wav_update_header;
using audiofile::wav_write_samples;
using audiofile::WavExisting;
using audiofile::WavInput;
using audiofile::WavSampleFormat;
using audiofile::write_wav_file;
}  // namespace bnk::replay
