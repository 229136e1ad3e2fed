/*
 * Builds the wording and the JSON of a render's report. The *_texts functions append plain
 * sentences to words and figures to details, leaving what the caller already put there, and
 * StepReport::make bundles such lists under a step's title. Numbers in the texts go through fixed
 * or signed_fixed, which share round_away so that the digits and the sign agree. SongKey::read and
 * StepReport::from_cached take stored JSON back and check its types first, so an unreadable value
 * becomes an empty result and not an exception.
 */
#include "sing/render/report.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

#include "json/reader.hpp"
#include "sing/render/work.hpp"
#include "takes/master.hpp"

namespace bnk::sing::render {

nlohmann::json SongKey::to_value() const {
    return nlohmann::json{{"from", from}, {"name", name}, {"scale", scale}, {"tonic", tonic}};
}

std::optional<SongKey> SongKey::read(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    const auto text = [&](const char* name) -> const nlohmann::json* {
        const auto it = v.find(name);
        return it != v.end() && it->is_string() ? &*it : nullptr;
    };
    const auto tonic = v.find("tonic");
    // The range is checked on the 64-bit value, before the cast to eight bits: 256 would otherwise
    // wrap to 0 and read as the key of C. Negative and fractional numbers already fail the
    // unsigned test. The values 12 to 255 are accepted.
    if (tonic == v.end() || !tonic->is_number_unsigned() || tonic->get<std::uint64_t>() > 255) return std::nullopt;
    const auto* scale = text("scale");
    const auto* name = text("name");
    const auto* from = text("from");
    if (!scale || !name || !from) return std::nullopt;
    return SongKey{static_cast<std::uint8_t>(tonic->get<std::uint64_t>()), scale->get<std::string>(),
                   name->get<std::string>(), from->get<std::string>()};
}

StepReport StepReport::make(std::string_view id, std::vector<std::string> words, std::vector<std::string> details,
                            bool ran) {
    return StepReport{std::string(id), std::string(step_label(id)), std::move(words), std::move(details), ran};
}

namespace {

// One entry that is not a string rejects the whole list, so a caller never gets a shortened one.
// An empty array is a valid, empty list.
std::optional<std::vector<std::string>> texts(const nlohmann::json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

// A step is readable in two shapes: an object with the five named members, or an array of exactly
// five values in the order of kNames. Both end as pointers into v, so a single check below serves
// both, and v must outlive them.
std::optional<StepReport> read_step(const nlohmann::json& v) {
    const nlohmann::json* fields[5] = {};  // id, title, words, details, ran
    if (v.is_object()) {
        static constexpr const char* kNames[5] = {"id", "title", "words", "details", "ran"};
        for (int i = 0; i < 5; ++i) {
            const auto it = v.find(kNames[i]);
            if (it == v.end()) return std::nullopt;
            fields[i] = &*it;
        }
    } else if (v.is_array() && v.size() == 5) {
        for (std::size_t i = 0; i < 5; ++i) fields[i] = &v[i];
    } else {
        return std::nullopt;
    }
    auto words = texts(*fields[2]);
    auto details = texts(*fields[3]);
    // Every type is tested before the first get, which would throw on a mismatch. The texts were
    // already copied out, so they can be moved into the report.
    if (!fields[0]->is_string() || !fields[1]->is_string() || !words || !details || !fields[4]->is_boolean())
        return std::nullopt;
    return StepReport{fields[0]->get<std::string>(), fields[1]->get<std::string>(), std::move(*words),
                      std::move(*details), fields[4]->get<bool>()};
}

nlohmann::json optional_text(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

nlohmann::json optional_number(const std::optional<float>& v) { return v ? json::f32_number(*v) : nlohmann::json(); }

}  // namespace

// A readable stored step comes back whole, with its own id and ran flag; the id argument serves
// the fallback alone. The fallback has a title but no texts and says the step did not run.
StepReport StepReport::from_cached(const nlohmann::json& report, std::string_view id) {
    if (report.is_object()) {
        const auto it = report.find("step");
        if (it != report.end())
            if (auto r = read_step(*it)) return std::move(*r);
    }
    return make(id, {}, {}, false);
}

nlohmann::json StepReport::to_value() const {
    return nlohmann::json{{"details", details}, {"id", id}, {"ran", ran}, {"title", title}, {"words", words}};
}

// Optional members are written as null when they are empty, so the object has the same set of
// members for every render.
nlohmann::json RenderResult::to_value() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : steps) list.push_back(s.to_value());
    return nlohmann::json{
        {"before", before},
        {"engine", engine},
        {"explanation", optional_text(explanation)},
        {"key", key ? key->to_value() : nlohmann::json()},
        {"lufs", optional_number(lufs)},
        {"mix", mix},
        {"note", optional_text(note)},
        {"ran", ran},
        {"seconds", json::f32_number(seconds)},
        {"steps", std::move(list)},
        {"style", style},
        {"take", take},
        {"truePeakDb", optional_number(truePeakDb)},
    };
}

double round_away(double v, int decimals) {
    const double scale = std::pow(10.0, decimals);
    // std::round takes halves away from zero: 2.25 to one place goes 22.5, 23, 2.3, and -2.25
    // gives -2.3. A small negative such as -0.04 rounds to -0 and would print as "-0.0" without
    // the addition.
    return std::round(v * scale) / scale + 0.0;  // + 0.0 turns -0 into 0
}

std::string trimmed(std::string_view s) {
    const auto ws = " \t\r\n\f\v";
    const auto a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    // The first search found a character, so the second one must find one too; for a single
    // character both give the same position and the length is 1.
    return std::string(s.substr(a, s.find_last_not_of(ws) - a + 1));
}

// The value is rounded before it is printed because printf commonly takes exact ties to the even
// digit: 2.5 to no places would print "2", while round_away makes it 3 first. The largest float
// has 39 digits before the point, so the buffer has ample room for the zero or one decimals used
// in these texts.
std::string fixed(std::optional<float> v, int decimals) {
    if (!v || !std::isfinite(*v)) return "NaN";
    char out[64];
    std::snprintf(out, sizeof out, "%.*f", decimals, round_away(*v, decimals));
    return out;
}

std::string signed_fixed(std::optional<float> v, int decimals) {
    std::string text = fixed(v, decimals);
    // The plus depends on the rounded value: 0.04 to one place prints "0.0" without a sign, and
    // 0.06 prints "+0.1". Negative numbers bring their own minus. The "NaN" test comes first
    // because v may be empty.
    if (text != "NaN" && round_away(*v, decimals) > 0.0) text.insert(text.begin(), '+');
    return text;
}

void tune_texts(const std::optional<SongKey>& key, std::string_view mode, float strength, const TuneFigures& f,
                std::vector<std::string>& words, std::vector<std::string>& details) {
    // Without a key the mode and the strength are left out of the texts, and so is the largest
    // move.
    if (!key) {
        words.push_back("The song's key could not be worked out, so each note was moved to its nearest note.");
        details.push_back(std::to_string(f.notes) + " notes, moved " + fixed(f.averageCents, 0) + " cents on average");
        return;
    }
    // The key is announced as worked out for these two origins alone; with another origin the
    // texts start at the move onto its notes.
    if (key->from == "song" || key->from == "voice") words.push_back("Worked out that your song is in " + key->name + ".");
    // Each limit belongs to the stronger phrase: an average of exactly 30 cents is "a clear
    // nudge", and 29.9 is "a small nudge".
    const char* nudge = f.averageCents < 10.0f   ? "a tiny nudge"
                        : f.averageCents < 30.0f ? "a small nudge"
                        : f.averageCents < 60.0f ? "a clear nudge"
                                                 : "a big move";
    words.push_back("Moved each note onto the closest note in " + key->name + " (" + std::string(mode) +
                    " tuning): on average " + nudge + ".");
    if (mode != "Hard") words.push_back("Your slides and vibrato were kept as you sang them.");
    details.push_back(std::to_string(f.notes) + " notes, moved " + fixed(f.averageCents, 0) + " cents on average, " +
                      fixed(f.largestCents, 0) + " at most, strength " + fixed(strength * 100.0f, 0) + " %");
}

namespace {

// The limits are on the 0 to 1 mix level: 0.06 is "a touch of", 0.12 "some", 0.28 "plenty of". A
// level equal to a limit takes the larger phrase.
const char* amount_phrase(float x) {
    if (x < 0.08f) return "a touch of";
    if (x < 0.2f) return "some";
    return "plenty of";
}

}  // namespace

void space_texts(float reverbMix, float reverbDecayS, float echoMix, std::string_view division, bool tempo,
                 std::vector<std::string>& words, std::vector<std::string>& details) {
    words.push_back(std::string("Added ") + amount_phrase(reverbMix) + " reverb (a " + fixed(reverbDecayS, 1) +
                    " second room) and " + amount_phrase(echoMix) + " echo" + (tempo ? " in time with the song" : "") +
                    ".");
    details.push_back("Reverb " + fixed(reverbMix * 100.0f, 0) + " %, " + fixed(reverbDecayS, 1) + " s; echo " +
                      std::string(division) + " at " + fixed(echoMix * 100.0f, 0) + " %");
}

void mix_texts(const MixFigures& f, std::vector<std::string>& words, std::vector<std::string>& details) {
    if (f.backing) {
        words.push_back("Set your voice's level against the music so it sits right for the style.");
        if (f.carveDb > 0.0f) words.push_back("Made a little room in the music for your words while you sing.");
    } else {
        words.push_back("Just your voice: no music to balance against.");
    }
    if (f.doubler) words.push_back("Added a light double of your voice on both sides for width.");
    // Alone, the voice is over no music and nothing was carved for it.
    std::string balance;
    // The measured balance is quoted only when it is a finite number. With music but no such
    // reading the text gives the aim alone, so "NaN" does not reach the singer here.
    if (f.backing && f.achievedLu && std::isfinite(*f.achievedLu))
        balance = "Voice " + signed_fixed(f.achievedLu, 1) + " LU over the music (aimed at " + signed_fixed(f.targetLu, 1) +
                  "), voice gain ";
    else if (f.backing)
        balance = "Voice aimed at " + signed_fixed(f.targetLu, 1) + " LU over the music, voice gain ";
    else
        balance = "Voice gain ";
    // With music the carve is listed even at 0.0 dB, although the plain sentence about making room
    // appears only above zero.
    const std::string carve = f.backing ? ", carve " + fixed(f.carveDb, 1) + " dB at 1\u20134 kHz" : std::string();
    details.push_back(balance + signed_fixed(f.vocalGainDb, 1) + " dB" + carve + ", voice moved " +
                      signed_fixed(f.nudgeMs, 0) + " ms, " + fixed(f.seconds, 1) + " s");
}

std::string vocal_style_sentence(std::string_view preset_id, std::string_view label) {
    // The label of "auto" is "Let it decide", which would not fit the sentence, so it gets a
    // description of its own.
    const std::string sound = preset_id == "auto" ? std::string("clean, balanced") : std::string(label);
    return "Evened out your loud and quiet moments and softened sharp \"s\" sounds for a " + sound + " sound.";
}

void master_texts(const takes::MasterReport& r, std::vector<std::string>& words, std::vector<std::string>& details) {
    words.push_back("Made the whole song loud and clear like songs on streaming apps, without any harsh peaks.");
    // The loudness and peak are the readings after mastering. The targets in brackets are fixed
    // text and do not come from the report, so they must be kept in step with the master step by
    // hand.
    details.push_back("Master: " + fixed(r.after.lufs, 1) + " LUFS, true peak " + fixed(r.after.truePeakDb, 1) +
                      " dBTP (target \u221214 LUFS, \u22121 dBTP), gain " + signed_fixed(r.gainDb, 1) +
                      " dB, limiter " + fixed(r.limiterDb, 1) + " dB");
}

}  // namespace bnk::sing::render
