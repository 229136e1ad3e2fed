/*
 * Turns a text frame from OBS into an ObsMessage and builds the two texts that go back. Reading is
 * tolerant: text that is not JSON or a missing opcode fails the parse, while a missing or mistyped
 * member just leaves its field at an empty value. The password path runs from the Hello's
 * challenge and salt through obs_auth_string to obs_identify_message. Outgoing messages are plain
 * structs wrapped in a Frame and written by way of their record descriptors. No state is kept
 * between calls apart from those constant descriptors.
 */
#include "automation/obs/protocol.hpp"

#include <sodium.h>

#include <array>

#include "json/reader_record.hpp"
#include "json/tree.hpp"

namespace bnk::automation::obs {

using nlohmann::json;

namespace {

// The pointer refers into `d`, so it is valid while `d` lives unchanged. A non-object gives null
// instead of an exception, which lets lookups be chained without checking each level first.
const json* member(const json& d, std::string_view key) {
    if (!d.is_object()) return nullptr;
    auto it = d.find(key);
    return it == d.end() ? nullptr : &*it;
}

// A value of another type counts as missing, so a number where text belongs never throws.
std::optional<std::string> text_member(const json& d, std::string_view key) {
    const json* v = member(d, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Returns a copy, with null standing in for a missing key. member() finds nothing in null, so the
// result can be searched further without a check.
json value_member(const json& d, std::string_view key) {
    const json* v = member(d, key);
    return v ? *v : json(nullptr);
}

std::string base64(const unsigned char* bytes, std::size_t n) {
    // The encoded length counts the terminating NUL: a 32-byte digest needs 45 bytes here and
    // leaves 44 characters after the resize.
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Feeding `a` and then `b` gives the digest of the two joined, without building a joined string
// that would hold another copy of the password. The hash state is wiped because it is derived from
// that input.
std::string sha256_base64(std::string_view a, std::string_view b) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(a.data()), a.size());
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(b.data()), b.size());
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&st, digest.data());
    std::string out = base64(digest.data(), digest.size());
    sodium_memzero(&st, sizeof st);
    return out;
}

// The two messages the client sends are records with fixed fields. Their keys are listed
// in byte order, the order OBS has always been sent (and tests pin).
namespace bj = bnk::json;
using bj::Presence;

// With no authentication the key is left out altogether, not written as null; the two numbers are
// written in either case.
struct IdentifyData {
    std::optional<std::string> authentication;
    std::uint32_t eventSubscriptions = kEventSubscriptions;
    std::uint32_t rpcVersion = kRpcVersion;
};

struct RequestData {
    std::optional<json> requestData;
    std::string requestId;
    std::string requestType;
};

// The envelope: the opcode and its data.
template <class D>
struct Frame {
    // Declared before `op` to match the key order, and frame_text fills the struct by position, so
    // the two members cannot be swapped alone.
    D d;
    std::uint32_t op = 0;
};

const bj::RecordDesc<IdentifyData>& record_descriptor(std::type_identity<IdentifyData>) {
    static const bj::FieldDesc<IdentifyData> fields[] = {
        bj::field<&IdentifyData::authentication>("authentication", Presence::ObjectOptional, bj::Omit::WhenNone),
        bj::field<&IdentifyData::eventSubscriptions>("eventSubscriptions", Presence::Required),
        bj::field<&IdentifyData::rpcVersion>("rpcVersion", Presence::Required),
    };
    static const bj::RecordDesc<IdentifyData> desc{"struct Identify", "", [] { return IdentifyData{}; }, fields,
                                                   bj::Forms::ObjectOnly};
    return desc;
}

const bj::RecordDesc<RequestData>& record_descriptor(std::type_identity<RequestData>) {
    static const bj::FieldDesc<RequestData> fields[] = {
        bj::field<&RequestData::requestData>("requestData", Presence::ObjectOptional, bj::Omit::WhenNone),
        bj::field<&RequestData::requestId>("requestId", Presence::Required),
        bj::field<&RequestData::requestType>("requestType", Presence::Required),
    };
    static const bj::RecordDesc<RequestData> desc{"struct Request", "", [] { return RequestData{}; }, fields,
                                                  bj::Forms::ObjectOnly};
    return desc;
}

// One descriptor per payload type. `D` needs a record_descriptor of its own, since its record is
// written inside "d".
template <class D>
const bj::RecordDesc<Frame<D>>& record_descriptor(std::type_identity<Frame<D>>) {
    static const bj::FieldDesc<Frame<D>> fields[] = {
        bj::field<&Frame<D>::d>("d", Presence::Required),
        bj::field<&Frame<D>::op>("op", Presence::Required),
    };
    static const bj::RecordDesc<Frame<D>> desc{"struct Frame", "", [] { return Frame<D>{}; }, fields,
                                               bj::Forms::ObjectOnly};
    return desc;
}

template <class D>
std::string frame_text(std::uint32_t op, D d) {
    return bj::record_text(Frame<D>{std::move(d), op}, bj::Layout::Compact);
}

}  // namespace

Result<ObsMessage> obs_parse_frame(std::string_view text) {
    // Deep nesting is refused before a value tree is built (copies of it recurse).
    if (auto deep = bnk::json::nesting_fault(text))
        return fail("OBS sent something that is not JSON: " + *deep);
    json v;
    try {
        v = json::parse(text);
    } catch (const std::exception& e) {
        return fail(std::string("OBS sent something that is not JSON: ") + e.what());
    }
    const json* op = member(v, "op");
    // A non-negative integer is parsed as unsigned, so -1, 5.0 and "5" are all refused here.
    if (!op || !op->is_number_unsigned()) return fail("OBS sent a frame without an opcode");
    const json d = value_member(v, "d");
    ObsMessage m;
    // Read at 64 bits so that a huge opcode is not cut down to a known one: 4294967301 stays
    // itself and becomes Other instead of 5.
    switch (op->get<std::uint64_t>()) {
        case 0: {
            m.kind = ObsKind::Hello;
            m.obsWebSocketVersion = text_member(d, "obsWebSocketVersion");
            if (const json* a = member(d, "authentication")) {
                auto challenge = text_member(*a, "challenge");
                auto salt = text_member(*a, "salt");
                // Both texts are needed to compute the answer. If either is missing,
                // authentication stays unset, just as in a Hello that has no such member.
                if (challenge && salt) m.authentication = ObsAuthChallenge{std::move(*challenge), std::move(*salt)};
            }
            break;
        }
        case 2: m.kind = ObsKind::Identified; break;
        case 5:
            m.kind = ObsKind::Event;
            m.eventType = text_member(d, "eventType").value_or("");
            m.eventData = value_member(d, "eventData");
            break;
        case 7: {
            m.kind = ObsKind::RequestResponse;
            m.requestId = text_member(d, "requestId").value_or("");
            const json status = value_member(d, "requestStatus");
            const json* result = member(status, "result");
            // True only for a JSON true; a missing status, a missing result or a value such as 1
            // counts as a failed request.
            m.result = result && result->is_boolean() && result->get<bool>();
            m.comment = text_member(status, "comment");
            m.responseData = value_member(d, "responseData");
            break;
        }
        default: m.kind = ObsKind::Other; break;
    }
    return m;
}

std::string obs_identify_message(const std::optional<std::string>& authentication) {
    // Without authentication the text is {"d":{"eventSubscriptions":69,"rpcVersion":1},"op":1}.
    return frame_text(1, IdentifyData{authentication});
}

std::string obs_request_text(std::string_view requestType, std::string_view requestId,
                             const std::optional<json>& requestData) {
    // RequestData is filled by position in key order, id before type, the reverse of this
    // function's parameters. Both are strings, so a swap would still compile.
    return frame_text(6, RequestData{requestData, std::string(requestId), std::string(requestType)});
}

// The second hash takes the 44 base64 characters of the first, not its 32 raw bytes. Salt comes
// before challenge here, while ObsAuthChallenge declares them the other way round. The
// intermediate secret can stand in for the password with this salt, so it is wiped once used.
std::string obs_auth_string(std::string_view password, std::string_view salt, std::string_view challenge) {
    std::string secret = sha256_base64(password, salt);
    std::string out = sha256_base64(secret, challenge);
    sodium_memzero(secret.data(), secret.size());
    return out;
}

// The views point at string literals and stay valid for the whole run. For a code outside the list
// the caller has to supply its own text.
std::optional<std::string_view> obs_close_text(std::uint16_t code) {
    switch (code) {
        case 4008: return "OBS asked for a password but none is saved here.";
        case 4009: return "OBS refused the password. Check it in OBS \u203a Tools \u203a WebSocket Server Settings \u203a Show Connect Info.";
        case 4010: return "OBS speaks a different obs-websocket version. Update OBS to 28 or newer.";
        case 4011: return "OBS closed the session (kicked).";
        default: return std::nullopt;
    }
}

}  // namespace bnk::automation::obs
