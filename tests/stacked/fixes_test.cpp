// The endpoint effects probe, the fixes with their undo and "stacked-originals.json",
// on the scriptable effects of the simulated machine and on the Linux stand-in.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"
#include "platform/endpoint_effects.hpp"
#include "stacked/originals.hpp"
#include "stacked/probe.hpp"

namespace fs = std::filesystem;
using namespace bnk::stacked;
using bnk::platform::FxPropertyValue;
using bnk::platform::sim::SimEndpointEffects;

namespace {

const std::string kId = "{0.0.1.00000000}.{vmic}";

struct Fixture {
    bnk::test::TempDir home;
    bnk::test::HomeGuard guard{home.path()};
    SimEndpointEffects fx;
    fs::path file() const { return home.path() / ".config" / "Brannock" / "stacked-originals.json"; }
    std::string text() const {
        std::ifstream in(file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

}  // namespace

TEST(StackedProbe, SwitchWritabilityEffectsAndVendors) {
    SimEndpointEffects fx;
    const Endpoint ep{kId, "Brannock Microphone"};
    // No value: enhancements on; 1: off; another type: on; an unknown device: unknown.
    EXPECT_EQ(stacked_probe_endpoint(fx, "virtualMic", ep, false).sysfxEnabled, true);
    fx.set_endpoint(kId, {.sysfx = 1u});
    EXPECT_EQ(stacked_probe_endpoint(fx, "virtualMic", ep, false).sysfxEnabled, false);
    fx.set_endpoint(kId, {.sysfx = 1u, .sysfx_other_type = true});
    EXPECT_EQ(stacked_probe_endpoint(fx, "virtualMic", ep, false).sysfxEnabled, true);
    fx.set_endpoint(kId, {.writable = false,
                          .effects = std::vector<std::string>{"{6F64ADD0-8211-11e2-8c70-2c27d7f001fa}",
                                                              "{00000000-0000-0000-0000-000000000000}"}});
    auto p = stacked_probe_endpoint(fx, "virtualMic", ep, true);
    EXPECT_FALSE(p.sysfxWritable);
    EXPECT_EQ(p.effects, std::vector<std::string>{"Voice Clarity (deep noise suppression)"});
    EXPECT_EQ(stacked_probe_endpoint(fx, "virtualMic", ep, false).effects, std::nullopt);

    // Class ids from the effect properties: a multi-string with two ids, one id twice, an
    // upper-case property name, pieces of 37 and 39 characters, a value of another set.
    const std::string a = "{11111111-2222-3333-4444-555555555555}";
    const std::string b = "{aaaaaaaa-2222-3333-4444-555555555555}";
    const std::string c = "{CCCCCCCC-2222-3333-4444-555555555555}";
    using bnk::platform::utf8_to_utf16le;
    fx.set_fx_values("Capture", "{vmic}",
                     {{"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5", FxPropertyValue::Type::MultiString,
                       utf8_to_utf16le(a + std::string(1, '\0') + b + std::string(1, '\0'))},
                      {"{D04E05A6-594B-4FB6-A80D-01AF5EED7D1D},6", FxPropertyValue::Type::String, utf8_to_utf16le(a)},
                      {"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7", FxPropertyValue::Type::String,
                       utf8_to_utf16le(c.substr(1)) + utf8_to_utf16le(std::string(1, '\0') + c + "}")},
                      {"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},8", FxPropertyValue::Type::Other, utf8_to_utf16le(c)},
                      {"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5", FxPropertyValue::Type::String, utf8_to_utf16le(c)}});
    EXPECT_EQ(stacked_apo_class_ids(fx, kId), (std::vector<std::string>{a, "{AAAAAAAA-2222-3333-4444-555555555555}"}));
    EXPECT_TRUE(stacked_apo_class_ids(fx, "{0.0.2.00000000}.{vmic}").empty());
    fx.set_class_key("CLSID\\" + a + "\\InprocServer32", "C:\\Windows\\System32\\RltkAPO64.dll");
    fx.set_class_key("CLSID\\" + a, "Realtek Audio Effects");
    fx.set_class_key("CLSID\\{AAAAAAAA-2222-3333-4444-555555555555}", "  Studio Effects  ");
    EXPECT_EQ(stacked_probe_endpoint(fx, "mic", ep, false).apos,
              (std::vector<std::string>{"Realtek audio enhancements", "Studio Effects"}));
    EXPECT_EQ(vendor_label("c:\\windows\\system32\\msapofxproxy.dll", ""), "System audio enhancements");
    EXPECT_EQ(vendor_label("", ""), "");

    // The Linux stand-in: everything unknown, nothing listed.
    auto linux_fx = bnk::platform::make_linux_endpoint_effects();
    auto lp = stacked_probe_endpoint(*linux_fx, "virtualMic", ep, true);
    EXPECT_EQ(lp.sysfxEnabled, std::nullopt);
    EXPECT_FALSE(lp.sysfxWritable);
    EXPECT_EQ(lp.effects, std::nullopt);
    EXPECT_TRUE(lp.apos.empty());
}

TEST(StackedFixes, DuckingFixAndUndo) {
    Fixture f;
    // Not set before: recorded as null, becomes 3; undo deletes it again.
    auto fixed = stacked_apply_fix(f.fx, "ducking", "Communications ducking");
    ASSERT_TRUE(fixed) << fixed.error();
    EXPECT_EQ(*fixed, "The system will no longer turn other sounds down during calls.");
    EXPECT_EQ(f.fx.ducking(), 3u);
    auto list = load_stacked_originals();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].original, std::nullopt);
    EXPECT_EQ(list[0].label, "Communications ducking");
    EXPECT_NE(f.text().find("\n  \"changes\": ["), std::string::npos);
    auto undone = stacked_undo_change(f.fx, "ducking");
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(*undone, "Communications ducking is back the way it was.");
    EXPECT_EQ(f.fx.ducking(), std::nullopt);
    EXPECT_TRUE(load_stacked_originals().empty());

    // Set to 0 before, fixed twice: the record keeps 0 and undo writes 0.
    f.fx.set_ducking(0u);
    ASSERT_TRUE(stacked_apply_fix(f.fx, "ducking", "Communications ducking"));
    ASSERT_TRUE(stacked_apply_fix(f.fx, "ducking", "Communications ducking"));
    ASSERT_EQ(load_stacked_originals().size(), 1u);
    EXPECT_EQ(load_stacked_originals()[0].original, 0u);
    ASSERT_TRUE(stacked_undo_change(f.fx, "ducking"));
    EXPECT_EQ(f.fx.ducking(), 0u);

    // A refusal takes the new record back out and names the status.
    f.fx.refuse_ducking(5u);
    auto refused = stacked_apply_fix(f.fx, "ducking", "Communications ducking");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The system refused to change the communications setting (error 5)");
    EXPECT_TRUE(load_stacked_originals().empty());
}

TEST(StackedFixes, EnhancementsFixUndoAndRefusals) {
    Fixture f;
    const std::string target = "sysfx:" + kId;
    f.fx.set_endpoint(kId, {.sysfx = 0u});
    ASSERT_TRUE(stacked_apply_fix(f.fx, target, "Enhancements on \"Brannock Microphone\""));
    EXPECT_EQ(f.fx.endpoint(kId).sysfx, 1u);
    EXPECT_EQ(load_stacked_originals()[0].original, 0u);
    ASSERT_TRUE(stacked_undo_change(f.fx, target));
    EXPECT_EQ(f.fx.endpoint(kId).sysfx, 0u);

    // Without a value: recorded as null; undo writes 0.
    f.fx.set_endpoint(kId, {});
    ASSERT_TRUE(stacked_apply_fix(f.fx, target, "x"));
    EXPECT_EQ(load_stacked_originals()[0].original, std::nullopt);
    ASSERT_TRUE(stacked_undo_change(f.fx, target));
    EXPECT_EQ(f.fx.endpoint(kId).sysfx, 0u);

    struct Case {
        std::string target;
        SimEndpointEffects::Endpoint endpoint;
        std::string error;
    };
    const std::vector<Case> cases = {
        {target, {.writable = false},
         "Only an administrator can change this device's enhancements. Open the device's sound settings and turn its "
         "audio enhancements off."},
        {target, {.known = false}, "That device is not connected any more"},
        {target, {.write_refusal = std::string("Access is denied.")}, "The system refused the change: Access is denied."},
        {"volume", {}, "Brannock does not know how to change \"volume\""},
        {"sysfx", {}, "Brannock does not know how to change \"sysfx\""},
        {"", {}, "Brannock does not know how to change \"\""},
    };
    for (const auto& c : cases) {
        f.fx.set_endpoint(kId, c.endpoint);
        auto r = stacked_apply_fix(f.fx, c.target, "label");
        ASSERT_FALSE(r) << c.target;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(load_stacked_originals().empty()) << c.error;
    }
    auto never = stacked_undo_change(f.fx, "ducking");
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), "Brannock did not change that setting");

    // A record of a target the program cannot put back is only forgotten.
    ASSERT_TRUE(save_stacked_originals({{"other", "Something", 4u, "2026-01-05T14:03:21Z"}}));
    auto other = stacked_undo_change(f.fx, "other");
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, "Something is back the way it was.");
}

TEST(StackedFixes, LinuxSaysTheSettingDoesNotExist) {
    Fixture f;
    auto fx = bnk::platform::make_linux_endpoint_effects();
    auto ducking = stacked_apply_fix(*fx, "ducking", "Communications ducking");
    ASSERT_FALSE(ducking);
    EXPECT_NE(ducking.error().find("nothing to change here"), std::string::npos);
    auto sysfx = stacked_apply_fix(*fx, "sysfx:" + kId, "x");
    ASSERT_FALSE(sysfx);
    EXPECT_NE(sysfx.error().find("nothing to change here"), std::string::npos);
    EXPECT_FALSE(fs::exists(f.file()));
    // A record brought from another system stays in the file.
    ASSERT_TRUE(save_stacked_originals({{"ducking", "Communications ducking", 1u, "2026-01-05T14:03:21Z"}}));
    auto undo = stacked_undo_change(*fx, "ducking");
    ASSERT_FALSE(undo);
    EXPECT_NE(undo.error().find("nothing to change here"), std::string::npos);
    EXPECT_EQ(load_stacked_originals().size(), 1u);
}

TEST(StackedOriginals, StrictReading) {
    struct Case {
        const char* text;
        std::size_t want;  // records; 0 also for every refusal
    };
    const std::vector<Case> cases = {
        {R"({"changes":[{"target":"ducking","label":"L","original":2,"changedAt":"t"}]})", 1},
        {R"({"changes":[{"target":"ducking","label":"L","changedAt":"t","extra":1}]})", 1},
        {R"([[{"target":"ducking","label":"L","original":null,"changedAt":"t"}]])", 1},
        {R"({"changes":[{"target":"ducking","label":"L","original":2}]})", 0},
        {R"({"changes":[{"target":"ducking","label":"L","original":4294967296,"changedAt":"t"}]})", 0},
        {R"({"changes":[{"target":"ducking","label":"L","original":-1,"changedAt":"t"}]})", 0},
        {R"({"changes":[{"target":"ducking","target":"x","label":"L","changedAt":"t"}]})", 0},
        {R"({"changes":[]} x)", 0},
        {R"({"other":[]})", 0},
        // A repeated key refuses the file wherever it is, in a member no record knows too.
        {R"({"changes":[{"target":"d","label":"L","changedAt":"t"}],"extra":{"a":1,"a":2}})", 0},
        {R"({"changes":[{"target":"ducking","label":"L","original":2.0,"changedAt":"t"}]})", 0},
        {R"({"changes":[["ducking","L",2,"t"]]})", 0},
        {R"([[{"target":"d","label":"L","changedAt":"t"}],[]])", 0},
    };
    for (const auto& c : cases) {
        auto r = parse_stacked_originals(c.text);
        EXPECT_EQ(r ? r->size() : 0u, c.want) << c.text;
    }
    EXPECT_FALSE(parse_stacked_originals(R"({"changes":[{"target":"d","label":"L","changedAt":5}]})"));
}

// The file's text is pinned: the uninstaller and older versions read it back.
TEST(StackedOriginals, WrittenTextReadsBackAsTheSameList) {
    const std::vector<Change> list = {{"ducking", "Communications ducking", 2u, "2026-01-05T14:03:21Z"},
                                      {"sysfx:{0.0.1}", "Enhancements \"Mic\"", std::nullopt, "t"}};
    const std::string text = stacked_originals_text(list);
    EXPECT_EQ(text, R"({
  "changes": [
    {
      "target": "ducking",
      "label": "Communications ducking",
      "original": 2,
      "changedAt": "2026-01-05T14:03:21Z"
    },
    {
      "target": "sysfx:{0.0.1}",
      "label": "Enhancements \"Mic\"",
      "original": null,
      "changedAt": "t"
    }
  ]
})");
    EXPECT_EQ(parse_stacked_originals(text), list);
    EXPECT_EQ(stacked_originals_text({}), "{\n  \"changes\": []\n}");
    EXPECT_EQ(parse_stacked_originals(stacked_originals_text({})), std::vector<Change>{});
}

// A change that does not read costs the list nothing else: the readable changes stay,
// the file as it was is kept beside it, and a fix then adds to what was kept.
TEST(StackedOriginals, AnUnreadableChangeIsDroppedAloneAndTheFileKeptAside) {
    Fixture f;
    fs::create_directories(f.file().parent_path());
    const std::string text =
        R"({"changes":[{"target":"sysfx:a","label":"L","original":0},)"
        R"({"target":"sysfx:b","label":"B","original":1,"changedAt":"t"}]})";
    std::ofstream(f.file()) << text;
    const auto kept = load_stacked_originals();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].target, "sysfx:b");
    ASSERT_TRUE(stacked_apply_fix(f.fx, "ducking", "Communications ducking"));
    const auto after = load_stacked_originals();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].target, "sysfx:b");
    EXPECT_EQ(after[1].target, "ducking");
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(f.file().parent_path()))
        if (e.path().filename().string().starts_with("stacked-originals.json.corrupt-")) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    std::ifstream aside(copies[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), text);
}
