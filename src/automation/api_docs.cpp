/*
 * Builds the HTML page that describes the local API, as one string written from top to bottom. The
 * prose and the route rows are literals of this page, while the version, the event names and the
 * action rows come from the tables of the remote and events headers, so those parts follow the
 * tables without an edit here. Text from tables goes through one escaping helper, whereas the
 * prose literals are already HTML and are appended as they stand. The builder keeps no state
 * between calls and depends only on the port it is given and on constant tables.
 */
#include "automation/api_docs.hpp"

#include <string_view>

#include "automation/events.hpp"
#include "remote/catalogue.hpp"
#include "remote/hub.hpp"
#include "remote/ws.hpp"

namespace bnk::automation {

namespace {

// Works in one pass over the input, so the ampersand of an entity just written is not escaped a
// second time: a<b&c becomes a&lt;b&amp;c. The result fits element text and double-quoted
// attributes; an apostrophe passes unchanged, so it does not fit single-quoted ones.
std::string escaped(std::string_view text) {
    std::string out;
    // A lower bound only: each replaced character grows to four to six, and the string then
    // enlarges itself.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The views point at string literals, which live as long as the program, so a row owns nothing.
// The token field is the word shown in the table, not a flag that anything tests.
struct Route {
    std::string_view method, path, token, what;
};
// Plain text, not HTML: quotes and angle brackets are written raw here because the row loop
// escapes each field. The table is local to this page, so a new row describes a route but does not
// make the server answer it.
constexpr Route kRoutes[] = {
    {"GET", "/v1/ping", "no", "Whether Brannock answers: {\"api\":true,\"apiVersion\",\"app\",\"version\"}"},
    {"GET", "/v1/docs", "no", "This page"},
    {"GET", "/v1/status", "yes", "The status object (the action status)"},
    {"GET", "/v1/commands", "yes", "The actions below with their arguments (the action commands)"},
    {"POST", "/v1/cmd", "yes", "Runs the action named in the body {\"cmd\": name, \"args\": value}"},
    {"GET", "/v1/cmd/{name}", "yes", "Runs one action; the query is its arguments (true, false, numbers, else text)"},
    {"POST", "/v1/cmd/{name}", "yes", "Runs one action; the JSON body is its arguments (an empty body: none)"},
    {"GET", "/v1/ws", "yes", "The WebSocket: actions, answers and events (below)"},
    {"GET", "/overlay/singing", "yes", "The singing overlay page for a streaming program's browser source"},
    {"GET", "/overlay/singing/state", "yes", "The overlay's live state"},
};

// Appends a section heading and nothing more; the caller opens and closes the table or list that
// follows.
void list(std::string& out, std::string_view title) {
    out += "<h2>";
    out += escaped(title);
    out += "</h2>\n";
}

}  // namespace

std::string local_api_docs_page(std::uint16_t port) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Made a std::string so that the + operator can join it with the literals around it.
    const std::string version(remote::API_VERSION);
    std::string out;
    out += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Brannock local API " + version +
           "</title>\n<style>body{font:15px/1.5 system-ui,sans-serif;max-width:60rem;margin:2rem auto;padding:0 1rem}"
           "table{border-collapse:collapse;width:100%}td,th{border-bottom:1px solid #ccc;padding:.3rem;text-align:left;"
           "vertical-align:top}code,pre{font-family:ui-monospace,monospace}pre{background:#f3f3f3;padding:.6rem;"
           "overflow-x:auto}</style>\n</head>\n<body>\n";
    // The ids on this page (api-version, routes, events, opt-in-events, actions) give each
    // generated part a fixed handle, so a program reading the page can find it without relying on
    // the wording.
    out += "<h1>Brannock local API <span id=\"api-version\">" + version + "</span></h1>\n";
    out += "<p>Brannock answers programs on this computer at <code>" + escaped(base) +
           "</code>: scripts, command-line tools and button boards. It does not answer other computers, and it does "
           "not answer web pages of other sites. Every request marked below needs the access token shown in "
           "Brannock › Settings › Automation (it is also the <code>apiToken</code> of settings.json): send "
           "<code>Authorization: Bearer &lt;token&gt;</code>, or add <code>?token=&lt;token&gt;</code> to the "
           "address.</p>\n";

    list(out, "Routes");
    out += "<table id=\"routes\">\n<tr><th>Method</th><th>Path</th><th>Token</th><th>What it does</th></tr>\n";
    // Rows appear in table order, and every field is escaped, which turns the quotes in the ping
    // row's JSON sample into entities.
    for (const auto& r : kRoutes)
        out += "<tr><td>" + escaped(r.method) + "</td><td><code>" + escaped(r.path) + "</code></td><td>" +
               escaped(r.token) + "</td><td>" + escaped(r.what) + "</td></tr>\n";
    out += "</table>\n<p>An answer is the action's result as JSON (status 200), or {\"error\": text} with an HTTP "
           "status: 400 for wrong arguments, 401 for a missing or wrong token, 404 for an unknown action, 503 when "
           "the part of Brannock it needs is not running. Bodies may be 2 MiB at most.</p>\n";

    // From here on the literals hold finished markup, so an angle bracket or ampersand meant as
    // text has to be typed as an entity by hand, as in &lt;token&gt;.
    list(out, "WebSocket");
    out += "<p>Connect to <code>ws://127.0.0.1:" + std::to_string(port) +
           "/v1/ws?token=&lt;token&gt;</code>. Brannock greets with "
           "<code>{\"type\":\"hello\",\"version\",\"clientId\",\"serverTimeMs\",\"apiVersion\"}</code>. Send one JSON "
           "object per text message:</p>\n<ul>\n"
           "<li><code>{\"type\":\"cmd\",\"id\":any,\"cmd\":name,\"args\":value}</code> runs an action; the answer is "
           "<code>{\"type\":\"reply\",\"id\",\"ok\":true,\"result\"}</code> or "
           "<code>{\"type\":\"reply\",\"id\",\"ok\":false,\"error\"}</code> with your id. Actions run side by side: "
           "answers come as each action ends, so wait for an answer before sending an action that must follow "
           "it.</li>\n"
           "<li><code>{\"type\":\"ping\"}</code> is answered <code>{\"type\":\"pong\"}</code>.</li>\n"
           "<li><code>{\"type\":\"subscribe\",\"id\":any,\"events\":[\"reactive\"]}</code> and "
           "<code>\"unsubscribe\"</code> turn the reactive stream on and off; the answer lists what is "
           "subscribed. The stream sends nothing while the lights' reactive feed is off (<code>reactive.enabled</code>, "
           "\"Send the reactive event\" under Settings › Lights &amp; data), even to a subscriber.</li>\n</ul>\n"
           "<p>Events arrive as <code>{\"type\":\"event\",\"name\",\"payload\"}</code>; before Brannock closes a "
           "connection it sends <code>{\"type\":\"bye\",\"reason\"}</code>.</p>\n";

    list(out, "Events");
    out += "<p>Every connection receives these as they change:</p>\n<ul id=\"events\">\n";
    // One item format for the three loops below, writing into the page through the captured
    // reference. The class attribute marks event names apart from the other code elements.
    auto event = [&](std::string_view name) { out += "<li><code class=\"event\">" + escaped(name) + "</code></li>\n"; };
    // Events without a mirror slot and those with one are joined in a single list, because a
    // client receives both without subscribing. A name added to either table shows up here by
    // itself.
    for (auto n : UNSLOTTED_STATUS_EVENTS) event(n);
    for (auto n : MIRROR_SLOTS) event(n);
    out += "</ul>\n<p>Only after subscribing, and only while the lights' reactive feed "
           "(<code>reactive.enabled</code>) is on:</p>\n<ul id=\"opt-in-events\">\n";
    // Kept in a list of its own, since these names arrive only on request.
    for (auto n : remote::OPT_IN_EVENTS) event(n);
    out += "</ul>\n";

    list(out, "Actions");
    out += "<table id=\"actions\">\n<tr><th>Action</th><th>Arguments</th><th>What it does</th></tr>\n";
    // The argument text of a row may contain quotes and braces of JSON, so it is escaped like the
    // name and the summary.
    for (const auto& row : remote::API_ACTION_CATALOGUE)
        out += "<tr><td><code class=\"action\">" + escaped(row.name) + "</code></td><td><code>" + escaped(row.args) +
               "</code></td><td>" + escaped(row.summary) + "</td></tr>\n";
    out += "</table>\n";

    list(out, "Examples");
    // The ping line carries no token, in keeping with its route row. Giving curl a body with -d
    // makes it send a POST, which is why those lines name no method. The volume line writes its &
    // as an entity because this block is raw HTML; the browser shows a plain &, ready to copy.
    out += "<pre>curl " + escaped(base) + "/v1/ping\n"
           "curl -H \"Authorization: Bearer $TOKEN\" " + escaped(base) + "/v1/status\n"
           "curl -H \"Authorization: Bearer $TOKEN\" -d '{\"muted\":true}' " + escaped(base) + "/v1/cmd/mute.set\n"
           "curl -H \"Authorization: Bearer $TOKEN\" \"" + escaped(base) + "/v1/cmd/volume.step?target=speakers&amp;delta=-5\"\n"
           "curl -H \"Authorization: Bearer $TOKEN\" -d '{\"cmd\":\"replay.save\"}' " + escaped(base) + "/v1/cmd</pre>\n";
    out += "</body>\n</html>\n";
    return out;
}

}  // namespace bnk::automation
