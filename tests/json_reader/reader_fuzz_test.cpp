// Randomised corpus run over the text reader: mutated documents must never crash or
// hang, and a document the text form accepts must read the same as a value tree.
#include "sample.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<std::string>& seeds() {
    static const std::vector<std::string> s = {
        R"({"flag": true, "name": "a", "count": 9, "inner": [true, 2], "list": [{"on": false}], "values": [1.5, -2e3], "offset": -4})",
        R"([true, null, 1, [false], [[true, 0.5], {"on": true, "level": 1e-9}], [], 7])",
        R"({"flag": false, "skip": {"a": [1, "x\n\u00e9\ud83d\ude00", null, true, {"b": []}]}, "list": []})",
        R"(  {"values": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], "flag": true}  )",
    };
    return s;
}

std::string mutate(std::string doc, std::mt19937& rng) {
    static const std::string alphabet = "{}[]\",:.-+eE0123456789 \n\\utrfalsn\x01\xC3\xA9\xFF";
    std::uniform_int_distribution<int> kind(0, 5);
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < rounds && !doc.empty(); ++i) {
        const std::size_t at = rng() % doc.size();
        switch (kind(rng)) {
            case 0: doc[at] = alphabet[rng() % alphabet.size()]; break;
            case 1: doc.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
            case 2: doc.erase(at, 1 + rng() % 3); break;
            case 3: doc.resize(at); break;
            case 4: doc.insert(at, doc.substr(rng() % doc.size(), rng() % 16)); break;
            default: doc.insert(at, std::string(rng() % 300, rng() % 2 ? '[' : '{')); break;
        }
    }
    return doc;
}

TEST(JsonReaderFuzz, MutatedDocumentsNeverCrashAndAgreeWithTheValueForm) {
    std::mt19937 rng(20240611);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t runs = 0, accepted = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        for (int batch = 0; batch < 200; ++batch, ++runs) {
            const std::string doc = mutate(seeds()[rng() % seeds().size()], rng);
            auto text = sample::read_text(doc);
            if (!text) {
                EXPECT_FALSE(text.error().empty());
                continue;
            }
            ++accepted;
            nlohmann::json tree;
            try {
                tree = nlohmann::json::parse(doc);
            } catch (const nlohmann::json::exception&) {
                ADD_FAILURE() << "accepted text that is not JSON: " << doc;
                continue;
            }
            auto value = sample::read_value(tree);
            ASSERT_TRUE(value) << doc << "\n" << value.error();
            EXPECT_EQ(*text, *value) << doc;
        }
    }
    EXPECT_GT(runs, 1000u);
    EXPECT_GT(accepted, 0u);
}

TEST(JsonReaderFuzz, HugeInputsStayBoundedByTheirLength) {
    // A long list is read element by element; a very deep skipped value does not recurse.
    std::string many = R"({"flag": true, "values": [)";
    for (int i = 0; i < 200000; ++i) many += i ? ",1" : "1";
    many += "]}";
    auto r = sample::read_text(many);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->values.size(), 200000u);

    std::string deep = R"({"flag": true, "skip": )" + std::string(100000, '[');
    EXPECT_EQ(sample::read_text(deep).error(), "EOF while parsing a value at line 1 column 100023");
    // Open lists in record positions: the element record takes the array form and its
    // boolean field refuses the next array.
    EXPECT_EQ(sample::read_text(R"({"flag": true, "list": )" + std::string(100000, '[')).error(),
              "invalid type: sequence, expected a boolean at line 1 column 25");
}

}  // namespace
