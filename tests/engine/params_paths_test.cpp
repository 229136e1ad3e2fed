// Dotted-path patching: every path of the vocabulary with its kind, bounds and refusal
// sentence, the special rules, and hostile input.
#include "engine/params/params.hpp"
#include "engine/params/params_detail.hpp"
#include "engine/params/params_rules.hpp"
#include "engine/params/params_targets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <random>
#include <set>

namespace bnk::engine {
namespace {

using nlohmann::json;

// Picks the set of checks a row goes through in EveryPathTakesItsKindAndBounds. SlotNumber is kept
// apart from Number because its refusal sentence lacks the "(got ...)" part, and because a value
// too big for a float gets the range sentence instead of the one about a finite number.
enum class Kind { Bool, Number, Whole, Ms10, Name, Device, FileName, SlotNumber };

// One path of the vocabulary with what is needed to probe it. The kind decides which of the other
// fields count: the bounds for the numeric kinds, names for Name, max_bytes for FileName. Fields a
// kind does not use stay empty.
struct Row {
    std::string path;
    Kind kind;
    // The same text serves twice: it is pasted into the expected sentence and parsed with
    // std::stof to get the edge value. It must therefore be spelled as the message spells it,
    // "0.1" and not "0.10".
    std::string lo, hi;                  // bounds as the messages print them
    // The order matters as well as the content, because join() turns this list into the tail of
    // the expected "must be one of" sentence.
    std::vector<std::string> names;      // Name
    std::size_t max_bytes = 0;           // FileName
    // When set, stored() calls this on the record instead of looking the path up in the tree from
    // to_value().
    std::function<json(const EngineParams&)> live;  // live-only fields: how to read them
};

// These short makers keep the table to one entry per path. They fill Row by position, so a field
// added to or moved within Row has to be followed in each of them.
Row B(std::string p) { return {std::move(p), Kind::Bool, "", "", {}, 0, {}}; }
Row N(std::string p, std::string lo, std::string hi) { return {std::move(p), Kind::Number, lo, hi, {}, 0, {}}; }
Row W(std::string p, std::string lo, std::string hi) { return {std::move(p), Kind::Whole, lo, hi, {}, 0, {}}; }
Row M(std::string p, std::string lo, std::string hi) { return {std::move(p), Kind::Ms10, lo, hi, {}, 0, {}}; }
Row S(std::string p, std::string lo, std::string hi) { return {std::move(p), Kind::SlotNumber, lo, hi, {}, 0, {}}; }
Row E(std::string p, std::vector<std::string> names) { return {std::move(p), Kind::Name, "", "", std::move(names), 0, {}}; }
Row D(std::string p) { return {std::move(p), Kind::Device, "", "", {}, 0, {}}; }
Row F(std::string p, std::size_t max) { return {std::move(p), Kind::FileName, "", "", {}, max, {}}; }
// Wraps a row built by one of the makers above and adds the reader, so a live-only path goes
// through the same checks as a stored path of its kind.
Row live(Row r, std::function<json(const EngineParams&)> get) {
    r.live = std::move(get);
    return r;
}

// The vocabulary, transcribed from the path table (special rules are tested on their own).
std::vector<Row> path_table() {
    // Bounds and names are literals here and are not taken from the rules lists, so a range
    // changed in the engine has to be changed here too or the edge checks fail. For the thirteen
    // match gains the first and last index stand for the rest.
    std::vector<Row> rows = {
        D("inputDevice"), D("outputDevice"), D("monitorDevice"), B("muted"), B("bypass"), B("monitorRaw"),
        B("denoise.enabled"), N("denoise.strength", "0", "1"), B("denoise.voiceProtect"), N("denoise.ceiling", "0", "1"),
        B("denoise.lock"),
        B("hpf.enabled"), N("hpf.frequency", "20", "400"),
        B("gate.enabled"), N("gate.threshold", "-90", "0"), N("gate.attack", "0.1", "100"),
        N("gate.release", "5", "2000"), N("gate.range", "-90", "0"),
        E("gain.mode", {"manual", "auto"}), N("gain.db", "-24", "24"), N("gain.targetDb", "-30", "-10"),
        N("gain.maxDb", "0", "36"), N("gain.trimDb", "-24", "24"),
        B("compressor.enabled"), N("compressor.threshold", "-60", "0"), N("compressor.ratio", "1", "20"),
        N("compressor.attack", "0.1", "200"), N("compressor.release", "5", "2000"),
        N("compressor.makeupGain", "0", "24"), N("compressor.knee", "0", "24"),
        B("deesser.enabled"), N("deesser.frequency", "2000", "12000"), N("deesser.amount", "0", "1"),
        B("limiter.enabled"), N("limiter.ceiling", "-12", "0"), N("limiter.release", "1", "500"),
        B("voice.enabled"), B("voice.pushToVoice"), F("voice.preset", 80),
        live(B("voice.held"), [](const EngineParams& p) { return json(p.voice.held); }),
        B("voice.pitch.enabled"), N("voice.pitch.semitones", "-12", "12"), N("voice.pitch.formant", "-12", "12"),
        B("voice.robot.enabled"), N("voice.robot.carrierHz", "10", "2000"), N("voice.robot.mix", "0", "1"),
        B("voice.radio.enabled"), N("voice.radio.lowHz", "50", "2000"), N("voice.radio.highHz", "1000", "12000"),
        N("voice.radio.driveDb", "0", "36"), N("voice.radio.mix", "0", "1"),
        B("voice.reverb.enabled"), N("voice.reverb.roomSize", "0", "1"), N("voice.reverb.decay", "0.1", "10"),
        N("voice.reverb.damping", "0", "1"), N("voice.reverb.wet", "0", "1"),
        B("voice.ambience.enabled"), F("voice.ambience.file", 255), N("voice.ambience.levelDb", "-60", "0"),
        B("voice.neural.enabled"), F("voice.neural.model", 255), E("voice.neural.provider", {"cpu", "directml"}),
        N("voice.neural.pitch", "-24", "24"), M("voice.neural.chunkMs", "40", "500"),
        M("voice.neural.extraMs", "0", "3000"), M("voice.neural.crossfadeMs", "10", "200"),
        N("voice.neural.indexRate", "0", "1"), B("voice.neural.standin"),
        B("voice.megaphone.enabled"), N("voice.megaphone.driveDb", "0", "36"), N("voice.megaphone.room", "0", "1"),
        N("voice.megaphone.mix", "0", "1"),
        B("voice.vocoder.enabled"), E("voice.vocoder.carrier", {"follow", "note", "chord", "app"}),
        E("voice.vocoder.wave", {"saw", "supersaw"}), W("voice.vocoder.octave", "-2", "1"),
        N("voice.vocoder.noise", "0", "1"), N("voice.vocoder.mix", "0", "1"),
        B("voice.echo.enabled"), E("voice.echo.division", {"1/4", "1/8", "1/8d", "1/8t", "1/16"}),
        N("voice.echo.feedback", "0", "0.9"), N("voice.echo.toneHz", "500", "12000"), N("voice.echo.mix", "0", "1"),
        N("soundboard.micVolume", "0", "2"), N("soundboard.meVolume", "0", "2"),
        M("buffer.safetyMs", "0", "40"), B("buffer.autoTune"),
        E("sidetone.mode", {"off", "raw", "processed"}), N("sidetone.levelDb", "-40", "6"), B("sidetone.skipSlow"),
        E("sidetone.neural", {"neural", "approx"}), E("sidetone.deviceMode", {"shared", "lowLatency", "exclusive"}),
        E("aec.mode", {"off", "on", "auto"}), D("aec.reference"),
        B("tune.enabled"), B("tune.tuner"), N("tune.speedMs", "0", "400"), N("tune.humanize", "0", "1"),
        B("tune.formant"), N("tune.mix", "0", "1"), B("tune.pattern.enabled"),
        E("tune.pattern.kind", {"arpUp", "arpDown", "arpUpDown", "trill", "trillDown", "fifths", "octaves", "steps"}),
        E("tune.pattern.rate", {"1/4", "1/8", "1/16", "1/8t"}),
        live(B("tune.hard"), [](const EngineParams& p) { return json(p.tune.hard); }),
        live(W("tune.midiTarget", "-1", "127"), [](const EngineParams& p) { return json(p.tune.midiTarget); }),
        live(N("tune.vibratoCents", "0", "100"), [](const EngineParams& p) { return json(p.tune.vibratoCents); }),
        E("music.scale", {"major", "minor", "harmonicMinor", "chromatic", "dorian", "phrygian", "lydian", "mixolydian",
                          "locrian", "majorPentatonic", "minorPentatonic", "blues"}),
        N("music.tempo", "40", "240"), E("music.source", {"manual", "followMusic", "midiClock"}),
        B("music.analyser.enabled"), B("music.analyser.lockKey"),
        B("harmony.enabled"), E("harmony.notes", {"scale", "midi"}),
        live(B("harmony.held"), [](const EngineParams& p) { return json(p.harmony.held); }),
        B("doubler.enabled"), W("doubler.copies", "2", "3"), N("doubler.delayMs", "10", "40"),
        N("doubler.detuneCents", "0", "25"), N("doubler.width", "0", "1"), N("doubler.mix", "0", "1"),
        B("monitorFx.enabled"), E("monitorFx.wetTo", {"monitor", "record", "everything"}),
        B("monitorFx.reverb.enabled"), N("monitorFx.reverb.mix", "0", "1"), N("monitorFx.reverb.decay", "0.3", "6"),
        N("monitorFx.reverb.preDelayMs", "0", "150"), N("monitorFx.reverb.size", "0", "1"),
        N("monitorFx.reverb.damping", "0", "1"), N("monitorFx.reverb.lowCutHz", "20", "600"),
        B("monitorFx.delay.enabled"), E("monitorFx.delay.division", {"free", "1/4", "1/8", "1/8d", "1/8t", "1/16"}),
        N("monitorFx.delay.timeMs", "20", "1000"), N("monitorFx.delay.feedback", "0", "0.9"),
        N("monitorFx.delay.toneHz", "500", "12000"), N("monitorFx.delay.mix", "0", "1"),
        E("meters.target", {"podcastStereo", "podcastMono", "stream", "youtube", "apple", "custom"}),
        N("meters.customLufs", "-30", "-5"), N("meters.truePeak", "-6", "0"),
        E("meters.readout", {"micRaw", "micOut", "speakers", "recorder"}),
        N("tone.tiltDb", "-6", "6"), N("tone.presenceDb", "-6", "6"), N("tone.warmthDb", "-6", "6"),
        B("tone.match.enabled"), N("tone.match.amount", "0", "1"), F("tone.match.reference", 80),
        N("tone.match.gains.0", "-6", "6"), N("tone.match.gains.12", "-6", "6"),
        B("enhance.exciter.enabled"), N("enhance.exciter.amount", "0", "1"),
        N("enhance.exciter.freqHz", "2000", "10000"), B("enhance.bass.enabled"), N("enhance.bass.amount", "0", "1"),
        N("enhance.bass.freqHz", "60", "250"),
        B("modulators.enabled"),
    };
    // Both lists hold four entries, so 0 and 3 are the first and last valid index. Index 4 is
    // covered by the refusal cases further down.
    for (const char* n : {"0", "3"}) {
        const std::string b = std::string("eq.") + n + ".";
        rows.push_back(B(b + "enabled"));
        rows.push_back(E(b + "kind", {"bell", "lowShelf", "highShelf", "lowPass", "highPass", "notch"}));
        rows.push_back(N(b + "frequency", "20", "20000"));
        rows.push_back(N(b + "gain", "-18", "18"));
        rows.push_back(N(b + "q", "0.1", "10"));
        const std::string h = std::string("harmony.voices.") + n + ".";
        rows.push_back(B(h + "enabled"));
        rows.push_back(W(h + "interval", "-24", "24"));
        rows.push_back(E(h + "unit", {"degrees", "semitones"}));
        rows.push_back(N(h + "formant", "-12", "12"));
        rows.push_back(N(h + "pan", "-1", "1"));
        rows.push_back(N(h + "levelDb", "-40", "6"));
        rows.push_back(N(h + "humanize", "0", "1"));
    }
    // There are eight modulator slots, so 0 and 7 are the two ends of the list.
    for (const char* n : {"0", "7"}) {
        const std::string m = std::string("modulators.slots.") + n + ".";
        rows.push_back(B(m + "enabled"));
        rows.push_back(E(m + "kind", {"lfo", "envelope", "step"}));
        rows.push_back(E(m + "shape", {"sine", "triangle", "square", "sawUp", "sawDown", "random"}));
        // The numeric slot fields use S and not N, since their refusals are worded without the
        // offending value.
        rows.push_back(S(m + "rateHz", "0.01", "20"));
        rows.push_back(E(m + "sync",
                         {"free", "4/1", "2/1", "1/1", "1/2", "1/4", "1/8", "1/16", "1/2t", "1/4t", "1/8t", "1/8d"}));
        rows.push_back(S(m + "depth", "-1", "1"));
        rows.push_back(S(m + "glide", "0", "1"));
        rows.push_back(S(m + "attackMs", "0", "1000"));
        rows.push_back(S(m + "releaseMs", "1", "5000"));
    }
    return rows;
}

// Reads back what a write left in the record, as JSON, so that one comparison works for bools,
// numbers, names and null alike.
json stored(const Row& r, const EngineParams& p) {
    // This has to come before the tree lookup: at() throws when a pointer leads nowhere, and
    // live-only fields are read from the record itself.
    if (r.live) return r.live(p);
    std::string ptr = "/";
    // Turns the dotted path into a JSON pointer: "eq.3.gain" becomes "/eq/3/gain", where the 3
    // indexes the array. No escaping is needed because the paths of the table contain neither a
    // slash nor a tilde.
    for (char c : r.path) ptr += c == '.' ? '/' : c;
    return p.to_value().at(json::json_pointer(ptr));
}

// Builds the list as the refusal prints it: {"cpu", "directml"} gives "cpu, directml". The
// separator goes in front of each name but the first, so there is none at the end.
std::string join(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
}

// Sets a value that must be accepted; answers what the record then holds at the path.
json accept(const Row& r, const json& v) {
    // A fresh record for each value, so an earlier write cannot make a later one look as if it had
    // worked.
    EngineParams p;
    auto st = p.set_path(r.path, v);
    // EXPECT and not ASSERT, because this helper returns a value and a fatal assertion needs a
    // void function. After a failure the read-back below still runs and reports what the record
    // holds.
    EXPECT_TRUE(st.has_value()) << r.path << " = " << v.dump() << ": " << (st ? "" : st.error());
    return stored(r, p);
}

// Sets a value that must be refused with `text`, leaving the record unchanged.
void refuse(const Row& r, const json& v, const std::string& text) {
    EngineParams p;
    // Taken before the write, so that the comparison at the end covers the whole record and would
    // also notice a change to a field other than the one addressed.
    const EngineParams before = p;
    auto st = p.set_path(r.path, v);
    // A fatal assertion here leaves this helper but not the test that called it, so the remaining
    // values and rows are still tried. It also keeps error() from being read on a result that has
    // none.
    ASSERT_FALSE(st.has_value()) << r.path << " = " << v.dump() << " was accepted";
    EXPECT_EQ(st.error(), text) << r.path << " = " << v.dump();
    EXPECT_TRUE(p == before) << r.path << " changed the record on refusal";
}

TEST(ParamsPaths, EveryPathTakesItsKindAndBounds) {
    for (const Row& r : path_table()) {
        // Adds the path to each failure reported inside this pass of the loop, including those
        // raised in accept() and refuse().
        SCOPED_TRACE(r.path);
        const std::string& p = r.path;
        switch (r.kind) {
            case Kind::Bool:
                // Writing both values means that one of the two differs from the default, so a
                // write that does nothing cannot pass.
                EXPECT_EQ(accept(r, true), json(true));
                EXPECT_EQ(accept(r, false), json(false));
                // No conversion takes place: the number 1 and the string "true" are refused just
                // like null.
                refuse(r, 1, p + " needs true or false");
                refuse(r, "true", p + " needs true or false");
                refuse(r, nullptr, p + " needs true or false");
                break;
            case Kind::Number:
            case Kind::Whole:
            case Kind::Ms10:
            case Kind::SlotNumber: {
                // The bounds are parsed as float because the comparison is made at float
                // precision. For "0.1" the value read back is the float nearest to 0.1 widened to
                // double, about 0.100000001, which would not equal the double literal 0.1.
                const float lo = std::stof(r.lo), hi = std::stof(r.hi);
                EXPECT_EQ(accept(r, lo).get<double>(), static_cast<double>(lo));
                EXPECT_EQ(accept(r, hi).get<double>(), static_cast<double>(hi));
                // Slot numbers have one sentence for a number out of range, whatever its size.
                // Even 1e300, which does not fit a float, gets the range sentence.
                if (r.kind == Kind::SlotNumber) {
                    refuse(r, -1e6, p + " must be between " + r.lo + " and " + r.hi);
                    refuse(r, 1e6, p + " must be between " + r.lo + " and " + r.hi);
                    refuse(r, 1e300, p + " must be between " + r.lo + " and " + r.hi);
                } else {
                    // The message prints the number in plain decimal, so -1e6 has to appear as
                    // -1000000 and not with an exponent.
                    refuse(r, -1e6, p + " must be between " + r.lo + " and " + r.hi + " (got -1000000)");
                    // An unsigned integer is passed on purpose of coverage: JSON keeps it as a
                    // different number type from the double above, yet it must meet the same range
                    // check and print the same way.
                    refuse(r, 1000000u, p + " must be between " + r.lo + " and " + r.hi + " (got 1000000)");
                    // This is finite as a double but far beyond the largest float, so it is
                    // refused as not finite before the range is considered.
                    refuse(r, 1e300, p + " needs a finite number");
                }
                refuse(r, "1", p + " needs a number");
                refuse(r, nullptr, p + " needs a number");
                refuse(r, json::array({1}), p + " needs a number");
                // Half a step above the lower edge is inside the range, so wholeness alone can
                // refuse it. For "-2" the value is -1.5; std::to_string gives "-1.500000", and
                // cutting one digit after the point leaves the "-1.5" that the message prints.
                if (r.kind == Kind::Whole) refuse(r, lo + 0.5, p + " must be a whole number (got " + [&] {
                    std::string s = std::to_string(lo + 0.5);
                    return s.substr(0, s.find('.') + 2);
                }() + ")");
                if (r.kind == Kind::Ms10) {
                    // Both values lie inside the range, so the step of 10 is what refuses them.
                    // With a lower bound of 40 they are 45, printed as "45", and 50.5, printed as
                    // "50.5". The second shows that a fraction gets this sentence too and not one
                    // about whole numbers.
                    refuse(r, lo + 5, p + " must be a multiple of 10 ms (got " + std::to_string(int(lo) + 5) + ")");
                    refuse(r, lo + 10.5, p + " must be a multiple of 10 ms (got " + std::to_string(int(lo) + 10) +
                                             ".5)");
                }
                break;
            }
            case Kind::Name:
                for (const auto& n : r.names) EXPECT_EQ(accept(r, n), json(n));
                refuse(r, "nope", p + " must be one of " + join(r.names));
                // A valid name with a space after it must fail: names are compared exactly, with
                // no trimming.
                refuse(r, r.names.front() + " ", p + " must be one of " + join(r.names));
                refuse(r, 3, p + " needs a string");
                refuse(r, nullptr, p + " needs a string");
                break;
            case Kind::Device:
                // Device names are free text. Quotes, brackets and spaces at either end must come
                // back unchanged, unlike the file names below, where a quote is refused.
                EXPECT_EQ(accept(r, "Mic (USB) \"2\""), json("Mic (USB) \"2\""));
                EXPECT_EQ(accept(r, " spaced "), json(" spaced "));
                // The empty string and null mean the same, no device chosen, and both read back as
                // null.
                EXPECT_TRUE(accept(r, "").is_null());
                EXPECT_TRUE(accept(r, nullptr).is_null());
                refuse(r, 5, p + " needs a device name or null");
                refuse(r, json::object(), p + " needs a device name or null");
                break;
            case Kind::FileName: {
                EXPECT_EQ(accept(r, "rain loop.wav"), json("rain loop.wav"));
                EXPECT_TRUE(accept(r, "").is_null());
                EXPECT_TRUE(accept(r, nullptr).is_null());
                // The limit is inclusive: with 80 the string of 80 bytes is stored in full, and
                // the one of 81 bytes is refused rather than cut short.
                EXPECT_EQ(accept(r, std::string(r.max_bytes, 'x')), json(std::string(r.max_bytes, 'x')));
                refuse(r, std::string(r.max_bytes + 1, 'x'), p + " must be a plain file name");
                // Path separators, the other characters Windows forbids in file names, the two
                // directory names "." and "..", and control characters. The last entry is a
                // control character that takes two bytes in UTF-8, so a check of single bytes
                // below 0x20 would not find it.
                for (const char* bad : {"a/b", "a\\b", "c:x", "a*", "a?", "a\"b", "a<b", "a>b", "a|b", ".", "..",
                                        "tab\there", "del\x7f", "c1\xc2\x85"})
                    refuse(r, bad, p + " must be a plain file name");
                refuse(r, 7, p + " needs a name or null");
                break;
            }
        }
    }
}

// The paths as the records' lists give them: each generic rule takes a value at both
// edges, and refuses one past an edge and one of the wrong type with its sentence, the
// record unchanged. Every path of the transcribed table above is among them.
TEST(ParamsPaths, EveryListedPathKeepsItsRule) {
    using rules::Kind;
    using detail::msg_num;
    // Collected first and checked afterwards, because the set of paths below needs the complete
    // list before the loop over the rules starts.
    std::vector<rules::PathInfo> listed;
    std::string prefix;
    rules::each_path(rules::rules_of<EngineParams>(), prefix, nullptr,
                     [&](const rules::PathInfo& p) { listed.push_back(p); });
    std::set<std::string> paths;
    for (const auto& p : listed) paths.insert(p.path);
    // Catches a path that the table promises but no list of rules mentions. The reverse is not
    // asserted, as the table holds just the end indices of the lists.
    for (const Row& r : path_table()) EXPECT_TRUE(paths.contains(r.path)) << r.path << " is in no record's list";
    // Paths that the table leaves out: co-host microphones, special rules and indices inside
    // nested lists.
    for (const char* p : {"cohost.mics.4.eq.3.q", "cohost.mics.1.denoise.strength", "modulators.slots.7.target",
                          "tone.match.gains.12", "denoise.userStrength", "harmony.midiNotes"})
        EXPECT_TRUE(paths.contains(p)) << p;
    // The lists are not the same for each microphone: this one has no name path at index 0, and
    // the limiter's ceiling is not offered for microphone 1.
    EXPECT_FALSE(paths.contains("cohost.mics.0.name"));
    EXPECT_FALSE(paths.contains("cohost.mics.1.limiter.ceiling"));

    for (const rules::PathInfo& info : listed) {
        if (info.special) continue;  // the special rules have their own tests
        SCOPED_TRACE(info.path);
        const std::string& p = info.path;
        const rules::Check& c = info.check;
        // The part of the sentence that the numeric kinds share. Slot numbers use it as it stands;
        // the others append the refused value.
        const std::string range = p + " must be between " + msg_num(c.lo) + " and " + msg_num(c.hi);
        std::vector<json> ok;
        std::vector<std::pair<json, std::string>> bad;
        switch (c.kind) {
            case Kind::Bool:
                ok = {true, false};
                bad = {{1, p + " needs true or false"}};
                break;
            case Kind::Number:
            case Kind::Whole:
            case Kind::Ms10:
                ok = {c.lo, c.hi};
                // The step past the edge is 10 so that it also suits the stricter kinds. A
                // buffer.safetyMs of 40 becomes 50, still a multiple of 10, and a whole number
                // stays whole, so the range is the one rule broken.
                bad = {{c.hi + 10, range + " (got " + msg_num(c.hi + 10) + ")"},
                       {c.lo - 10, range + " (got " + msg_num(c.lo - 10) + ")"},
                       {"1", p + " needs a number"}};
                break;
            case Kind::GuestNumber:
                ok = {c.lo, c.hi};
                bad = {{c.hi + 1, range + " (got " + msg_num(c.hi + 1) + ")"}, {"1", p + " needs a number"}};
                break;
            case Kind::SlotNumber:
                ok = {c.lo, c.hi};
                // The same sentence is expected above and below, without the refused value at its
                // end.
                bad = {{c.hi + 1, range}, {c.lo - 1, range}, {"1", p + " needs a number"}};
                break;
            case Kind::Names: {
                std::string all;
                // Each name is an accepted value and also a piece of the expected sentence, so
                // both follow the order of the rule's own list.
                for (auto n : c.names) {
                    ok.emplace_back(std::string(n));
                    all += (all.empty() ? "" : ", ") + std::string(n);
                }
                bad = {{"nope", p + " must be one of " + all}, {3, p + " needs a string"}};
                break;
            }
            case Kind::Device:
            case Kind::GuestDevice:
                // Acceptance is what is checked here. What an accepted value looks like when read
                // back is tested with the table above.
                ok = {"Mic 2", nullptr};
                bad = {{5, p + " needs a device name or null"}};
                break;
            case Kind::FileName:
                ok = {std::string(c.max_bytes, 'x'), nullptr};
                bad = {{std::string(c.max_bytes + 1, 'x'), p + " must be a plain file name"},
                       {7, p + " needs a name or null"}};
                break;
            case Kind::GuestName:
                // The length limit is inclusive: 40 characters pass and 41 do not. A value that is
                // no string has a sentence of its own.
                ok = {"Ana", std::string(40, 'x')};
                bad = {{std::string(41, 'x'), p + ": a name of 1 to 40 characters"}, {3, p + " needs a name"}};
                break;
            // A rule of this kind carries no generic check, so it must be marked special and
            // skipped above. The continue belongs to the for loop, not to the switch, and so
            // passes over the value loops below.
            case Kind::Own: ADD_FAILURE() << "a generic entry without a check"; continue;
        }
        // A new record for each value keeps the order of the values from mattering.
        for (const json& v : ok) {
            EngineParams rec;
            auto st = rec.set_path(p, v);
            EXPECT_TRUE(st.has_value()) << v.dump() << ": " << (st ? "" : st.error());
        }
        for (const auto& [v, text] : bad) {
            EngineParams rec;
            const EngineParams before = rec;
            auto st = rec.set_path(p, v);
            // Fatal in the test body itself, unlike in refuse(): the first value wrongly accepted
            // ends the whole test, and later paths are not tried.
            ASSERT_FALSE(st.has_value()) << v.dump() << " was accepted";
            EXPECT_EQ(st.error(), text);
            EXPECT_TRUE(rec == before) << v.dump() << " changed the record";
        }
    }
}

TEST(ParamsPaths, IndexSegmentsAndMessageNumbers) {
    EXPECT_EQ(parse_param_index("0"), 0u);
    // A leading plus sign and leading zeros are allowed, so "+1" and "007" are valid spellings of
    // 1 and 7. A minus sign is not allowed, even before a valid digit.
    EXPECT_EQ(parse_param_index("+1"), 1u);
    EXPECT_EQ(parse_param_index("007"), 7u);
    // The largest 64-bit value still parses. The list below holds the number one higher, which
    // must be refused and not wrap round to 0.
    EXPECT_EQ(parse_param_index("18446744073709551615"), UINT64_MAX);
    // Nothing is trimmed and nothing may follow the digits, so a space at either end or a decimal
    // part makes the segment invalid. Characters outside ASCII do not count as digits.
    for (const char* bad : {"", "+", "-", "-1", "++1", " 1", "1 ", "1.0", "18446744073709551616", "\xef\xbc\x91"})
        EXPECT_FALSE(parse_param_index(bad).has_value()) << bad;

    using detail::msg_num;
    EXPECT_EQ(msg_num(-60.0f), "-60");
    EXPECT_EQ(msg_num(0.0f), "0");
    // The shortest text that names the float is wanted. Widening 0.1f to double and printing that
    // would show 0.100000001 or similar.
    EXPECT_EQ(msg_num(0.1f), "0.1");
    EXPECT_EQ(msg_num(0.9f), "0.9");
    EXPECT_EQ(msg_num(12000.0f), "12000");
    EXPECT_EQ(msg_num(-12.25f), "-12.25");
    // Small and large numbers are written out in full, without an exponent.
    EXPECT_EQ(msg_num(1e-7f), "0.0000001");
    // The shortest digits that identify this float are 18446744, and the remaining places are
    // filled with zeros. The exact value, 18446744073709551616, is deliberately not what is
    // printed.
    EXPECT_EQ(msg_num(1.8446744e19f), "18446744000000000000");
    EXPECT_EQ(msg_num(std::numeric_limits<float>::infinity()), "inf");
}

TEST(ParamsPaths, ModulationTargetTable) {
    // Fatal, since the lookups at fixed positions below would be meaningless for a table of
    // another size. They also pin the order: inserting a target in the middle shifts the later
    // ones and fails here.
    ASSERT_EQ(MODULATION_TARGETS.size(), 46u);
    EXPECT_EQ(MODULATION_TARGETS.front().path, "voice.pitch.semitones");
    EXPECT_EQ(MODULATION_TARGETS.back().path, "monitorFx.delay.mix");
    EXPECT_EQ(MODULATION_TARGETS[16].max, 0.9f);
    EXPECT_EQ(MODULATION_TARGETS[22].label, "Harmony voice 1 level");
    EXPECT_EQ(modulation_target_index("eq.3.frequency"), 42u);
    // The lookup takes a full path, exact in case. A band beyond the last, a capital letter and
    // the name of a group must all be unknown.
    EXPECT_FALSE(is_modulation_target("eq.4.gain"));
    EXPECT_FALSE(is_modulation_target("Voice.pitch.semitones"));
    EXPECT_FALSE(is_modulation_target("voice.pitch"));
    for (const auto& t : MODULATION_TARGETS) {
        SCOPED_TRACE(std::string(t.path));
        EXPECT_LT(t.min, t.max);
        // Ties the two tables together: both ends of a target's range must be accepted by set_path
        // and stored exactly. A target whose range is wider than that of its path would fail here.
        for (float v : {t.min, t.max}) {
            EngineParams p;
            ASSERT_TRUE(p.set_path(t.path, v).has_value());
            std::string ptr = "/";
            // The same conversion from dots to slashes as in stored(), repeated because a target
            // is not a Row.
            for (char c : t.path) ptr += c == '.' ? '/' : c;
            EXPECT_EQ(p.to_value().at(json::json_pointer(ptr)).get<double>(), static_cast<double>(v));
        }
        EngineParams p;
        // Each entry of the table must also be accepted as the target of a slot, and is stored
        // there under its path.
        ASSERT_TRUE(p.set_path("modulators.slots.2.target", std::string(t.path)).has_value());
        EXPECT_EQ(p.modulators.slots[2].target, std::string(t.path));
    }
}

// One write and its expected outcome. An empty error text means success, so a refusal with an
// empty sentence could not be expressed.
struct Case {
    std::string path;
    json value;
    std::string error;  // empty: accepted
};

// Applies the case to the caller's record, which lets the caller compare that record with a copy
// afterwards. The fatal assertion ends this helper, not the caller's loop.
void run(EngineParams& p, const Case& c) {
    auto st = p.set_path(c.path, c.value);
    if (c.error.empty())
        EXPECT_TRUE(st.has_value()) << c.path << " = " << c.value.dump() << ": " << (st ? "" : st.error());
    else {
        ASSERT_FALSE(st.has_value()) << c.path << " = " << c.value.dump() << " was accepted";
        EXPECT_EQ(st.error(), c.error);
    }
}

TEST(ParamsPaths, RefusalTextsAndUnknownPaths) {
    // Several cases pin which check comes first. For buffer.safetyMs, 50 breaks the range and 15
    // the step of 10, each with its own sentence. An index of 18446744073709551615 parses and is
    // then refused as a band that does not exist, whereas 99999999999999999999 does not parse and
    // is a bad index. A known group with an unknown last word is reported as an unknown parameter.
    const std::vector<Case> cases = {
        {"gate.threshold", -95, "gate.threshold must be between -90 and 0 (got -95)"},
        {"hpf.frequency", "100", "hpf.frequency needs a number"},
        {"muted", 1, "muted needs true or false"},
        {"gate.attack", 0.05, "gate.attack must be between 0.1 and 100 (got 0.05)"},
        {"voice.echo.feedback", 0.95, "voice.echo.feedback must be between 0 and 0.9 (got 0.95)"},
        {"deesser.frequency", 1e5, "deesser.frequency must be between 2000 and 12000 (got 100000)"},
        {"voice.echo.division", "free", "voice.echo.division must be one of 1/4, 1/8, 1/8d, 1/8t, 1/16"},
        {"buffer.safetyMs", 15, "buffer.safetyMs must be a multiple of 10 ms (got 15)"},
        {"buffer.safetyMs", 10.5, "buffer.safetyMs must be a multiple of 10 ms (got 10.5)"},
        {"buffer.safetyMs", 50, "buffer.safetyMs must be between 0 and 40 (got 50)"},
        {"buffer.safetyMs", 40, ""},
        {"voice.preset", "a/b", "voice.preset must be a plain file name"},
        {"denoise.model", "deepfilter", "DeepFilterNet is not compiled into this build (build feature \"deepfilter\")"},
        {"denoise.model", "RNNoise", "denoise.model must be one of rnnoise, deepfilter"},
        {"modulators.slots.0.target", "voice.pitch", "modulators.slots.0.target: \"voice.pitch\" cannot be "
                                                     "modulated (see modulators.state's targets)"},
        {"modulators.slots.0.target", 5, "modulators.slots.0.target needs an engine path or null"},
        {"modulators.slots.0.steps", json::array(), "modulators.slots.0.steps needs 1 to 16 numbers (0..1)"},
        {"modulators.slots.0.steps", json(std::vector<double>(17, 0.5)),
         "modulators.slots.0.steps needs 1 to 16 numbers (0..1)"},
        {"modulators.slots.0.steps", json::array({0.5, 1.5}), "modulators.slots.0.steps needs 1 to 16 numbers (0..1)"},
        {"modulators.slots.0.steps", json::array({0.5, "x"}), "modulators.slots.0.steps needs 1 to 16 numbers (0..1)"},
        {"modulators.slots.0.steps", 0.5, "modulators.slots.0.steps needs 1 to 16 numbers (0..1)"},
        {"modulators.slots.0.rateHz", "2", "modulators.slots.0.rateHz needs a number"},
        {"tone.match.gains", json(std::vector<double>(12, 0.0)), "tone.match.gains needs 13 numbers"},
        {"tone.match.gains", "x", "tone.match.gains needs 13 numbers"},
        {"tone.match.gains", json(std::vector<double>(13, 7.0)), "tone.match.gains must be between -6 and 6 (got 7)"},
        {"harmony.midiNotes", json::array({60, 64, 67}), "harmony.midiNotes needs four notes (0..127 or null)"},
        {"harmony.midiNotes", 60, "harmony.midiNotes needs four notes (0..127 or null)"},
        {"harmony.midiNotes", json::array({60, 64, 67, 128}), "harmony.midiNotes must be between -1 and 127 (got 128)"},
        {"harmony.midiNotes", json::array({60, 64, 67, 1.5}), "harmony.midiNotes must be a whole number (got 1.5)"},
        {"harmony.midiNotes", json::array({60, 64, "C", 1}), "harmony.midiNotes needs a number"},
        {"harmony.midiLevels", json::array({1, 1, 1}), "harmony.midiLevels needs four levels (0..1)"},
        {"harmony.midiLevels", json::array({1, 1, 1, 2}), "harmony.midiLevels needs four levels (0..1)"},
        {"harmony.preset", "Choir", "harmony.preset must be one of third, fifth, thirdFifth, octaveDown, choir"},
        {"harmony.preset", 1, "harmony.preset needs a string"},
        {"music.key", "12", "music.key must be 0..11 (0 = C) or a note name such as \"A\", \"C#\" or \"Bb\""},
        {"music.key", 11.5, "music.key must be 0..11 (0 = C) or a note name such as \"A\", \"C#\" or \"Bb\""},
        {"music.key", -1, "music.key must be 0..11 (0 = C) or a note name such as \"A\", \"C#\" or \"Bb\""},
        {"music.key", "H", "music.key must be 0..11 (0 = C) or a note name such as \"A\", \"C#\" or \"Bb\""},
        {"music.key", true, "music.key must be 0..11 (0 = C) or a note name such as \"A\", \"C#\" or \"Bb\""},
        {"music.analyser.listen", 3, "music.analyser.listen needs a string"},
        {"music.analyser.listen", "channel:Game", "\"Game\" is not a Mixer channel (game, chat, media or aux)"},
        {"music.analyser.listen", "app:  ", "\"app:  \" is not an app (use app:<name>, e.g. app:spotify)"},
        {"music.analyser.listen", "app:a/b.exe",
         "\"app:a/b.exe\" is not an app (use app:<name>, e.g. app:spotify)"},
        {"music.analyser.listen", "spotify",
         "music.analyser.listen must be \"playing\", \"app:<name>\" or \"channel:<id>\" (got \"spotify\")"},
        {"music.analyser.listen", " playing",
         "music.analyser.listen must be \"playing\", \"app:<name>\" or \"channel:<id>\" (got \" playing\")"},
        // Index segments.
        {"eq.4.gain", 1, "eq.4.gain: no EQ band 4"},
        {"eq.x.gain", 1, "eq.x.gain: bad band index"},
        {"eq.-1.gain", 1, "eq.-1.gain: bad band index"},
        {"eq..gain", 1, "eq..gain: bad band index"},
        {"eq.+.gain", 1, "eq.+.gain: bad band index"},
        {"eq. 1.gain", 1, "eq. 1.gain: bad band index"},
        {"eq.99999999999999999999.gain", 1, "eq.99999999999999999999.gain: bad band index"},
        {"eq.18446744073709551615.gain", 1, "eq.18446744073709551615.gain: no EQ band 18446744073709551615"},
        {"eq.+1.gain", 2, ""},
        {"eq.01.gain", 2, ""},
        {"eq.1.color", 2, "Unknown parameter eq.1.color"},
        {"harmony.voices.4.pan", 0, "harmony.voices.4.pan: no harmony voice 4 (0..3)"},
        {"harmony.voices.a.pan", 0, "harmony.voices.a.pan: bad voice index"},
        {"harmony.voices.0.color", 0, "Unknown parameter harmony.voices.0.color"},
        {"modulators.slots.8.depth", 0, "modulators.slots.8.depth: no modulator 8 (0..7)"},
        {"modulators.slots.x.depth", 0, "modulators.slots.x.depth: bad slot index"},
        {"modulators.slots.0.color", 0, "Unknown parameter modulators.slots.0.color"},
        {"tone.match.gains.13", 0, "tone.match.gains.13: no section 13 (0..12)"},
        {"tone.match.gains.z", 0, "tone.match.gains.z: bad section index"},
        // Unknown paths, wrong depth, case.
        {"gate.threshold.x", 1, "Unknown parameter gate.threshold.x"},
        {"gate", 1, "Unknown parameter gate"},
        {"eq.2", 1, "Unknown parameter eq.2"},
        {"eq", 1, "Unknown parameter eq"},
        {"modulators", 1, "Unknown parameter modulators"},
        {"modulators.slots", 1, "Unknown parameter modulators.slots"},
        {"modulators.slots.0", 1, "Unknown parameter modulators.slots.0"},
        {"modulators.slots.0.depth.x", 1, "Unknown parameter modulators.slots.0.depth.x"},
        {"Gate.threshold", 1, "Unknown parameter Gate.threshold"},
        {"gate.Threshold", 1, "Unknown parameter gate.Threshold"},
        {"", 1, "Unknown parameter "},
        {".", 1, "Unknown parameter ."},
        {"denoise..strength", 1, "Unknown parameter denoise..strength"},
        {"voice.pitch", 1, "Unknown parameter voice.pitch"},
        {"voice.chorus.mix", 1, "Unknown parameter voice.chorus.mix"},
        {"tune.pattern", 1, "Unknown parameter tune.pattern"},
        {"music.analyser", 1, "Unknown parameter music.analyser"},
        {"harmony.voices", 1, "Unknown parameter harmony.voices"},
        {"harmony.voices.0", 1, "Unknown parameter harmony.voices.0"},
        {"tone.match.gains.0.x", 1, "Unknown parameter tone.match.gains.0.x"},
        {"enhance.exciter", 1, "Unknown parameter enhance.exciter"},
        {"monitorFx.reverb.mix.x", 1, "Unknown parameter monitorFx.reverb.mix.x"},
        {"hpf.frequency\xc3\xa9", 100, "Unknown parameter hpf.frequency\xc3\xa9"},
        {"limiter.enabled ", true, "Unknown parameter limiter.enabled "},
    };
    for (const auto& c : cases) {
        EngineParams p;
        const EngineParams before = p;
        run(p, c);
        // Accepted cases are left out because they may change the record, as eq.+1.gain = 2 is
        // meant to.
        if (!c.error.empty()) {
            EXPECT_TRUE(p == before) << c.path << " changed the record on refusal";
        }
    }
}

TEST(ParamsPaths, DevicesAndFileNames) {
    EngineParams p;
    // A name is set first, so that the empty string has something to clear. Starting from an empty
    // field, the check below would pass even if the write did nothing.
    ASSERT_TRUE(p.set_path("inputDevice", "USB Mic").has_value());
    ASSERT_TRUE(p.set_path("inputDevice", "").has_value());
    EXPECT_FALSE(p.inputDevice.has_value());
    EXPECT_EQ(p.set_path("inputDevice", 5).error(), "inputDevice needs a device name or null");
    ASSERT_TRUE(p.set_path("voice.preset", "Deep").has_value());
    ASSERT_TRUE(p.set_path("voice.preset", "").has_value());
    EXPECT_FALSE(p.voice.preset.has_value());
    // Byte counts, not characters: 40 two-byte letters are 80 bytes.
    std::string umlauts;
    for (int i = 0; i < 40; ++i) umlauts += "\xc3\xa4";
    ASSERT_TRUE(p.set_path("voice.preset", umlauts).has_value());
    // One more byte makes 81. As characters this is just 41, so a limit counted in characters
    // would let it through.
    EXPECT_EQ(p.set_path("voice.preset", umlauts + "x").error(), "voice.preset must be a plain file name");
    // Malformed UTF-8 (possible only in a tree built in code) is no plain file name.
    EXPECT_EQ(p.set_path("voice.ambience.file", std::string("bad\xff.wav")).error(),
              "voice.ambience.file must be a plain file name");
}

TEST(ParamsPaths, DenoiseRules) {
    EngineParams p;
    // This fits a build without that feature, which is also what the sentence in the case list
    // above expects. The refused name must leave the model as it was.
    EXPECT_FALSE(p.set_path("denoise.model", "deepfilter").has_value());
    EXPECT_EQ(p.denoise.model, "rnnoise");
    ASSERT_TRUE(p.set_path("denoise.model", "rnnoise").has_value());
    // This path has no field of its own that is read here: one write sets both the strength and
    // the ceiling, as the next two lines check.
    ASSERT_TRUE(p.set_path("denoise.userStrength", 0.4).has_value());
    EXPECT_EQ(p.denoise.strength, 0.4f);
    EXPECT_EQ(p.denoise.ceiling, 0.4f);
    EXPECT_EQ(p.set_path("denoise.userStrength", 1.5).error(),
              "denoise.userStrength must be between 0 and 1 (got 1.5)");
    // Still the value from the accepted write: the refused 1.5 is neither stored nor clamped to 1.
    EXPECT_EQ(p.denoise.strength, 0.4f);
}

TEST(ParamsPaths, MusicKey) {
    // Notes count semitones from C and wrap at the octave: "Cb" is 0 - 1, which gives 11, and "B#"
    // is 11 + 1, which gives 0. Capital and small letters are equal, spaces around the note are
    // dropped, including non-ASCII ones, and the sharp may be written #, s, sharp or with its
    // Unicode sign. A number is taken as text or as a JSON number, and 7.0 counts as whole.
    const std::vector<std::pair<json, int>> ok = {
        {"Bb", 10}, {" c# ", 1}, {"C", 0}, {"g", 7}, {"Cb", 11}, {"B#", 0}, {"F\u266F", 6}, {"E\u266D", 3},
        {"Asharp", 10}, {"Dflat", 1}, {"Gs", 8}, {"+5", 5}, {"011", 11}, {"\u00a0A\u3000", 9}, {11, 11},
        {0, 0}, {7.0, 7},
    };
    for (const auto& [v, key] : ok) {
        EngineParams p;
        auto st = p.set_path("music.key", v);
        // Text streamed after the assertion is evaluated on failure alone, so st.error() is not
        // touched when the write succeeded.
        ASSERT_TRUE(st.has_value()) << v.dump() << ": " << st.error();
        EXPECT_EQ(p.music.key, key) << v.dump();
    }
    // Close relatives of the accepted spellings: a number past 11, a double flat, a space inside
    // the note, "CSharp" with a capital S, and digits too many for an integer. None is rounded,
    // wrapped or repaired.
    for (const json& v : {json("12"), json(11.5), json("+"), json("++1"), json("-1"), json("Bbb"), json("C #"),
                          json("CSharp"), json(""), json("   "), json(nullptr), json("99999999999999999999999")}) {
        EngineParams p;
        EXPECT_FALSE(p.set_path("music.key", v).has_value()) << v.dump();
        EXPECT_EQ(p.music.key, 0);
    }
}

TEST(ParamsPaths, MusicSourceAndAnalyserAreCoupled) {
    EngineParams p;
    // The steps below build on one another, so their order matters. Choosing followMusic switches
    // the analyser on, as that source needs it.
    ASSERT_TRUE(p.set_path("music.source", "followMusic").has_value());
    EXPECT_TRUE(p.music.analyser.enabled);
    // The analyser is already on, and switching it on again must not disturb the source.
    ASSERT_TRUE(p.set_path("music.analyser.enabled", true).has_value());
    EXPECT_EQ(p.music.source, "followMusic");
    // With the analyser off there is nothing to follow, so the source falls back to manual.
    ASSERT_TRUE(p.set_path("music.analyser.enabled", false).has_value());
    EXPECT_EQ(p.music.source, "manual");
    ASSERT_TRUE(p.set_path("music.source", "midiClock").has_value());
    EXPECT_FALSE(p.music.analyser.enabled);
    // The fallback to manual applies to followMusic. Switching the analyser off while midiClock is
    // the source must leave that choice alone.
    ASSERT_TRUE(p.set_path("music.analyser.enabled", false).has_value());
    EXPECT_EQ(p.music.source, "midiClock");
}

TEST(ParamsPaths, MusicListen) {
    // Pairs of what is written and what is stored. For an app the spaces around the name go and
    // letters become small, also beyond ASCII, so "app: Spotify.EXE " is kept as
    // "app:spotify.exe". The other two forms are stored as given.
    const std::vector<std::pair<std::string, std::string>> ok = {
        {"playing", "playing"},
        {"app: Spotify.EXE ", "app:spotify.exe"},
        {"app:\u00c9COUTE.exe", "app:\u00e9coute.exe"},
        {"channel:media", "channel:media"},
    };
    for (const auto& [in, out] : ok) {
        EngineParams p;
        auto st = p.set_path("music.analyser.listen", in);
        ASSERT_TRUE(st.has_value()) << in << ": " << st.error();
        EXPECT_EQ(p.music.analyser.listen, out);
    }
    EngineParams p;
    // The limit applies to the name after "app:": 255 letters pass and 256 do not, although the
    // whole string is longer by the four characters of the prefix.
    EXPECT_FALSE(p.set_path("music.analyser.listen", "app:" + std::string(256, 'a')).has_value());
    EXPECT_TRUE(p.set_path("music.analyser.listen", "app:" + std::string(255, 'a')).has_value());
    EXPECT_FALSE(p.set_path("music.analyser.listen", "app:a\x01").has_value());
}

TEST(ParamsPaths, HarmonyPresetsAndHandEditedVoices) {
    EngineParams p;
    // Choosing a preset stores its name and also overwrites the voices with the preset's own.
    ASSERT_TRUE(p.set_path("harmony.preset", "choir").has_value());
    EXPECT_EQ(p.harmony.preset, "choir");
    EXPECT_EQ(p.harmony.voices, *harmony_preset_voices("choir"));
    // Writing a value the voice already has keeps the preset.
    ASSERT_TRUE(p.set_path("harmony.voices.0.pan", -0.5).has_value());
    EXPECT_EQ(p.harmony.preset, "choir");
    // Now the value differs from the one the preset gave, so the voices no longer match its name
    // and the name is dropped. The voices themselves stay as edited.
    ASSERT_TRUE(p.set_path("harmony.voices.0.pan", 0).has_value());
    EXPECT_FALSE(p.harmony.preset.has_value());
    // A refused voice value keeps the preset.
    ASSERT_TRUE(p.set_path("harmony.preset", "fifth").has_value());
    // Pan runs from -1 to 1, so 2 is refused. The preset may be cleared only after the value has
    // passed its check, otherwise a failed write would lose it.
    EXPECT_FALSE(p.set_path("harmony.voices.1.pan", 2).has_value());
    EXPECT_EQ(p.harmony.preset, "fifth");
    // null clears the preset and keeps the voices.
    const auto voices = p.harmony.voices;
    ASSERT_TRUE(p.set_path("harmony.preset", nullptr).has_value());
    EXPECT_FALSE(p.harmony.preset.has_value());
    EXPECT_EQ(p.harmony.voices, voices);
    // With fewer voices than four, the index check follows the list.
    p.harmony.voices.resize(2);
    EXPECT_EQ(p.set_path("harmony.voices.2.pan", 0).error(), "harmony.voices.2.pan: no harmony voice 2 (0..3)");
    // A preset replaces the whole list and does not just fill in the voices present, so two voices
    // become four again.
    ASSERT_TRUE(p.set_path("harmony.preset", "third").has_value());
    EXPECT_EQ(p.harmony.voices.size(), 4u);
}

TEST(ParamsPaths, LiveHarmonyArrays) {
    EngineParams p;
    // A null entry is stored as -1, the same value that may be written directly, which is why the
    // second and third notes read alike below.
    ASSERT_TRUE(p.set_path("harmony.midiNotes", json::array({60, nullptr, -1, 127})).has_value());
    EXPECT_THAT(p.harmony.midiNotes, ::testing::ElementsAre(60, -1, -1, 127));
    // Whole numbers are accepted among the levels and stored as floats.
    ASSERT_TRUE(p.set_path("harmony.midiLevels", json::array({0, 0.5, 1, 0.25})).has_value());
    EXPECT_THAT(p.harmony.midiLevels, ::testing::ElementsAre(0.0f, 0.5f, 1.0f, 0.25f));
    // All four are checked before any is stored.
    EXPECT_FALSE(p.set_path("harmony.midiNotes", json::array({1, 2, 3, 200})).has_value());
    EXPECT_THAT(p.harmony.midiNotes, ::testing::ElementsAre(60, -1, -1, 127));
}

TEST(ParamsPaths, ToneMatchGains) {
    EngineParams p;
    // An empty list stands for a record whose gains were not filled in. Writing one entry must
    // first bring the list to thirteen zeros, or index 3 would lie outside it.
    p.tone.match.gains.clear();
    ASSERT_TRUE(p.set_path("tone.match.gains.3", 2.5).has_value());
    std::vector<float> want(13, 0.0f);
    want[3] = 2.5f;
    EXPECT_EQ(p.tone.match.gains, want);
    // The list is normalised even when the index is refused afterwards.
    p.tone.match.gains.assign(5, 1.0f);
    EXPECT_FALSE(p.set_path("tone.match.gains.13", 0).has_value());
    EXPECT_EQ(p.tone.match.gains, std::vector<float>(13, 0.0f));
    std::vector<double> all(13, -6.0);
    all[12] = 6.0;
    ASSERT_TRUE(p.set_path("tone.match.gains", all).has_value());
    EXPECT_EQ(p.tone.match.gains[12], 6.0f);
    // Just past the edge of 6, in the middle of the list. The gain at that place must keep its
    // earlier -6, so the values are checked before they are stored.
    all[5] = 6.5;
    EXPECT_FALSE(p.set_path("tone.match.gains", all).has_value());
    EXPECT_EQ(p.tone.match.gains[5], -6.0f);
}

TEST(ParamsPaths, ModulatorSlots) {
    EngineParams p;
    // A list that is too short. The write below is refused for its index, yet the slots are
    // brought to eight first: existing ones keep their values and the added ones are default
    // slots.
    p.modulators.slots.resize(3);
    p.modulators.slots[0].depth = 0.5f;
    EXPECT_EQ(p.set_path("modulators.slots.8.depth", 0).error(), "modulators.slots.8.depth: no modulator 8 (0..7)");
    ASSERT_EQ(p.modulators.slots.size(), 8u);
    EXPECT_EQ(p.modulators.slots[0].depth, 0.5f);
    EXPECT_EQ(p.modulators.slots[7], default_modulator_slot());
    // The opposite case: a list that is too long is cut back to eight when a slot is written.
    p.modulators.slots.resize(12);
    // A pattern may have from 1 to 16 steps, and the stored list takes the length that was given,
    // here three.
    ASSERT_TRUE(p.set_path("modulators.slots.1.steps", json::array({0, 0.25, 1})).has_value());
    EXPECT_EQ(p.modulators.slots.size(), 8u);
    EXPECT_EQ(p.modulators.slots[1].steps, (std::vector<float>{0.0f, 0.25f, 1.0f}));
    // A valid target is set first so that the null after it has something to clear.
    ASSERT_TRUE(p.set_path("modulators.slots.1.target", "eq.0.gain").has_value());
    ASSERT_TRUE(p.set_path("modulators.slots.1.target", nullptr).has_value());
    EXPECT_FALSE(p.modulators.slots[1].target.has_value());
    // Not a number fails the slot rule with the range sentence, where an ordinary number such as
    // gain.db answers that it needs a finite number.
    EXPECT_EQ(p.set_path("modulators.slots.1.depth", std::numeric_limits<double>::quiet_NaN()).error(),
              "modulators.slots.1.depth must be between -1 and 1");
}

TEST(ParamsPaths, NonFiniteAndHugeNumbers) {
    EngineParams p;
    EXPECT_EQ(p.set_path("gain.db", std::numeric_limits<double>::quiet_NaN()).error(), "gain.db needs a finite number");
    EXPECT_EQ(p.set_path("gain.db", std::numeric_limits<double>::infinity()).error(), "gain.db needs a finite number");
    // A finite double, but the largest float is about 3.4e38, so it becomes infinite when narrowed
    // and is refused like infinity.
    EXPECT_EQ(p.set_path("gain.db", 3.5e38).error(), "gain.db needs a finite number");
    // Large integers do fit a float: this one becomes 2 to the power 64. It is therefore refused
    // by the range, and the message prints the rounded float and not the exact integer.
    EXPECT_EQ(p.set_path("gain.db", std::numeric_limits<std::uint64_t>::max()).error(),
              "gain.db must be between -24 and 24 (got 18446744000000000000)");
    EXPECT_EQ(p.set_path("gain.db", std::numeric_limits<std::int64_t>::min()).error(),
              "gain.db must be between -24 and 24 (got -9223372000000000000)");
    // A value that rounds to a whole 32-bit float counts as whole.
    EXPECT_TRUE(p.set_path("voice.vocoder.octave", -2.0000001).has_value());
    // The refused writes above have left the gain at its default.
    EXPECT_EQ(p.gain.db, 0.0f);
}

// Random paths and values: nothing crashes, and a refusal changes nothing beyond the two
// list normalisations.
TEST(ParamsPaths, FuzzNeverCrashesOrChangesOnRefusal) {
    // A mix of real segments, valid and invalid indices, an empty word and bytes that are no valid
    // UTF-8. Joined at random they give some real paths and many near misses. The entry "eq.2"
    // contains a dot itself and so yields two segments.
    const std::vector<std::string> words = {
        "eq", "gain", "db", "voice", "pitch", "semitones", "0", "3", "4", "+1", "-1", "", "harmony", "voices",
        "modulators", "slots", "7", "8", "target", "steps", "tone", "match", "gains", "12", "13", "cohost", "mics",
        "1", "5", "name", "denoise", "strength", "enabled", "music", "key", "analyser", "listen", "preset",
        "18446744073709551616", "\xc3\xa9", "\xff", "monitorFx", "reverb", "mix", "tune", "pattern", "rate",
        "inputDevice", "buffer", "safetyMs", "midiNotes", "gate", "hpf", "eq.2", "held", "automix", "host"};
    // One or more values for each JSON type, with numbers that do not fit a float, strings that
    // are valid for some paths, malformed text and arrays of the lengths that the list paths
    // expect.
    const std::vector<json> values = {
        nullptr, true, false, 0, -1, 1, 7, 40, 1e300, -1e300, 0.5, -0.5, 11.5, 12,
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), "", " ", "C#", "third",
        "app:x.exe", "1/8", "voice.pitch.semitones", std::string("\xff\xfe"), json::array(),
        json::array({1, 2, 3, 4}), json::array({nullptr, nullptr, nullptr, nullptr}), json(std::vector<int>(13, 1)),
        json::object(), json::object({{"a", 1}}), std::numeric_limits<std::uint64_t>::max()};
    // The seed is fixed, so a failing combination comes up again at the same step on the next run.
    std::mt19937 rng(1234);
    for (int i = 0; i < 4000; ++i) {
        std::string path;
        // One to five words, joined with dots below, which covers paths too short, deep enough and
        // too deep.
        const int n = 1 + static_cast<int>(rng() % 5);
        for (int k = 0; k < n; ++k) {
            if (k) path += '.';
            path += words[rng() % words.size()];
        }
        const json& v = values[rng() % values.size()];
        EngineParams p;
        // Done before the copy is taken. The slots then have their final length, and bringing them
        // to eight during a refused write does not show up as a change.
        p.modulators.slots.resize(8);
        auto before = p;
        auto st = p.set_path(path, v);
        if (!st) {
            EXPECT_FALSE(st.error().empty());
            // Equal JSON counts as unchanged where the direct comparison says otherwise. The
            // message dumps the value with the replacing error handler, because the default one
            // throws on malformed UTF-8, which some of the values contain.
            EXPECT_TRUE(p == before || (p.to_json_compact() == before.to_json_compact()))
                << path << " = " << v.dump(-1, ' ', false, json::error_handler_t::replace);
        }
        // Every form still writes.
        (void)p.to_json_compact();
        (void)p.to_value();
    }
}

}  // namespace
}  // namespace bnk::engine

namespace bnk::engine {
namespace {

// A path read alone gives what the whole record's tree holds there, for every value of
// the tree (containers and leaves, array entries included) of a record with lists,
// optionals and co-host mics filled; paths the tree lacks give nothing.
TEST(ParamsPaths, AValueReadByPathIsTheWholeTreesValue) {
    EngineParams p = EngineParams::defaults();
    // A value set by the test, so that the comparison is not made on defaults alone.
    ASSERT_TRUE(p.set_path("eq.2.gain", json(3.5)));
    // Fatal, because calling back() on an empty list is undefined.
    ASSERT_FALSE(p.cohost.mics.empty());
    p.cohost.mics.back().name = "Guest";
    const json tree = p.to_value();
    std::size_t checked = 0;
    // The lambda calls itself, which needs a named std::function with a spelled-out type; auto
    // could not refer to itself here. A fatal assertion inside ends the current call, and the walk
    // goes on with the neighbouring values.
    std::function<void(const json&, const std::string&)> walk = [&](const json& v, const std::string& path) {
        // The root has no path of its own and is skipped. An empty path must give nothing, as the
        // list at the end checks.
        if (!path.empty()) {
            auto got = p.value_at(path);
            // Checked before the result is dereferenced on the next line.
            ASSERT_TRUE(got) << path;
            EXPECT_EQ(*got, v) << path;
            ++checked;
        }
        // Children of the root start a path and deeper ones are joined with a dot, array entries
        // by their index: "eq", then "eq.2", then "eq.2.gain". Containers are compared before
        // their children are visited, so a group must also be readable as a whole.
        if (v.is_object())
            for (auto it = v.begin(); it != v.end(); ++it) walk(*it, path.empty() ? it.key() : path + "." + it.key());
        else if (v.is_array())
            for (std::size_t i = 0; i < v.size(); ++i) walk(v[i], path + "." + std::to_string(i));
    };
    walk(tree, "");
    // Guards against a walk that visits next to nothing, for example an empty tree, and would pass
    // without having compared much.
    EXPECT_GT(checked, 300u);
    // Each entry misses in its own way: no path, an empty last segment, an index past the end, an
    // index that is no number, an unknown word, a step below a plain value, and a slash where a
    // dot belongs.
    for (const char* absent : {"", "eq.", "eq.9.gain", "eq.x", "nothing", "gain.db.x", "eq/2"})
        EXPECT_FALSE(p.value_at(absent)) << absent;
}

}  // namespace
}  // namespace bnk::engine
