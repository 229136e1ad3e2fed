// OSC packets: the writer's bytes, the reader's refusals and bundles, and the input's
// routes (the fuzzed reader is in osc_fuzz_test.cpp).
#include <gtest/gtest.h>

#include <bit>

#include "lights/osc.hpp"
#include "osc_bundle.hpp"
#include "lights/osc_in.hpp"

namespace {

using namespace bnk::lights;
using namespace std::string_literals;
using bnk::test::osc_bundle;

TEST(OscPackets, WriterBytes) {
    const std::string mute = encode_osc_message({"/brannock/mute", {std::int32_t{1}}});
    // The address takes 14 bytes and two NULs to reach 16, the tag string 2 and two NULs, the
    // integer 4: 24 in all. The s suffix keeps the NULs that a plain literal would end at.
    EXPECT_EQ(mute, "/brannock/mute\0\0,i\0\0\0\0\0\1"s);
    EXPECT_EQ(mute.size(), 24u);
    // "/a" and ",i" are padded to four bytes each, so the argument starts at byte 8.
    EXPECT_EQ(encode_osc_message({"/a", {std::int32_t{-1}}}).substr(8), "\xFF\xFF\xFF\xFF"s);
    // A string whose length is already a multiple of four gets four more NULs, since it needs at
    // least one to end it.
    EXPECT_EQ(encode_osc_message({"/abc", {"four"s}}), "/abc\0\0\0\0,s\0\0four\0\0\0\0"s);
    const float f = 0.1234567f;
    std::vector<OscMessage> back;
    ASSERT_TRUE(decode_osc_packet(encode_osc_message({"/f", {f, "four"s, OscTrue{}, OscFalse{}}}), 0, back));
    ASSERT_EQ(back.size(), 1u);
    // Compared by bits, so the float has to survive the trip without any rounding.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(std::get<float>(back[0].args[0])), std::bit_cast<std::uint32_t>(f));
    EXPECT_EQ(std::get<std::string>(back[0].args[1]), "four");
    EXPECT_EQ(back[0].args.size(), 4u);
}

TEST(OscPackets, ReaderRefusals) {
    // Five bundles around one message, one level more than the four that BundlesKeepByteOrder
    // accepts.
    const std::string deep = osc_bundle({osc_bundle({osc_bundle({osc_bundle({osc_bundle({encode_osc_message({"/x", {}})})})})})});
    // Each packet breaks one rule and keeps those checked before it, so that its own text comes
    // back. The truncated element claims 0x64, which is 100 bytes, with 40 behind it; the negative
    // one has only the top bit of its size set.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(13, 'a'), "an OSC packet is a non-empty multiple of 4 bytes"},
        {"", "an OSC packet is a non-empty multiple of 4 bytes"},
        {"x\0\0\0"s, "an address starts with /"},
        {"/a\0\0i\0\0\0"s, "the type tag string starts with ,"},
        {"/a\0\0,b\0\0"s, "unsupported type tag 'b'"},
        {"/a\0\0,i\0\0"s, "truncated argument"},
        {"/abc"s, "an OSC-string without its NUL"},
        {"/a\xff\0"s, "an OSC-string that is not UTF-8"},
        {osc_bundle({}).substr(0, 16) + "\0\0\0\x64"s + std::string(40, '\0'), "truncated bundle element"},
        {osc_bundle({}).substr(0, 16) + "\x80\0\0\0"s, "negative bundle element size"},
        {deep, "bundles nested too deep"},
    };
    for (const auto& [bytes, want] : cases) {
        std::vector<OscMessage> out;
        auto r = decode_osc_packet(bytes, 0, out);
        ASSERT_FALSE(r) << want;
        EXPECT_EQ(r.error(), want);
    }
    // An address alone, without a type tag string, is no error: it decodes as a message without
    // arguments.
    std::vector<OscMessage> out;
    ASSERT_TRUE(decode_osc_packet("/a\0\0"s, 0, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].args.empty());
}

TEST(OscPackets, BundlesKeepByteOrder) {
    const std::string four = osc_bundle({osc_bundle({osc_bundle({osc_bundle({encode_osc_message({"/x", {}})})})})});
    std::vector<OscMessage> out;
    EXPECT_TRUE(decode_osc_packet(four, 0, out));
    const std::string mixed = osc_bundle({encode_osc_message({"/1", {}}), encode_osc_message({"/2", {}}),
                                      osc_bundle({encode_osc_message({"/3", {}})})});
    // decode_osc_packet appends to its output, so the /x of the first packet has to go before the
    // count.
    out.clear();
    ASSERT_TRUE(decode_osc_packet(mixed, 0, out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].address + out[1].address + out[2].address, "/1/2/3");
}

TEST(OscInput, RoutesAndTruth) {
    // An empty action stands for a message that has no route; its args are then not compared.
    struct Case {
        OscMessage msg;
        std::string action;
        std::string args;
    };
    // Numbers count as true from 0.5 up (0.2 is false, 0.5 and 5 are true) and words in either
    // case. Without an argument mute toggles, while a sound counts as pressed. A sound id may
    // carry a plus sign but must fit 32 bits: 4294967296 is one too many. A preset needs a string.
    const Case cases[] = {
        {{"/brannock/mute", {}}, "mute.toggle", "{}"},
        {{"/brannock/mute", {std::int32_t{0}}}, "mute.set", R"({"muted":false})"},
        {{"/brannock/mute", {0.2f}}, "mute.set", R"({"muted":false})"},
        {{"/brannock/mute", {"off"s}}, "mute.set", R"({"muted":false})"},
        {{"/brannock/mute", {OscFalse{}}}, "mute.set", R"({"muted":false})"},
        {{"/brannock/mute", {std::int32_t{5}}}, "mute.set", R"({"muted":true})"},
        {{"/brannock/mute", {0.5f}}, "mute.set", R"({"muted":true})"},
        {{"/brannock/mute", {"YES"s}}, "mute.set", R"({"muted":true})"},
        {{"/brannock/lights", {}}, "lights.toggle", R"({"on":null})"},
        {{"/brannock/lights/preset", {"beatFlash"s}}, "lights.set", R"({"path":"lights.preset","value":"beatFlash"})"},
        {{"/brannock/lights/preset", {std::int32_t{2}}}, "", ""},
        {{"/brannock/action/pushToTalk", {std::int32_t{0}}}, "action.run", R"({"action":"pushToTalk","pressed":false})"},
        {{"/brannock/action/push-to-talk", {}}, "", ""},
        {{"/brannock/sound/+12", {}}, "action.run", R"({"action":"sound","pressed":true,"soundId":12})"},
        {{"/brannock/sound/-1", {}}, "", ""},
        {{"/brannock/sound/4294967296", {}}, "", ""},
        {{"/other/mute", {}}, "", ""},
    };
    for (const auto& c : cases) {
        auto r = osc_route(c.msg);
        EXPECT_EQ(r ? r->action : "", c.action) << c.msg.address;
        if (r) {
            EXPECT_EQ(r->args.dump(), c.args) << c.msg.address;
        }
    }
}

}  // namespace
