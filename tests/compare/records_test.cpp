// The A/B state records: both writers and the readers with their texts.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "compare/records.hpp"
#include "json/writer.hpp"

namespace bnk::compare {
namespace {

using nlohmann::json;

// One state that exercises the optional parts: a focus, gainA set and gainB left empty. What is
// not assigned here shows the records' defaults in the expected text: open true, differs false,
// trimDb 0.0.
CompareState sample() {
    CompareState s;
    s.focus = "eq";
    BlockState b;
    b.id = "eq";
    b.label = "Parametric EQ";
    b.side = "mic";
    b.active = AbSlot::B;
    // -3.4 has no exact binary form, so the two writers print it differently: the text form gives
    // the shortest digits, -3.4, and the value form the float widened to double,
    // -3.4000000953674316.
    b.gainA = -3.4f;
    b.settling = true;
    s.blocks.push_back(b);
    s.available = {{"hpf", "High-pass filter"}, {"eq", "Parametric EQ"}};
    s.snapshots = {{"Warm", "2026-12-17T10:00:00+00:00"}};
    return s;
}

TEST(CompareRecords, TextFormKeepsFieldOrderAndShortestFloats) {
    EXPECT_EQ(sample().write_json(),
              R"({"focus":"eq","blocks":[{"id":"eq","label":"Parametric EQ","side":"mic","open":true,"active":"b",)"
              R"("differs":false,"gainA":-3.4,"gainB":null,"trimDb":0.0,"settling":true}],)"
              R"("available":[["hpf","High-pass filter"],["eq","Parametric EQ"]],)"
              R"("snapshots":[{"name":"Warm","savedAt":"2026-12-17T10:00:00+00:00"}]})");
    // An unset focus is written as null and the empty lists as [], so every key is present even in
    // an empty state.
    CompareState empty;
    empty.available = {{"hpf", "High-pass filter"}};
    EXPECT_EQ(empty.write_json(), R"({"focus":null,"blocks":[],"available":[["hpf","High-pass filter"]],"snapshots":[]})");
}

TEST(CompareRecords, ValueFormSortsKeysWidensFloatsAndBothReadBack) {
    const json v = sample().to_value();
    const std::string printed = bnk::json::dump(v, bnk::json::Layout::Compact);
    EXPECT_THAT(printed, ::testing::HasSubstr(R"("gainA":-3.4000000953674316)"));
    // The value form sorts its keys, so available comes first here while the text form starts with
    // focus.
    EXPECT_THAT(printed, ::testing::StartsWith(R"({"available":)"));
    EXPECT_THAT(printed, ::testing::HasSubstr(R"({"active":"b","differs":false,"gainA")"));
    auto from_value = CompareState::read_json_value(v);
    ASSERT_TRUE(from_value) << from_value.error();
    auto from_text = CompareState::read_json(sample().write_json());
    ASSERT_TRUE(from_text) << from_text.error();
    // Exact equality holds for both routes: the widened double narrows back to the same float, and
    // the shortest digits parse to it.
    EXPECT_EQ(*from_value, sample());
    EXPECT_EQ(*from_text, sample());
}

TEST(CompareRecords, ReadersAcceptTheLooseFormsAndRefuseWithTheirTexts) {
    // A block written by position, without names. It has nine of the ten elements, since the last
    // one, settling, is left off.
    const char* block9 = R"(["eq","EQ","mic",true,"a",false,null,null,0.0])";
    // Records read as objects or as positional arrays. A missing focus reads as none and an
    // unknown key such as version is passed over, but a missing list, a repeated key or a wrong
    // element count is refused.
    const struct {
        std::string text;
        std::string error;  // empty: reads
    } cases[] = {
        {R"({"focus":null,"blocks":[],"available":[],"snapshots":[]})", ""},
        {R"({"blocks":[],"available":[],"snapshots":[],"version":3})", ""},
        {R"([null,[],[],[]])", ""},
        {R"({"focus":null,"blocks":[],"available":[]})", "missing field `snapshots`"},
        {R"({"focus":null,"focus":"eq","blocks":[],"available":[],"snapshots":[]})", "duplicate field `focus`"},
        {R"([null,[],[]])", "invalid length 3, expected struct CompareState with 4 elements"},
        {std::string(R"({"blocks":[)") + block9 + R"(],"available":[],"snapshots":[]})",
         "invalid length 9, expected struct BlockState with 10 elements"},
        {R"({"blocks":[{"id":"eq","label":"EQ","side":"mic","open":true,"active":"a","differs":false,"trimDb":0}],"available":[],"snapshots":[]})",
         "missing field `settling`"},
        {R"({"blocks":[{"id":"eq","label":"EQ","side":"mic","open":true,"active":"A","differs":false,"trimDb":0,"settling":false}],"available":[],"snapshots":[]})",
         "unknown variant `A`, expected `a` or `b`"},
        {R"({"blocks":[{"id":"eq","label":"EQ","side":"mic","open":true,"active":{"b":null},"differs":false,"trimDb":1,"settling":false}],"available":[],"snapshots":[]})",
         ""},
        {R"({"blocks":[],"available":[["a"]],"snapshots":[]})", "invalid length 1, expected a pair of two strings"},
        {R"({"blocks":[],"available":[],"snapshots":[["Warm"]]})",
         "invalid length 1, expected struct SnapshotInfo with 2 elements"},
        {R"({"blocks":[],"available":[],"snapshots":[{"name":"Warm","name":"x","savedAt":""}]})",
         "duplicate field `name`"},
        {R"({"blocks":[],"available":"x","snapshots":[]})", "invalid type: string \"x\", expected a sequence"},
    };
    // Errors are matched by their start, so text after the expected words does not matter. Only
    // accepted texts go on to the value reader, because json::parse would merge a repeated key
    // before that reader could see it.
    for (const auto& c : cases) {
        auto r = CompareState::read_json(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error();
            // The value form reads what parses without duplicates the same way.
            EXPECT_TRUE(CompareState::read_json_value(json::parse(c.text))) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_THAT(r.error(), ::testing::StartsWith(c.error)) << c.text;
        }
    }
    // A slot also reads from an object whose single key names it, with null beside it. Capital A
    // is refused here, although the compare_toggle command takes it as a slot.
    auto slot = read_ab_slot(json{{"b", nullptr}});
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, AbSlot::B);
    EXPECT_FALSE(read_ab_slot(json("A")));
    // A list of blocks can be read alone. The integer -2 becomes the float -2.0, and the absent
    // gainB reads as empty, whereas a block without settling is an error.
    auto gains = read_block_states(json::parse(
        R"([{"id":"eq","label":"EQ","side":"mic","open":true,"active":"b","differs":true,"gainA":-2,"trimDb":0.5,"settling":false}])"));
    ASSERT_TRUE(gains) << gains.error();
    EXPECT_EQ((*gains)[0].gainA, -2.0f);
    EXPECT_FALSE((*gains)[0].gainB);
}

}  // namespace
}  // namespace bnk::compare
