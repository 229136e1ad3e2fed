// espeak-ng as the system's speech synthesiser. Its library state is global and not
// thread-safe, so every call runs under one lock; the text is always plain text (no
// SSML, no phoneme input), and the speech is collected in memory, never played.
#include <espeak-ng/espeak_ng.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/voices.hpp"

namespace bnk::platform {
namespace {

// Speech collected by the synthesis callback (only while the lock is held).
std::vector<std::int16_t>* g_sink = nullptr;

int collect(short* wav, int count, espeak_EVENT*) {
    if (wav && count > 0 && g_sink) g_sink->insert(g_sink->end(), wav, wav + count);
    return 0;
}

std::string status_text(espeak_ng_STATUS status) {
    char buf[512] = {};
    espeak_ng_GetStatusCodeMessage(status, buf, sizeof buf);
    return buf;
}

// The first language of a voice's list of (priority byte, text) pairs.
std::string first_language(const char* languages) {
    if (!languages || !languages[0]) return {};
    return std::string(languages + 1);
}

class EspeakVoices final : public SpeechVoices {
public:
    Result<std::vector<VoiceInfo>> list_voices() override {
        std::lock_guard g(m_);
        if (auto s = start(); !s) return fail(speech_failure(speech_text::kList, s.error()));
        const espeak_VOICE** list = espeak_ListVoices(nullptr);
        if (!list) return fail(speech_failure(speech_text::kList, "espeak-ng lists no voice table"));
        const std::string def = default_voice_id();
        std::vector<VoiceInfo> out;
        for (std::size_t i = 0; list[i]; ++i) {
            const espeak_VOICE* v = list[i];
            if (!v->identifier || !v->name) continue;  // an entry that cannot be read is left out
            VoiceInfo info;
            info.id = v->identifier;
            info.name = v->name;
            info.language = first_language(v->languages);
            info.gender = v->gender == 2 ? "female" : "male";
            info.natural = voice_is_natural(info.name, "");
            info.is_default = !def.empty() && info.id == def;
            out.push_back(std::move(info));
        }
        return out;
    }

    Result<std::vector<std::byte>> synthesize(std::string_view text, const SpeechRequest& request) override {
        std::lock_guard g(m_);
        if (auto s = start(); !s) return fail(speech_failure(speech_text::kUnavailable, s.error()));
        espeak_ng_STATUS st;
        if (request.voice) {
            const espeak_VOICE** list = espeak_ListVoices(nullptr);
            if (!list) return fail(speech_failure(speech_text::kList, "espeak-ng lists no voice table"));
            const espeak_VOICE* found = nullptr;
            for (std::size_t i = 0; list[i] && !found; ++i)
                if (list[i]->identifier && list[i]->name && *request.voice == list[i]->identifier) found = list[i];
            if (!found) return fail(std::string(speech_text::kGone));
            // The library selects listed voices by their (unique) names, not their files.
            st = espeak_ng_SetVoiceByName(found->name);
            if (st != ENS_OK) return fail(speech_failure(speech_text::kChoose, status_text(st)));
        } else {
            st = espeak_ng_SetVoiceByName(ESPEAKNG_DEFAULT_VOICE);
            if (st != ENS_OK) return fail(speech_failure(speech_text::kChoose, status_text(st)));
        }
        // Rate 1 is the voice's normal speed, pitch 1 its own pitch; failures to set
        // either leave the library's values.
        const double rate = std::clamp(static_cast<double>(request.rate), 0.5, 6.0);
        const double pitch = std::clamp(static_cast<double>(request.pitch), 0.0, 2.0);
        const int wpm = static_cast<int>(std::lround(std::clamp(espeakRATE_NORMAL * rate, double(espeakRATE_MINIMUM),
                                                                double(espeakRATE_MAXIMUM))));
        (void)espeak_ng_SetParameter(espeakRATE, wpm, 0);
        (void)espeak_ng_SetParameter(espeakPITCH, static_cast<int>(std::lround(pitch * 50.0)), 0);
        std::vector<std::int16_t> pcm;
        g_sink = &pcm;
        const std::string plain(text);
        // Flags: UTF-8 characters only: no espeakSSML, no espeakPHONEMES.
        st = espeak_ng_Synthesize(plain.c_str(), plain.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
                                  nullptr);
        if (st == ENS_OK) st = espeak_ng_Synchronize();
        g_sink = nullptr;
        if (st != ENS_OK) return fail(speech_failure(speech_text::kSpeak, status_text(st)));
        if (pcm.empty()) return fail(std::string(speech_text::kEmpty));
        return pcm16_wav(pcm, static_cast<std::uint32_t>(rate_));
    }

private:
    // Initialises the library once; a failure is kept and answered every time.
    Status start() {
        if (rate_ > 0) return {};
        if (error_) return fail(*error_);
        espeak_ng_InitializePath(nullptr);
        espeak_ng_ERROR_CONTEXT context = nullptr;
        espeak_ng_STATUS st = espeak_ng_Initialize(&context);
        if (context) espeak_ng_ClearErrorContext(&context);
        if (st == ENS_OK) st = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
        if (st != ENS_OK) {
            error_ = "espeak-ng could not start: " + status_text(st);
            return fail(*error_);
        }
        espeak_SetSynthCallback(collect);
        rate_ = espeak_ng_GetSampleRate();
        if (rate_ <= 0) {
            error_ = "espeak-ng reports no sample rate";
            return fail(*error_);
        }
        return {};
    }

    // The library's default voice, as it selects it; empty when it cannot be read.
    std::string default_voice_id() {
        if (espeak_ng_SetVoiceByName(ESPEAKNG_DEFAULT_VOICE) != ENS_OK) return {};
        const espeak_VOICE* v = espeak_GetCurrentVoice();
        return v && v->identifier ? std::string(v->identifier) : std::string();
    }

    std::mutex m_;
    int rate_ = 0;
    std::optional<std::string> error_;
};

}  // namespace

std::shared_ptr<SpeechVoices> espeak_voices() {
    static const auto voices = std::make_shared<EspeakVoices>();
    return voices;
}

}  // namespace bnk::platform
