// Opening, switching, copying and keeping A/Bs, and the level match, over a scripted host.
#include <gmock/gmock.h>

#include "compare/mod.hpp"
#include "fake_host.hpp"

namespace bnk::compare {
namespace {

using nlohmann::json;
using test::FakeHost;

class CompareAb : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_shared<FakeHost>();
        host->values["eq"] = json::array({{{"gain", 0.0}}});
        host->values["gain"] = {{"trimDb", 0.0}};
        host->values["speakers"] = {{"trimDb", 0.0}};
        host->loudness[MeterSource::MicRaw] = -30.0f;
        host->loudness[MeterSource::MicOut] = -24.0f;
        shared = std::make_shared<CompareShared>(host);
        shared->on_state = [this](const CompareState& s) { emitted.push_back(s); };
    }
    void passes(int n) {
        for (int i = 0; i < n; ++i) compare_pass(*shared);
    }
    const BlockState& block(const CompareState& s, std::string_view id) {
        for (const auto& b : s.blocks)
            if (b.id == id) return b;
        ADD_FAILURE() << "no block " << id;
        return s.blocks.front();
    }

    std::shared_ptr<FakeHost> host;
    std::shared_ptr<CompareShared> shared;
    std::vector<CompareState> emitted;
};

TEST_F(CompareAb, FirstToggleOpensOnBWithoutWritingAndUnknownIdsAreListed) {
    auto r = compare_set_slot(*shared, "eq", SlotRequest::Toggle);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(host->writes.empty());
    const auto& b = block(*r, "eq");
    EXPECT_EQ(b.active, AbSlot::B);
    EXPECT_FALSE(b.differs);
    EXPECT_TRUE(b.settling);
    EXPECT_EQ(r->focus, "eq");
    EXPECT_EQ(r->available.size(), 20u);
    EXPECT_EQ(emitted.size(), 1u);

    auto a = compare_set_slot(*shared, "gain", SlotRequest::A);
    ASSERT_TRUE(a);
    EXPECT_FALSE(block(*a, "gain").settling);
    EXPECT_EQ(block(*a, "gain").active, AbSlot::A);

    auto bad = compare_set_slot(*shared, "EQ", SlotRequest::Toggle);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "No block \"EQ\" (one of hpf, denoise, gate, gain, eq, tone, enhance, compressor, deesser, limiter, "
              "voice, tune, harmony, monitorFx, chain, pluginsMicPre, pluginsMicPost, pluginsSpeakers, speakers, "
              "hpcal)");
    EXPECT_EQ(emitted.size(), 2u);
}

TEST_F(CompareAb, ErrorsWithoutFocusOrOpenAb) {
    EXPECT_EQ(compare_set_slot(*shared, std::nullopt, SlotRequest::Toggle).error(),
              "No A/B open yet: press A/B on a block first");
    EXPECT_EQ(compare_keep_slot(*shared, std::nullopt).error(), "No A/B open");
    EXPECT_EQ(compare_copy_slot(*shared, "eq", AbSlot::A).error(), "Parametric EQ has no A/B open");
    EXPECT_EQ(compare_keep_slot(*shared, "eq").error(), "Parametric EQ has no A/B open");
    // A rack the host cannot read fails the open and stores nothing.
    EXPECT_EQ(compare_set_slot(*shared, "pluginsMicPre", SlotRequest::Toggle).error(), "Plugins are not available");
    EXPECT_TRUE(emitted.empty());
    EXPECT_TRUE(read_compare_view(*shared).blocks.empty());
}

TEST_F(CompareAb, EditsStayWithTheirSlotAndKeepLeavesTheHeardSettingsLive) {
    ASSERT_TRUE(compare_set_slot(*shared, "gain", SlotRequest::Toggle));
    host->values["gain"] = {{"trimDb", 6.0}};  // moved while B is heard
    auto a = compare_set_slot(*shared, std::nullopt, SlotRequest::Toggle);
    ASSERT_TRUE(a);
    EXPECT_EQ(host->values["gain"]["trimDb"], 0.0);
    EXPECT_TRUE(block(*a, "gain").differs);
    auto b = compare_set_slot(*shared, "gain", SlotRequest::Toggle);
    ASSERT_TRUE(b);
    EXPECT_EQ(host->values["gain"]["trimDb"], 6.0);

    host->writes.clear();
    auto kept = compare_keep_slot(*shared, std::nullopt);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(host->writes.empty());
    EXPECT_EQ(host->values["gain"]["trimDb"], 6.0);
    EXPECT_TRUE(kept->blocks.empty());
    EXPECT_FALSE(kept->focus);
}

TEST_F(CompareAb, CopyCarriesSettingsAndGainAndWritesOnlyOntoTheHeardSlot) {
    ASSERT_TRUE(compare_set_slot(*shared, "gain", SlotRequest::Toggle));
    host->values["gain"] = {{"trimDb", 3.0}};
    // From the heard slot B onto A: the live settings land in A, nothing is written.
    host->writes.clear();
    auto r = compare_copy_slot(*shared, "gain", AbSlot::B);
    ASSERT_TRUE(r);
    EXPECT_FALSE(block(*r, "gain").differs);
    EXPECT_TRUE(host->writes.empty());
    // Back on A, copying B onto... A is heard now: A onto B writes nothing; B onto A writes.
    ASSERT_TRUE(compare_set_slot(*shared, "gain", SlotRequest::A));
    host->values["gain"] = {{"trimDb", -2.0}};
    ASSERT_TRUE(compare_set_slot(*shared, "gain", SlotRequest::B));
    EXPECT_EQ(host->values["gain"]["trimDb"], 3.0);
    host->writes.clear();
    ASSERT_TRUE(compare_copy_slot(*shared, "gain", AbSlot::A));
    EXPECT_EQ(host->writes, std::vector<std::string>{"gain"});
    EXPECT_EQ(host->values["gain"]["trimDb"], -2.0);
}

TEST_F(CompareAb, BIsBroughtToALoudnessAfterSettlingAndTheTrimLeavesOnAnyChange) {
    // The chain has been steady: the mic side has its 8 measurements of +6 dB.
    passes(12 + 8);
    auto opened = compare_set_slot(*shared, "gain", SlotRequest::Toggle);
    ASSERT_TRUE(opened);
    EXPECT_EQ(block(*opened, "gain").gainA, 6.0f);
    EXPECT_FALSE(block(*opened, "gain").gainB);

    // B is 3.44 dB louder: measured only after 12 passes of settling, known after 8.
    host->values["gain"] = {{"trimDb", 3.44}};
    host->loudness[MeterSource::MicOut] = -20.56f;
    passes(1);  // the change restarts B: this pass and 11 more settle
    passes(11 + 7);
    auto view = read_compare_view(*shared);
    EXPECT_FALSE(block(view, "gain").gainB);
    EXPECT_EQ(host->trim[0], 0.0f);
    passes(1);
    view = read_compare_view(*shared);
    EXPECT_EQ(block(view, "gain").gainB, 9.4f);
    EXPECT_FALSE(block(view, "gain").settling);
    EXPECT_FLOAT_EQ(block(view, "gain").trimDb, -3.4f);
    EXPECT_FLOAT_EQ(host->trim[0], -3.4f);
    EXPECT_EQ(host->trim[1], 0.0f);

    // A heard: no trim. Back on B: its settling removes nothing until the value changes.
    ASSERT_TRUE(compare_set_slot(*shared, "gain", SlotRequest::A));
    EXPECT_EQ(host->trim[0], 0.0f);
    ASSERT_TRUE(compare_set_slot(*shared, "gain", SlotRequest::B));
    EXPECT_FLOAT_EQ(host->trim[0], -3.4f);
    // A knob moved on B: B is measured again and the trim leaves meanwhile.
    host->values["gain"] = {{"trimDb", 4.0}};
    passes(1);
    EXPECT_EQ(host->trim[0], 0.0f);
    EXPECT_FALSE(block(read_compare_view(*shared), "gain").gainB);
}

TEST_F(CompareAb, TrimIsClampedAndQuietInputMeasuresNothing) {
    passes(20);
    ASSERT_TRUE(compare_set_slot(*shared, "gain", SlotRequest::Toggle));
    host->values["gain"] = {{"trimDb", 20.0}};
    host->loudness[MeterSource::MicOut] = 0.0f;  // +30 dB over the input, 24 over A
    passes(1 + 12 + 8);
    EXPECT_FLOAT_EQ(host->trim[0], -12.0f);
    for (const auto& [side, db] : host->trims) EXPECT_LE(std::fabs(db), 12.0f);

    // Silence at the mic: nothing is measured, no gain shows, no trim.
    host->values["gain"] = {{"trimDb", 1.0}};
    host->loudness[MeterSource::MicRaw] = -55.0f;
    passes(40);
    EXPECT_FALSE(block(read_compare_view(*shared), "gain").gainB);
    EXPECT_EQ(host->trim[0], 0.0f);
}

TEST_F(CompareAb, SpeakersBlocksTrimTheSpeakersSideAndSubtractTheTrimFromTheirMeasurement) {
    host->loudness[MeterSource::SpeakersIn] = -30.0f;
    host->loudness[MeterSource::Speakers] = -30.0f;
    passes(20);
    ASSERT_TRUE(compare_set_slot(*shared, "speakers", SlotRequest::Toggle));
    host->values["speakers"] = {{"trimDb", 4.0}};
    host->loudness[MeterSource::Speakers] = -26.0f;
    passes(1 + 12 + 8);
    EXPECT_FLOAT_EQ(host->trim[1], -4.0f);
    EXPECT_EQ(host->trim[0], 0.0f);
    // The trim now heard at the output does not count as the block's own gain.
    passes(10);
    EXPECT_FLOAT_EQ(host->trim[1], -4.0f);
    EXPECT_EQ(block(read_compare_view(*shared), "speakers").gainB, 4.0f);
}

TEST_F(CompareAb, AFailedWriteLeavesTheAbAsItWas) {
    ASSERT_TRUE(compare_set_slot(*shared, "gain", SlotRequest::Toggle));
    host->values["gain"] = {{"trimDb", 2.0}};
    host->refuse_write = "gain.trimDb cannot be part of an A/B or a snapshot";
    emitted.clear();
    auto r = compare_set_slot(*shared, "gain", SlotRequest::A);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "gain.trimDb cannot be part of an A/B or a snapshot");
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(block(read_compare_view(*shared), "gain").active, AbSlot::B);
}

}  // namespace
}  // namespace bnk::compare
