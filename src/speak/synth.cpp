#include "speak/synth.hpp"

#include <exception>
#include <thread>

#include "log/threads.hpp"
#include "json/writer.hpp"
#include "speak/mod.hpp"

namespace bnk::speak {
namespace {

constexpr std::string_view kCrashed = "Speech synthesis crashed";

// Runs `body` on a thread of its own and waits for it.
template <class T, class F>
Result<T> on_speech_thread(F&& body) {
    Result<T> out = fail(std::string(kCrashed));
    try {
        std::thread t = crash::start_thread("bnk-speech", [&] {
            try {
                out = body();
            } catch (...) {
                out = fail(std::string(kCrashed));
            }
        });
        t.join();
    } catch (const std::system_error& e) {
        return fail(std::string(kCrashed) + ": " + e.what());
    }
    return out;
}

}  // namespace

Result<std::vector<VoiceInfo>> SpeechSynth::list() {
    return on_speech_thread<std::vector<VoiceInfo>>([&] { return voices_->list_voices(); });
}

Result<std::vector<std::byte>> SpeechSynth::synthesize(std::string_view text, const SpeechRequest& request) {
    return on_speech_thread<std::vector<std::byte>>([&] { return voices_->synthesize(text, request); });
}

std::string voices_reply_json(const VoicesReply& reply) {
    json::Writer w;
    w.begin_object();
    w.key("voices").begin_array();
    for (const auto& v : reply.voices) {
        w.begin_object();
        w.key("id").str(v.id);
        w.key("name").str(v.name);
        w.key("language").str(v.language);
        w.key("gender").str(v.gender);
        w.key("natural").boolean(v.natural);
        w.key("default").boolean(v.is_default);
        w.end_object();
    }
    w.end_array();
    w.key("help").str(reply.help);
    w.key("error").opt_str(reply.error);
    w.end_object();
    return w.take();
}

VoicesReply list_windows_voices(SpeakHost& host, bool refresh) {
    std::lock_guard g(host.voices_m);
    VoicesReply reply;
    reply.help = std::string(kVoicesHelp);
    if (refresh || !host.voice_cache) {
        auto listed = host.synth->list();
        if (!listed) {
            reply.error = listed.error();
            return reply;
        }
        host.voice_cache = std::move(*listed);
    }
    if (host.voice_cache->empty()) {
        reply.error = "No voices are installed";
        return reply;
    }
    reply.voices = *host.voice_cache;
    return reply;
}

}  // namespace bnk::speak
