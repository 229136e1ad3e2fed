/*
 * Sends one prompt to the Claude messages endpoint over libcurl and turns the answer into text and
 * token counts, or into an error the user can read. A call first checks the address, then builds
 * the JSON body and headers, performs the transfer and hands status and body to the answer reader.
 * Building the request and reading the answer touch no network, so each can be used without a
 * transfer. The address check is shared by the real call and by the check of a base alone, so both
 * accept the same endpoints.
 */
#include "producer/llm.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>

#include "json/excerpt.hpp"
#include "settings_files/net_text.hpp"

namespace bnk::producer {

namespace {

// A missing key, a negative number, a fraction or a usage that is no object all count as 0, so odd
// usage data never spoils a good answer.
std::uint64_t count(const nlohmann::json& usage, const char* key) {
    if (!usage.is_object()) return 0;
    auto it = usage.find(key);
    if (it == usage.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

// Looks for error.message, as in {"error": {"message": "..."}}, and gives the fallback as soon as
// one level is missing or has another type.
std::string detail_of(const nlohmann::json& v, const char* fallback) {
    if (v.is_object()) {
        auto e = v.find("error");
        if (e != v.end() && e->is_object()) {
            auto m = e->find("message");
            if (m != e->end() && m->is_string()) return m->get<std::string>();
        }
    }
    return fallback;
}

// libcurl may deliver the body in several pieces, so each is appended. Returning any other number
// than the bytes received would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The system text is sent as a block rather than a plain string because the cache_control mark has
// to sit on a block. The effort is always sent, the output format only when the request has a
// schema.
nlohmann::json build_llm_request(const LlmRequest& r, const LlmEndpoint& ep) {
    nlohmann::json body{
        {"max_tokens", r.maxTokens},
        {"messages", nlohmann::json::array({{{"content", r.user}, {"role", "user"}}})},
        {"model", r.model},
        {"system", nlohmann::json::array(
                       {{{"cache_control", {{"type", "ephemeral"}}}, {"text", r.system}, {"type", "text"}}})},
    };
    nlohmann::json config{{"effort", r.effort}};
    if (r.outputSchema) config["format"] = {{"schema", *r.outputSchema}, {"type", "json_schema"}};
    body["output_config"] = config;
    // Goes together with the beta header that the call adds under the same condition; change both
    // or neither.
    if (r.model == ep.fallback_model) body["fallbacks"] = "default";
    return body;
}

Result<LlmReply> read_llm_answer(long status, std::string_view text) {
    // The false turns exceptions off, so bad input gives a discarded value. This test comes before
    // the status, so a 502 with an HTML body is reported as unreadable JSON.
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return fail("Claude API returned unreadable JSON: the answer is not JSON");
    if (status < 200 || status > 299) {
        const std::string detail = detail_of(v, "no details");
        // 401 and 429 are picked out before the general cases because the user can act on them;
        // from 500 up the trouble is put on the service's side.
        if (status == 401) return fail("Claude API rejected the key (401). Check the key on the Producer page.");
        if (status == 429) return fail("Claude API rate limit (429): " + detail);
        if (status >= 500) return fail(fmt::format("Claude API is having trouble ({}): {}", status, detail));
        return fail(fmt::format("Claude API error {}: {}", status, detail));
    }
    // Gives nullopt for a non-object, a missing key or a non-string, so the reads below cannot
    // throw on an answer of unexpected shape.
    auto str = [&](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
        if (!o.is_object()) return std::nullopt;
        auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // Catches an error object that arrived with a success status.
    if (str(v, "type") == "error") return fail("Claude API error: " + detail_of(v, "unknown error"));
    const std::string stop = str(v, "stop_reason").value_or("");
    // Tested before the text is gathered, so a refusal is reported as such even if the answer also
    // carries some text.
    if (stop == "refusal") {
        std::string why = "no explanation given";
        if (auto it = v.find("stop_details"); it != v.end())
            if (auto e = str(*it, "explanation")) why = *e;
        return fail("Claude declined the request: " + why);
    }
    LlmReply reply;
    if (v.is_object())
        if (auto c = v.find("content"); c != v.end() && c->is_array())
            for (const auto& block : *c)
                if (str(block, "type") == "text")
                    if (auto t = str(block, "text")) reply.text += *t;
    if (reply.text.empty()) return fail("Claude returned no text (stop_reason \"" + bnk::json::excerpt(stop) + "\")");
    reply.model = str(v, "model").value_or("");
    reply.stopReason = stop;
    // Without usage this is null, and count then gives 0 for all four numbers.
    const nlohmann::json usage = v.is_object() && v.contains("usage") ? v["usage"] : nlohmann::json();
    reply.inputTokens = count(usage, "input_tokens");
    reply.outputTokens = count(usage, "output_tokens");
    reply.cacheReadInputTokens = count(usage, "cache_read_input_tokens");
    reply.cacheCreationInputTokens = count(usage, "cache_creation_input_tokens");
    return reply;
}

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl allocates the part, so it is copied and then released with curl_free. An absent part
// reads as an empty string.
std::string url_part(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

bool is_loopback_host(std::string host) {
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

const char* const kPlainHttpRefused = "HTTP client: the endpoint must use HTTPS (plain HTTP only to this computer)";

// The URL of the messages endpoint as the transfer library reads it, so that the host
// checked is the host the key goes to (user names, ports and brackets included).
Result<UrlHandle> messages_url(std::string_view base) {
    UrlHandle u(curl_url());
    if (!u) return fail("HTTP client: could not create the client");
    const std::string url = std::string(base) + "/v1/messages";
    // With no flags set, libcurl rejects an address without a scheme instead of guessing one.
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return fail("HTTP client: the endpoint is not a valid address");
    const std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
    if (scheme == "https") return u;
    if (scheme == "http" && is_loopback_host(url_part(u.get(), CURLUPART_HOST))) return u;
    return fail(kPlainHttpRefused);
}

}  // namespace

// Runs the same check as the real call but drops the parsed address, so a base can be tested
// without a key or a request.
Status check_llm_base(std::string_view base) {
    if (auto u = messages_url(base); !u) return fail(std::move(u.error()));
    return {};
}

Result<LlmReply> call_llm_messages(const std::string& key, const LlmRequest& r, const LlmEndpoint& ep) {
    // Comes before any header is built, so a refused address ends the call with the key unused.
    // The same parsed handle is later given to the transfer, which rules out a second, different
    // reading of the text.
    auto url = messages_url(ep.base);
    if (!url) return fail(std::move(url.error()));
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail("HTTP client: could not create the client");
    const std::string body = build_llm_request(r, ep).dump();
    // Headers in their order; the key's header line is wiped after the call.
    std::string key_header = "x-api-key: " + key;
    // curl_slist_append copies each string, so the temporaries built for the lines below may end
    // at once.
    curl_slist* raw = nullptr;
    raw = curl_slist_append(raw, key_header.c_str());
    raw = curl_slist_append(raw, ("anthropic-version: " + ep.version).c_str());
    raw = curl_slist_append(raw, "content-type: application/json");
    if (r.model == ep.fallback_model) raw = curl_slist_append(raw, ("anthropic-beta: " + ep.beta).c_str());
    // A name with nothing after the colon removes the header: libcurl then does not send Expect:
    // 100-continue and wait for a reply before a larger body.
    raw = curl_slist_append(raw, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    std::fill(key_header.begin(), key_header.end(), '\0');

    std::string answer;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_CURLU, url->get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps only the pointer, so body must stay alive and unchanged until the transfer
    // ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ep.timeout.count()));
    // Keeps libcurl from using signals for its timeouts, which is needed when transfers run in a
    // program with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    const CURLcode rc = curl_easy_perform(c);
    // Stays 0 when no response arrived, which is how the failure branch tells a broken connection
    // from a broken body.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        // Once the status line came, a failure belongs to reading the body.
        if (status != 0) return fail(std::string("Claude API returned unreadable JSON: ") + curl_easy_strerror(rc));
        return fail("Claude API request failed: " + settings::network_failure_text(rc, url_part(url->get(), CURLUPART_HOST)));
    }
    return read_llm_answer(status, answer);
}

}  // namespace bnk::producer
