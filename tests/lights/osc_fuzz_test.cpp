// The OSC reader on damaged packets: it never reads outside its input (this file is also
// built under AddressSanitizer and UBSan), refuses with one of its own texts or decodes,
// the same way every time, and what it decodes is written and read back unchanged.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <set>

#include "lights/osc.hpp"
#include "osc_bundle.hpp"

namespace {

using namespace bnk::lights;
using namespace std::string_literals;
using bnk::test::osc_bundle;

// Arguments compared by their bits: a float that decodes as NaN still equals itself.
bool same_arg(const OscArg& a, const OscArg& b) {
    if (a.index() != b.index()) return false;
    if (const auto* f = std::get_if<float>(&a)) return std::bit_cast<std::uint32_t>(*f) == std::bit_cast<std::uint32_t>(std::get<float>(b));
    return a == b;
}

bool same_messages(const std::vector<OscMessage>& a, const std::vector<OscMessage>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].address != b[i].address || a[i].args.size() != b[i].args.size()) return false;
        for (std::size_t k = 0; k < a[i].args.size(); ++k)
            if (!same_arg(a[i].args[k], b[i].args[k])) return false;
    }
    return true;
}

bool known_refusal(const std::string& e) {
    static const std::set<std::string> texts = {
        "an OSC packet is a non-empty multiple of 4 bytes", "an address starts with /",
        "the type tag string starts with ,", "truncated argument", "an OSC-string without its NUL",
        "an OSC-string that is not UTF-8", "truncated padding", "truncated bundle element",
        "negative bundle element size", "bundles nested too deep"};
    return texts.contains(e) || (e.starts_with("unsupported type tag '") && e.ends_with("'"));
}

TEST(OscPackets, FuzzedReaderRefusesOrDecodesConsistently) {
    std::mt19937 rng(7);
    const std::string seeds[] = {
        encode_osc_message({"/brannock/mute", {std::int32_t{1}, 0.5f, "on"s, OscTrue{}, OscFalse{}}}),
        osc_bundle({encode_osc_message({"/brannock/lights", {}}), encode_osc_message({"/x", {"s"s}})}),
        osc_bundle({osc_bundle({encode_osc_message({"/a", {std::int32_t{-7}}})}), encode_osc_message({"/b", {1.0f}})}),
    };
    std::size_t decoded = 0, refused = 0;
    for (int i = 0; i < 30000; ++i) {
        std::string b = seeds[static_cast<std::size_t>(i) % std::size(seeds)];
        const int flips = static_cast<int>(rng() % 4);
        for (int k = 0; k < flips; ++k) b[rng() % b.size()] = static_cast<char>(rng());
        if (rng() % 4 == 0) b.resize(rng() % (b.size() + 1));
        // The bytes live in a buffer of exactly their size: a read past the end is caught.
        const std::unique_ptr<char[]> exact(new char[b.size()]);
        std::copy(b.begin(), b.end(), exact.get());
        const std::string_view bytes(exact.get(), b.size());

        std::vector<OscMessage> out;
        const auto r = decode_osc_packet(bytes, 0, out);
        std::vector<OscMessage> again;
        const auto r2 = decode_osc_packet(bytes, 0, again);
        ASSERT_EQ(r.has_value(), r2.has_value());
        if (!r) {
            ++refused;
            ASSERT_TRUE(known_refusal(r.error())) << r.error();
            ASSERT_EQ(r.error(), r2.error());
            continue;
        }
        ++decoded;
        ASSERT_TRUE(same_messages(out, again));
        // At most one message per four bytes; each one written again reads back as itself.
        ASSERT_LE(out.size(), bytes.size() / 4);
        for (const auto& m : out) {
            ASSERT_TRUE(m.address.starts_with("/"));
            std::vector<OscMessage> back;
            ASSERT_TRUE(decode_osc_packet(encode_osc_message(m), 0, back)) << m.address;
            ASSERT_TRUE(same_messages(back, {m})) << m.address;
        }
    }
    EXPECT_EQ(decoded + refused, 30000u);
    // The damage reaches both outcomes, or the cases above test nothing.
    EXPECT_GT(decoded, 1000u);
    EXPECT_GT(refused, 1000u);
}

}  // namespace
