/*
 * Turns request bodies and query strings into JSON arguments, runs a named action with them and
 * turns its result into an HTTP reply. A body is checked for UTF-8, blankness, nesting depth and
 * syntax, in that order, before a value is built from it. Failures travel as ApiError values,
 * whose status becomes the HTTP status. Access-token members are removed from query arguments, and
 * again just before an action is queued, so arguments from a body lose them too.
 */
#include "remote/http.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "json/reader.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"
#include "remote/dispatch.hpp"
#include "settings_files/files.hpp"

namespace bnk::remote {

// ---- request helpers ----

std::optional<std::string> json_depth_fault(std::string_view text) {
    return json::nesting_fault(text, kJsonDepthLimit);
}

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
    // Comes first so that text nested too deeply is turned away before either parser descends into
    // it.
    if (auto fault = json_depth_fault(text)) return std::unexpected(*fault);
    // This pass only looks for faults, and its error texts are the ones callers normally see: no
    // value at all, a malformed value, or something after the value, as in "{} x". The value
    // itself is built by the second parse below.
    json::TextReader r(text);
    if (r.peek_ws() < 0) return std::unexpected(r.error("EOF while parsing a value").text());
    if (auto st = r.ignore_value(); !st) return std::unexpected(r.fix(st.error()).text());
    if (auto st = r.end_document(); !st) return std::unexpected(r.fix(st.error()).text());
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

ApiResult parse_json_body(std::string_view body) {
    if (!settings::is_valid_utf8(body)) return api_fail("the body must be UTF-8 JSON");
    bool blank = true;
    for (char c : body)
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r')) blank = false;
    // A blank body is a success with null, so a request without arguments need not send "{}".
    if (blank) return nlohmann::json(nullptr);
    auto v = parse_json_text(body);
    if (!v) return api_fail("the body must be JSON: " + v.error());
    return std::move(*v);
}

namespace {

nlohmann::json query_value(const std::string& s) {
    if (s == "true") return true;
    if (s == "false") return false;
    if (s.empty()) return s;
    // A signed 64-bit decimal integer with an optional sign.
    std::string_view num = s;
    // from_chars takes a minus sign but no plus sign, so "+42" is read as "42".
    if (num.front() == '+') num.remove_prefix(1);
    {
        std::string_view digits = num.front() == '-' && s.front() != '+' ? num.substr(1) : num;
        bool all_digits = !digits.empty();
        for (char c : digits)
            if (c < '0' || c > '9') all_digits = false;
        std::int64_t v = 0;
        // An integer outside the signed 64-bit range fails here and goes on to the floating-point
        // branch: "9223372036854775808" becomes a double, not text.
        if (all_digits) {
            auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
            if (ec == std::errc() && p == num.data() + num.size()) return v;
        }
    }
    // A decimal floating-point number (exponent form and the infinity and not-a-number
    // words included); values that are not finite become null.
    if (num.empty() || (s.front() == '+' && (num.front() == '-' || num.front() == '+')) ||
        num.find('(') != std::string_view::npos)
        return s;
    double d = 0.0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), d, std::chars_format::general);
    // The whole text must be used up, so "12abc" stays text.
    if (p != num.data() + num.size()) return s;
    // from_chars leaves d untouched when out of range, so strtod supplies the value: "1e999" gives
    // infinity, which becomes null below.
    if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(num).c_str(), nullptr);
    else if (ec != std::errc()) return s;
    if (!std::isfinite(d)) return nullptr;
    return d;
}

}  // namespace

void strip_credentials(nlohmann::json& args) {
    // The access token is a credential, not an argument: actions never see it.
    if (!args.is_object()) return;
    args.erase("token");
    args.erase("t");
}

nlohmann::json query_to_args(const std::map<std::string, std::string>& pairs) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : pairs) out[k] = query_value(v);
    strip_credentials(out);
    return out;
}

HttpResponse api_error_response(const ApiError& e) {
    nlohmann::json body = {{"error", e.message}};
    // A status that does not have three digits is replaced by 400.
    return json_response(e.status >= 100 && e.status <= 999 ? e.status : 400, json::dump(body, json::Layout::Compact));
}

HttpResponse api_reply(const ApiResult& r) {
    if (!r) return api_error_response(r.error());
    return json_response(200, json::dump(*r, json::Layout::Compact));
}

HttpResponse api_text_reply(ApiTextResult r) {
    if (!r) return api_error_response(r.error());
    return json_response(200, std::move(*r));
}

std::uint64_t server_time_ms() {
    const auto t = platform::clock().system_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    // Clamped because a negative count would wrap to a huge unsigned number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void run_command(const std::shared_ptr<ApiHub>& hub, std::string name, nlohmann::json args,
                 const std::shared_ptr<net::Blocking>& runner, std::function<void(ApiTextResult)> done) {
    strip_credentials(args);
    // The task owns its captures, hub included, because it may run after this call has returned.
    auto task = [hub, name = std::move(name), args = std::move(args), done = std::move(done)]() mutable {
        ApiTextResult r;
        try {
            r = dispatch_command_text(hub, name, args);
        } catch (const std::exception& e) {
            // An exception from the action becomes a 500 result, so `done` is still called and the
            // request gets its answer.
            r = api_fail(std::string("command task failed: ") + e.what(), 500);
        } catch (...) {
            r = api_fail("command task failed: the action ended abnormally", 500);
        }
        done(std::move(r));
    };
    // While the server stops its workers take nothing more; the request then ends with it.
    if (runner) (void)runner->post(std::move(task));
    else task();
}

}  // namespace bnk::remote
