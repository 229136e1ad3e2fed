/*
 * Throws seeded pseudo-random bytes at the reply parsers and checks that whatever they refuse
 * comes with an error text. The first test sends both plain junk and eight-byte replies skewed
 * towards small key numbers through the value decoders, while the other parsers get the junk
 * alone. The second builds device information from well-formed entries under a declared length
 * that may be off by one. The seeds are fixed, so a failing round can be run again.
 */
#include <gtest/gtest.h>

#include <random>

#include "beacn/audio/common.hpp"
#include "beacn/audio/data.hpp"
#include "beacn/audio/messages/mod.hpp"
#include "beacn/common.hpp"
#include "beacn/transfer.hpp"

using namespace beacn;

namespace {
std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t max_len) {
    // Both ends are included, so an empty buffer turns up as well.
    std::uniform_int_distribution<std::size_t> len(0, max_len);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> v(len(rng));
    for (auto& b : v) b = static_cast<std::uint8_t>(byte(rng));
    return v;
}
// Bias towards small numbers and known keys so the decoders go deep.
std::vector<std::uint8_t> plausible_value_reply(std::mt19937& rng) {
    std::uniform_int_distribution<int> small(0, 15), byte(0, 255), pick(0, 3);
    std::vector<std::uint8_t> v(8);
    v[0] = static_cast<std::uint8_t>(small(rng));
    // One time in four any byte; otherwise both nibbles are drawn apart, the high one kept to 0 to
    // 9. Draws of 2 and 13 give 0x32, which in an equaliser key is band index 3 and parameter code
    // 2.
    v[1] = static_cast<std::uint8_t>(pick(rng) == 0 ? byte(rng) : small(rng) | (small(rng) % 10) << 4);
    v[2] = static_cast<std::uint8_t>(pick(rng) == 0 ? byte(rng) : small(rng) % 3);
    v[3] = 0xA4;
    // Three value bytes in four are 0, 1 or 2, which gives booleans and small enum values a fair
    // chance.
    for (int i = 4; i < 8; ++i) v[i] = static_cast<std::uint8_t>(pick(rng) == 0 ? byte(rng) : small(rng) % 3);
    return v;
}
}  // namespace

TEST(ReplyFuzz, EveryDecoderAnswersWithAValueOrATextNeverACrash) {
    std::mt19937 rng(20261217);
    const FirmwareVersion versions[] = {{0, 0, 0, 0}, {1, 2, 0, 188}, {1, 3, 0, 0}, {1, 3, 0, 1}, {2, 0, 0, 0}};
    std::size_t decoded = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto junk = random_bytes(rng, i % 4 == 0 ? 1100 : 80);
        const auto& fw = versions[static_cast<std::size_t>(i) % std::size(versions)];
        const bool studio = i % 2 == 0;

        for (const auto& bytes : {junk, plausible_value_reply(rng)}) {
            auto m = decode_reply(bytes, studio, fw);
            if (m) {
                ++decoded;
                // A reply carries a value, so what it decodes to has to be a Set message.
                EXPECT_TRUE(is_set(*m));
                EXPECT_FALSE(to_string(*m).empty());
                EXPECT_FALSE(to_string_expanded(*m).empty());
            } else {
                EXPECT_FALSE(m.error().text.empty());
            }
            auto v = check_value_reply(bytes, 0x000102);
            if (!v) {
                EXPECT_FALSE(v.error().text.empty());
            }
        }
        if (auto info = parse_device_info(junk); !info) {
            EXPECT_FALSE(info.error().text.empty());
        }
        for (auto req : {LevelData::Kind::GetLevels1, LevelData::Kind::GetLevels2, LevelData::Kind::GetLevels3}) {
            auto l = parse_levels(req, studio ? DeviceType::BeacnStudio : DeviceType::BeacnMic, junk);
            if (!l) {
                EXPECT_FALSE(l.error().text.empty());
            }
        }
        if (auto o = parse_open_reply(junk); !o) {
            EXPECT_EQ(o.error().text, "failed to fill whole buffer");
        }
        (void)clean_serial(junk);
        (void)parse_firmware_version(std::string(junk.begin(), junk.end()));
    }
    EXPECT_GT(decoded, 100u);  // the biased replies do reach the group decoders
}

TEST(ReplyFuzz, DeviceInformationWithRandomEntries) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255), count(0, 6);
    for (int i = 0; i < 5000; ++i) {
        std::vector<std::uint8_t> body;
        for (int e = count(rng); e > 0; --e) {
            // An entry is a text length of 0 to 11, one random byte and then that many text bytes,
            // about half of them arbitrary.
            const auto t = static_cast<std::uint8_t>(byte(rng) % 12);
            body.push_back(t);
            body.push_back(static_cast<std::uint8_t>(byte(rng)));
            for (int k = 0; k < t; ++k) body.push_back(static_cast<std::uint8_t>(byte(rng) % 2 ? 'a' + k : byte(rng)));
        }
        // The length is one short, exact or one too long: a 10-byte body is declared as 9, 10 or
        // 11. An empty body with a draw of 0 wraps round to a huge number, which the next line
        // turns into 0.
        std::size_t len = body.size() + static_cast<std::size_t>(byte(rng) % 3) - 1;
        if (len > body.size() + 4) len = 0;
        std::vector<std::uint8_t> reply{std::uint8_t(len), std::uint8_t(len >> 8), std::uint8_t(len >> 16), 0};
        reply.insert(reply.end(), body.begin(), body.end());
        auto r = parse_device_info(reply);
        // A success can still hold no list, so both levels are tested before the entries are read.
        if (r && *r) {
            for (const auto& e : **r) {
                EXPECT_LT(e.kind, 5);
                EXPECT_FALSE(e.text.empty());
            }
        }
    }
}
