#pragma once
// The request helpers both API servers share on the server frame: JSON bodies, query
// arguments, replies, and running an action from a request.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "remote/hub.hpp"

namespace bnk::remote {

using net::HttpRequest;
using net::HttpResponse;
using net::is_loopback_peer;
using net::is_private_lan_ip;
using net::json_response;
using net::Router;
using net::SocketAddr;
using net::text_response;
using net::decode_form_query;
using net::percent_decode;

// ---- request helpers ----
inline constexpr int kJsonDepthLimit = 128;

// "recursion limit exceeded at line L column C" when brackets nest deeper than the limit.
std::optional<std::string> json_depth_fault(std::string_view text);
// A JSON text of one value, or the reader's description of the fault.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);
// The body's value (null for an empty or blank body) or the two error texts.
ApiResult parse_json_body(std::string_view body);
// One member per name: true/false, signed 64-bit integers, finite numbers (others
// null), else the text. The access-token names "token" and "t" are left out.
nlohmann::json query_to_args(const std::map<std::string, std::string>& pairs);
// Removes the top-level "token" and "t" members of an arguments object.
void strip_credentials(nlohmann::json& args);
HttpResponse api_error_response(const ApiError& e);
HttpResponse api_reply(const ApiResult& r);
HttpResponse api_text_reply(ApiTextResult r);
// The system time in whole milliseconds since 1970 (0 before).
std::uint64_t server_time_ms();

// Runs one action on the server's blocking workers (inline without them); the
// arguments lose any access-token members first. `done` gets the result's text on the worker.
void run_command(const std::shared_ptr<ApiHub>& hub, std::string name, nlohmann::json args,
                 const std::shared_ptr<net::Blocking>& runner, std::function<void(ApiTextResult)> done);

}  // namespace bnk::remote
