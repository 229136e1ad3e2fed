/*
 * Exercises the text layer of the OBS client: incoming frames become a kind with typed fields or
 * an error text, and outgoing Identify and request texts, the authentication string and close
 * texts are built from plain arguments. No state passes from one test to another, so their order
 * does not matter. A parse result is asserted before its fields are read, because a refused frame
 * holds only an error. Built texts are compared byte for byte, so key order and spacing count as
 * much as content.
 */
#include <gtest/gtest.h>

#include <random>

#include "automation/obs/protocol.hpp"

namespace bnk::automation::obs {
namespace {

using nlohmann::json;

TEST(ObsProtocol, FramesParseByOpcode) {
    auto hello = obs_parse_frame(R"({"op":0,"d":{"obsWebSocketVersion":"5.4.2","rpcVersion":1}})");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->kind, ObsKind::Hello);
    EXPECT_EQ(hello->obsWebSocketVersion, "5.4.2");
    EXPECT_FALSE(hello->authentication);

    auto auth = obs_parse_frame(R"({"op":0,"d":{"authentication":{"challenge":"c","salt":"s"}}})");
    ASSERT_TRUE(auth && auth->authentication);
    EXPECT_EQ(auth->authentication->challenge, "c");
    EXPECT_EQ(auth->authentication->salt, "s");
    EXPECT_FALSE(auth->obsWebSocketVersion);

    // A challenge without its salt counts as no authentication at all.
    auto half = obs_parse_frame(R"({"op":0,"d":{"authentication":{"challenge":"c"}}})");
    ASSERT_TRUE(half);
    EXPECT_FALSE(half->authentication);

    // With no "d" at all the frame is still accepted: the event type falls back to an empty text
    // and the data to null, so a caller has no missing field to handle.
    auto event = obs_parse_frame(R"({"op":5})");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, ObsKind::Event);
    EXPECT_EQ(event->eventType, "");
    EXPECT_TRUE(event->eventData.is_null());

    auto resp = obs_parse_frame(R"({"op":7,"d":{"requestId":"bnk-1","requestStatus":{"result":true}}})");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->kind, ObsKind::RequestResponse);
    EXPECT_EQ(resp->requestId, "bnk-1");
    EXPECT_TRUE(resp->result);
    EXPECT_FALSE(resp->comment);
    EXPECT_TRUE(resp->responseData.is_null());

    // Fields of the wrong type do not refuse the frame. The number 5 as requestId reads as an
    // empty text, and the text "yes" does not count as true, so the request is taken as failed
    // while its comment survives.
    auto refused = obs_parse_frame(R"({"op":7,"d":{"requestId":5,"requestStatus":{"result":"yes","comment":"no such scene"}}})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->requestId, "");
    EXPECT_FALSE(refused->result);
    EXPECT_EQ(refused->comment, "no such scene");

    // An opcode the client has no use for is no error: it comes back as Other, even when "d" is
    // absent.
    for (const char* other : {R"({"op":9,"d":{}})", R"({"op":1,"d":{}})", R"({"op":6})"}) {
        auto m = obs_parse_frame(other);
        ASSERT_TRUE(m) << other;
        EXPECT_EQ(m->kind, ObsKind::Other) << other;
    }
    // "d" stands before "op" here, so the opcode cannot be assumed to come first.
    auto identified = obs_parse_frame(R"({"d":{"negotiatedRpcVersion":1},"op":2})");
    ASSERT_TRUE(identified);
    EXPECT_EQ(identified->kind, ObsKind::Identified);
}

TEST(ObsProtocol, FramesWithoutAUsableOpcodeAreRefused) {
    // The opcode must be a non-negative JSON integer: 0.0 and 1e0 are refused although their
    // values are whole, because the JSON library stores them as floats. Arrays, numbers and null
    // are valid JSON, so they get this error and not the syntax one.
    for (const char* bad : {R"({"op":"0"})", R"({"op":-1})", R"({"op":0.0})", R"({"op":1e0})", "[0]", "{}", "3", "null"}) {
        auto m = obs_parse_frame(bad);
        ASSERT_FALSE(m) << bad;
        EXPECT_EQ(m.error(), "OBS sent a frame without an opcode") << bad;
    }
    // The last text starts with a usable frame, but anything after the closing brace makes the
    // whole text invalid.
    for (const char* bad : {"", "{", "not json", R"({"op":0} x)"}) {
        auto m = obs_parse_frame(bad);
        ASSERT_FALSE(m) << bad;
        EXPECT_TRUE(m.error().starts_with("OBS sent something that is not JSON: ")) << m.error();
    }
    // The brackets balance, so only the depth of 10000 can be the reason to refuse. It has to end
    // in an ordinary error, not in an exhausted stack.
    auto deep = obs_parse_frame(std::string(10000, '[') + std::string(10000, ']'));
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().starts_with("OBS sent something that is not JSON: "));
}

TEST(ObsProtocol, IdentifyAndRequestTexts) {
    const std::string plain = obs_identify_message(std::nullopt);
    EXPECT_EQ(plain, R"({"d":{"eventSubscriptions":69,"rpcVersion":1},"op":1})");
    EXPECT_EQ(plain.size(), 53u);
    // A given authentication text only adds its key; the rest of the message stays as in the plain
    // form.
    EXPECT_EQ(obs_identify_message("abc"), R"({"d":{"authentication":"abc","eventSubscriptions":69,"rpcVersion":1},"op":1})");
    // Without request data the requestData key is left out altogether, not written as null.
    EXPECT_EQ(obs_request_text("GetSceneList", "bnk-1", std::nullopt),
              R"({"d":{"requestId":"bnk-1","requestType":"GetSceneList"},"op":6})");
    EXPECT_EQ(obs_request_text("SetInputMute", "mute", json{{"inputName", "Mic"}, {"inputMuted", true}}),
              R"({"d":{"requestData":{"inputMuted":true,"inputName":"Mic"},"requestId":"mute","requestType":"SetInputMute"},"op":6})");
}

TEST(ObsProtocol, AuthStringMatchesIndependentVectors) {
    // Computed with Python's hashlib and base64.
    struct Case {
        std::string password, salt, challenge, want;
    } cases[] = {
        {"supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
         "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=", "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4="},
        {"", "s", "c", "kmEaZ9AUg7cRF07bRxvHT8JbwCU8B7877A/FP6woVNY="},
        {"p\xC3\xA4sswo\xCC\x88rd", std::string(100, 'x'), "", ""},
    };
    for (const auto& c : cases) {
        const std::string got = obs_auth_string(c.password, c.salt, c.challenge);
        // 44 characters ending in one '=' is the base64 form of 32 bytes: ten groups of three
        // bytes give 40 characters, and the last two bytes give three more and the padding.
        EXPECT_EQ(got.size(), 44u);
        EXPECT_EQ(got.back(), '=');
        // A case with no expected text checks only the shape above.
        if (!c.want.empty()) {
            EXPECT_EQ(got, c.want);
        }
    }
}

TEST(ObsProtocol, CloseCodesHaveTheirTexts) {
    EXPECT_EQ(obs_close_text(4008), "OBS asked for a password but none is saved here.");
    EXPECT_EQ(obs_close_text(4009),
              "OBS refused the password. Check it in OBS \u203a Tools \u203a WebSocket Server Settings \u203a Show Connect Info.");
    EXPECT_EQ(obs_close_text(4010), "OBS speaks a different obs-websocket version. Update OBS to 28 or newer.");
    EXPECT_EQ(obs_close_text(4011), "OBS closed the session (kicked).");
    // Codes are matched one by one: 4012 lies right after the known ones and still has no text, so
    // a caller must handle an empty result.
    EXPECT_FALSE(obs_close_text(1000));
    EXPECT_FALSE(obs_close_text(4012));
}

// Random bytes and mutations of real frames never crash the parser; each gives a
// message or one of the two errors.
TEST(ObsProtocol, ParserSurvivesFuzzedFrames) {
    const std::vector<std::string> seeds = {
        R"({"op":0,"d":{"obsWebSocketVersion":"5.4.2","authentication":{"challenge":"c","salt":"s"}}})",
        R"({"op":7,"d":{"requestId":"bnk-1","requestStatus":{"result":true,"comment":"x"},"responseData":{"scenes":[]}}})",
        R"({"op":5,"d":{"eventType":"CurrentProgramSceneChanged","eventData":{"sceneName":"A"}}})",
    };
    // The fixed seed makes each run produce the same frames, so a failing input comes back on the
    // next run.
    std::mt19937 rng(68);
    for (int i = 0; i < 20000; ++i) {
        std::string s = seeds[i % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            // The range includes the position after the last byte, which insert accepts but erase
            // and overwrite must skip. The added 1 also keeps the divisor above zero if edits have
            // emptied the text.
            const std::size_t at = rng() % (s.size() + 1);
            switch (rng() % 3) {
                case 0: s.insert(at, 1, static_cast<char>(rng() % 256)); break;
                case 1: if (at < s.size()) s.erase(at, 1); break;
                default: if (at < s.size()) s[at] = static_cast<char>(rng() % 256); break;
            }
        }
        auto m = obs_parse_frame(s);
        // An edit may leave the frame valid, for example by changing a letter inside a text, so
        // success is accepted too and only the errors are checked.
        if (!m) {
            EXPECT_TRUE(m.error() == "OBS sent a frame without an opcode" ||
                        m.error().starts_with("OBS sent something that is not JSON: "));
        }
    }
}

}  // namespace
}  // namespace bnk::automation::obs
