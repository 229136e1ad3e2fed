// device-bindings.json: the written form, both read forms, bad members dropped alone,
// and repeats that write nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "settings_files/files.hpp"
#include "watchdog/bindings.hpp"

using namespace bnk::watchdog;
using bnk::audiosetup::DeviceBinding;
using bnk::audiosetup::EndpointIdentity;

TEST(Bindings, WriteAndReadBack) {
    BindingMap m;
    // An identity is built here as id, name, adapter, container, while the file writes the name
    // before the id. So "L" comes out as the id and "Phones" as the name. The second part of the
    // binding is the preferred device, absent here.
    m["listen"] = DeviceBinding{{"L", "Phones", "USB", std::nullopt}, std::nullopt};
    m["input"] = DeviceBinding{{"M", "Mic", "Card", "ABC"}, EndpointIdentity{"P", "Pref", "", std::nullopt}};
    const std::string text = bindings_text(m);
    // "listen" went into the map first, so the written order does not follow insertion.
    EXPECT_LT(text.find("\"input\""), text.find("\"listen\""));
    EXPECT_NE(text.find("\"container\": null"), std::string::npos);
    EXPECT_EQ(read_bindings_text(text).size(), 2u);
    EXPECT_EQ(read_bindings_text(text).at("input").preferred->name, "Pref");
}

TEST(Bindings, LenientRead) {
    struct Case {
        const char* text;
        std::vector<std::string> kept;
    };
    // The second row is the array form, whose places are name, id, adapter, container, and after
    // the identity the preferred device. In the third row "speakers" is not a known role and is
    // dropped, while "output" beside it survives. The last two rows, a bare array and text that is
    // not JSON, give an empty map instead of throwing.
    const std::vector<Case> cases = {
        {R"({"input":{"identity":{"id":"X"}}})", {"input"}},
        {R"({"input":[["n","i","a",null],null]})", {"input"}},
        {R"({"speakers":{"identity":{}},"output":{"identity":{"name":"O"},"preferred":null}})", {"output"}},
        {R"({"input":{"preferred":null},"monitor":{"identity":{"name":5}}})", {}},
        {R"([1,2])", {}},
        {"not json", {}},
    };
    for (const auto& c : cases) {
        bnk::settings::BadEntries dropped;
        auto m = read_bindings_text(c.text, &dropped);
        std::vector<std::string> keys;
        for (const auto& [k, v] : m) keys.push_back(k);
        // Comparing the whole key list catches a member wrongly kept as well as one wrongly
        // dropped.
        EXPECT_EQ(keys, c.kept) << c.text;
    }
    auto m = read_bindings_text(R"({"input":{"identity":{"id":"X"}}})");
    // The object form may leave members out: a missing name reads as an empty string and a missing
    // container as none.
    EXPECT_EQ(m.at("input").identity.id, "X");
    EXPECT_EQ(m.at("input").identity.name, "");
    EXPECT_FALSE(m.at("input").identity.container);
}

// The file's text is pinned (roles in their order, every identity member, null for none),
// and so is what each dropped member is logged with.
TEST(Bindings, WrittenTextAndDroppedMessages) {
    BindingMap m;
    m["listen"] = DeviceBinding{{"L", "Phones", "USB", std::nullopt}, std::nullopt};
    m["input"] = DeviceBinding{{"M", "Mic \"1\"", "Card", "ABC"}, EndpointIdentity{"P", "Pref", "", std::nullopt}};
    // The comparison is exact: quotes inside a name are escaped, each level indents by two spaces,
    // and no newline follows the last brace.
    EXPECT_EQ(bindings_text(m), R"({
  "input": {
    "identity": {
      "name": "Mic \"1\"",
      "id": "M",
      "adapter": "Card",
      "container": "ABC"
    },
    "preferred": {
      "name": "Pref",
      "id": "P",
      "adapter": "",
      "container": null
    }
  },
  "listen": {
    "identity": {
      "name": "Phones",
      "id": "L",
      "adapter": "USB",
      "container": null
    },
    "preferred": null
  }
})");
    EXPECT_EQ(bindings_text({}), "{}");
    const auto back = read_bindings_text(bindings_text(m));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back.at("input").identity.name, "Mic \"1\"");
    EXPECT_EQ(back.at("input").identity.container, "ABC");
    EXPECT_EQ(back.at("input").preferred->id, "P");
    EXPECT_FALSE(back.at("listen").preferred);

    struct Case {
        const char* text;
        const char* dropped;
    };
    // The array form is stricter than the object form. {"id":"X"} is accepted as an identity, but
    // ["n","i","a"] is refused because all 4 places must be given, even a null container.
    const Case cases[] = {
        {R"({"input":{"preferred":null}})", "input: missing field `identity`"},
        {R"({"input":{"identity":{"name":5}}})", "input: invalid type: integer `5`, expected a string"},
        {R"({"input":{"identity":{"container":false}}})", "input: invalid type: boolean `false`, expected a string"},
        {R"({"input":[["n","i","a"],null]})", "input: invalid length 3, expected struct EndpointIdentity with 4 elements"},
        {R"({"input":[["n","i","a",null]]})", "input: invalid length 1, expected struct DeviceBinding with 2 elements"},
        {R"({"input":"Mic"})", "input: invalid type: string \"Mic\", expected struct DeviceBinding"},
        {R"({"speakers":{"identity":{}}})",
         "speakers: unknown role `speakers`, expected one of input, output, monitor, speakersSource, speakersOutput, "
         "listen"},
    };
    for (const auto& c : cases) {
        bnk::settings::BadEntries dropped;
        // Each text holds a single member, so dropping it must leave the map empty with exactly
        // one message, "role: reason".
        EXPECT_TRUE(read_bindings_text(c.text, &dropped).empty()) << c.text;
        EXPECT_EQ(dropped.named(), std::vector<std::string>{c.dropped}) << c.text;
        EXPECT_EQ(dropped.count(), 1u);
    }
}

TEST(Bindings, StoreWritesOnlyChanges) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // files.
    const auto dir = std::filesystem::temp_directory_path() / ("bnk-bindings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "device-bindings.json";
    {
        // The inner scope destroys this store before the next one opens the same path, so what the
        // second store holds can only have come from the file.
        BindingStore s(path);
        const DeviceBinding b{{"M", "Mic", "", std::nullopt}, std::nullopt};
        EXPECT_TRUE(s.save("input", b));
        EXPECT_FALSE(s.save("input", b));
        auto with_pref = b;
        with_pref.preferred = EndpointIdentity{"P", "Pref", "", std::nullopt};
        // Adding a preferred device is a change even though the identity stays the same.
        EXPECT_TRUE(s.save("input", with_pref));
    }
    BindingStore again(path);
    ASSERT_EQ(again.snapshot().size(), 1u);
    EXPECT_EQ(again.snapshot().at("input").preferred->id, "P");
    // Without a path the store still takes bindings and reports changes, but keeps them in memory.
    BindingStore memory_only(std::nullopt);
    EXPECT_TRUE(memory_only.save("input", DeviceBinding{}));
    EXPECT_EQ(memory_only.snapshot().size(), 1u);
    std::filesystem::remove_all(dir);
}
