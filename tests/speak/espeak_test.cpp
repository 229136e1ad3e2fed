// The Linux voices: espeak-ng lists its voices and says plain text into memory.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/voices.hpp"
#include "soundboard/decode.hpp"

namespace bnk::platform {
namespace {

TEST(EspeakVoices, ListsVoicesAndSpeaksPlainTextToWav) {
    auto voices = espeak_voices();
    auto list = voices->list_voices();
    ASSERT_TRUE(list) << list.error();
    ASSERT_FALSE(list->empty());
    EXPECT_EQ(std::count_if(list->begin(), list->end(), [](const VoiceInfo& v) { return v.is_default; }), 1);

    // Markup and phoneme brackets are read as text, not obeyed.
    auto wav = voices->synthesize("<speak><break time='30s'/></speak> [[h@'loU]]", {});
    ASSERT_TRUE(wav) << wav.error();
    ASSERT_GT(wav->size(), 44u);
    EXPECT_EQ(std::memcmp(wav->data(), "RIFF", 4), 0);
    soundboard::MemorySource source(*wav);
    auto decoded = soundboard::decode_with_probe(source, std::string("wav"), "speech.wav", 1);
    ASSERT_TRUE(decoded) << decoded.error();
    // Thirty seconds of a break would be obeyed markup; read as text it is much shorter.
    EXPECT_LT(decoded->front().size(), 48000u * 20);

    SpeechRequest other;
    other.voice = list->back().id;
    other.rate = 10.0f;  // clamped, not refused
    EXPECT_TRUE(voices->synthesize("fast", other));
    other.voice = "no/such-voice";
    EXPECT_EQ(voices->synthesize("x", other).error(), "That voice is no longer installed; choose another one");
}

}  // namespace
}  // namespace bnk::platform
