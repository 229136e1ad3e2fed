/*
 * Checks the web front end from its packed files up to a running browser host. The first tests
 * call asset serving, the content policy, the permission table and the manifest directly. The
 * bridge tests feed call texts to a Bridge through a BridgeConnection whose sink is a Recorder;
 * commands are answered from worker threads, so these tests wait for an answer by id before they
 * count. The last tests start a BrowserHost, speak to it over real sockets, squeeze its
 * descriptors and connections, and check the file that keeps its port and token.
 */
#include "settings/build_config.hpp"
#include <brotli/encode.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/webview/assets.hpp"
#include "shell/webview/bridge.hpp"
#include "shell/webview/browser_host.hpp"
#include "shell/webview/manifest.hpp"
#include "shell/webview/operation_args.hpp"
#include "shell/webview/permissions.hpp"
#include "support/env_var.hpp"
#include "support/idle_wait.hpp"

namespace bnk::shell {
namespace {

// A table made here from plain texts, compressed like the build does.
struct TestTable {
    std::vector<std::string> paths;
    std::vector<std::vector<unsigned char>> packed;
    std::vector<AssetEntry> entries;
    std::vector<std::string_view> hashes;
    explicit TestTable(std::vector<std::pair<std::string, std::string>> files) {
        for (auto& [path, text] : files) {
            std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
            // size goes in as the room in out and comes back as the compressed length, to which
            // out is then cut.
            std::size_t size = out.size();
            BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                  reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
            out.resize(size);
            paths.push_back(path);
            packed.push_back(std::move(out));
        }
        // Entries are built in a second pass, once packed has stopped growing, because they point
        // into its buffers. The last member is the length of the plain text, which decompress
        // holds against what it unpacks.
        for (std::size_t i = 0; i < paths.size(); ++i)
            entries.push_back({paths[i], packed[i].data(), packed[i].size(),
                               files[i].second.size()});
        // The content policy test looks for this token, quotes included, among the script sources.
        hashes.push_back("'sha256-abc='");
    }
    // The entries hold pointers into packed, so the TestTable has to outlive any use of the table.
    AssetTable table() const { return {entries, hashes}; }
};

TEST(AssetServing, PathsResolveWithIndexFallback) {
    TestTable t({{"/index.html", "INDEX"},
                 {"/about.html", "ABOUT"},
                 {"/docs/index.html", "DOCS"},
                 {"/assets/index-abc.js", "JS"},
                 {"/assets/index-abc.css", "CSS"}});
    struct Case {
        std::string_view request, key, body, type;
    };
    // The query is cut off before the lookup, and a path without an extension is also tried with
    // .html and with /index.html, so /about finds /about.html and /docs finds /docs/index.html.
    // Whatever matches nothing gets the start page as text/html, even a missing image or a path
    // with dots.
    const Case cases[] = {
        {"", "/index.html", "INDEX", "text/html"},
        {"/", "/index.html", "INDEX", "text/html"},
        {"/about", "/about.html", "ABOUT", "text/html"},
        {"/docs", "/docs/index.html", "DOCS", "text/html"},
        {"/docs/", "/docs/index.html", "DOCS", "text/html"},
        {"/assets/index-abc.js?v=2", "/assets/index-abc.js", "JS", "text/javascript"},
        {"/assets/index-abc.css", "/assets/index-abc.css", "CSS", "text/css"},
        {"/brannock.svg", "/index.html", "INDEX", "text/html"},
        {"/../etc/passwd", "/index.html", "INDEX", "text/html"},
    };
    for (const auto& c : cases) {
        auto got = serve_asset(t.table(), c.request);
        ASSERT_TRUE(got) << c.request;
        EXPECT_EQ(got->key, c.key) << c.request;
        EXPECT_EQ(got->body, c.body) << c.request;
        EXPECT_EQ(got->content_type, c.type) << c.request;
    }
}

TEST(AssetServing, NoIndexMeansNothingAndDamageIsReported) {
    TestTable t({{"/a.js", "x"}, {"/b.js", "y"}});
    EXPECT_FALSE(serve_asset(t.table(), "/"));
    // Only the copy's stored length is changed and its compressed bytes are sound, so the refusal
    // has to come from comparing lengths: 1 byte unpacked against 99.
    AssetEntry broken = t.entries[0];
    broken.raw_size = 99;  // the stored length no longer matches
    EXPECT_FALSE(decompress(broken));
}

TEST(AssetServing, ContentTypesByExtension) {
    // An ending without a type of its own gives text/plain, which here includes .json. In
    // /dir.d/file the dot belongs to the folder, so the file has no extension.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html"}, {"/a/b.js", "text/javascript"}, {"/s.css", "text/css"},
        {"/icon.png", "image/png"},   {"/i.svg", "image/svg+xml"},    {"/data.json", "text/plain"},
        {"/README", "text/plain"},    {"/dir.d/file", "text/plain"},
    };
    for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(AssetServing, PolicyAdmitsOnlyTheEmbeddedFilesAndTheBridge) {
    TestTable t({{"/index.html", "x"}, {"/a.js", "y"}});
    // With a socket address the policy lets pages connect there and nowhere else. Without one, as
    // in the desktop call below, connect-src is 'none', and the given scheme is added to the style
    // sources.
    const std::string browser = content_security_policy(t.table(), "ws://127.0.0.1:5000");
    EXPECT_NE(browser.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(browser.find("script-src 'self' 'sha256-abc='"), std::string::npos);
    EXPECT_NE(browser.find("connect-src ws://127.0.0.1:5000;"), std::string::npos);
    EXPECT_EQ(browser.find("unsafe"), std::string::npos);
    const std::string desktop = content_security_policy(t.table(), {}, "brannock");
    EXPECT_NE(desktop.find("connect-src 'none'"), std::string::npos);
    EXPECT_NE(desktop.find("style-src 'self' brannock:"), std::string::npos);
}

// The 32 digest bytes become 44 characters and EVP_EncodeBlock adds a terminating zero, so 45 of
// the 64 bytes are used. The returned length leaves the zero out.
std::string sha256_base64(const std::string& data) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

TEST(EmbeddedAssets, HoldTheBuiltFrontEndAndTheScriptHash) {
    const AssetTable& table = embedded_assets();
    ASSERT_TRUE(find_asset(table, "/index.html"));
    ASSERT_TRUE(find_asset(table, "/icon.png"));
    std::string script_key;
    int scripts = 0, styles = 0;
    for (const auto& e : table.files) {
        auto body = decompress(e);
        ASSERT_TRUE(body) << e.path;
        EXPECT_EQ(body->size(), e.raw_size);
        if (e.path.starts_with("/assets/index-") && e.path.ends_with(".js")) {
            ++scripts;
            script_key = e.path;
            // The table must hold one hash, and it is worked out again here from the unpacked
            // script in the form the policy uses, quotes included. A second script would need a
            // second hash and a change to this check.
            ASSERT_EQ(table.script_hashes.size(), 1u);
            EXPECT_EQ(table.script_hashes[0], "'sha256-" + sha256_base64(*body) + "'");
        }
        if (e.path.starts_with("/assets/index-") && e.path.ends_with(".css")) ++styles;
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(styles, 1);
    auto index = serve_asset(table, "/");
    ASSERT_TRUE(index);
    // The page must name the script under the key found in the table, so page and script have to
    // come from the same build.
    EXPECT_NE(index->body.find(script_key), std::string::npos);
    EXPECT_NE(index->body.find("id=\"root\""), std::string::npos);
    auto png = serve_asset(table, "/icon.png");
    ASSERT_TRUE(png);
    // A PNG begins with one byte that is no letter, followed by PNG, so the comparison starts at
    // the second byte.
    EXPECT_EQ(png->body.substr(1, 3), "PNG");
}

// Three inputs decide: the window's label, whether the page is local, and the operation. main and
// speak have rights, while another label or a page that is not local gets Refused even for
// window.title. Unknown is kept for a name the table does not have, such as window.fly.
TEST(Permissions, TheTableOfTheWindows) {
    struct Case {
        std::string_view label;
        bool local;
        std::string_view op;
        Verdict want;
    };
    const Case cases[] = {
        {"main", true, "window.title", Verdict::Allowed},
        {"main", true, "window.set_title", Verdict::Refused},
        {"speak", true, "window.start_dragging", Verdict::Allowed},
        {"speak", true, "window.close", Verdict::Refused},
        {"main", true, "window.show", Verdict::Refused},
        {"main", true, "dialog.open", Verdict::Allowed},
        {"speak", true, "dialog.save", Verdict::Allowed},
        {"main", true, "dialog.message", Verdict::Refused},
        {"main", true, "global_shortcut.register", Verdict::Allowed},
        {"main", true, "global_shortcut.unregister_all", Verdict::Refused},
        {"main", true, "autostart.enable", Verdict::Refused},
        {"main", true, "updater.install", Verdict::Refused},
        {"main", true, "opener.open_path", Verdict::Refused},
        {"other", true, "window.title", Verdict::Refused},
        {"main", false, "window.title", Verdict::Refused},
        {"main", true, "window.fly", Verdict::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(check_shell_call(c.label, c.local, c.op), c.want) << c.label << " " << c.op;
    EXPECT_EQ(acl_refusal_text("window.set_title"), "Command window.set_title not allowed by ACL");
}

TEST(Permissions, LinkScope) {
    for (std::string_view ok : {"https://example.com/terms", "http://x", "mailto:help@example.com", "tel:+123",
                                "HTTPS://EXAMPLE.COM"})
        EXPECT_TRUE(link_in_scope(ok)) << ok;
    // Beside other schemes, an empty link and one with a space or a line break in it are refused.
    // The accepted list above shows that the case of the scheme does not matter.
    for (std::string_view bad : {"file:///etc/passwd", "javascript:alert(1)", "brannock://localhost/", "",
                                 "https://a b", "https://a\nb", "ftp://x"})
        EXPECT_FALSE(link_in_scope(bad)) << bad;
}

TEST(Manifest, FixedValues) {
    const AppManifest m = build_app_context(embedded_assets());
    EXPECT_EQ(m.product_name, "Brannock");
    EXPECT_EQ(m.identifier, "com.moravel.brannock");
    EXPECT_EQ(m.package.version, (SemVer{0, 9, 0, "", ""}));
    EXPECT_EQ(m.package.version.text(), "0.9.0");
    EXPECT_EQ(m.package.description, "Brannock \u2014 mic control with an AI producer");
    ASSERT_EQ(m.windows.size(), 1u);
    const WindowSpec& w = m.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.width, 1180);
    EXPECT_EQ(w.height, 760);
    EXPECT_EQ(w.min_width, 900);
    EXPECT_EQ(w.min_height, 600);
    EXPECT_FALSE(w.max_width);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.center);
    // Raw pixels at four bytes each: 4096 bytes are 1024 pixels.
    EXPECT_EQ(m.default_icon_rgba.size(), 4096u);
    ASSERT_EQ(m.plugins.size(), 1u);
    EXPECT_FALSE(m.plugins.contains("opener"));
    const auto updater = nlohmann::json::parse(m.plugins.at("updater"));
    std::vector<std::string> keys;
    // A json object iterates in key order, not in the order of its text, so the expected list is
    // alphabetical.
    for (auto it = updater.begin(); it != updater.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
    // The same build settings as the updater's own.
    std::string site(bnk::settings::kSiteUrl);
    while (site.ends_with('/')) site.pop_back();
    // The site address has lost its trailing slashes by now, so one that ends in a slash does not
    // give a double slash before update.
    EXPECT_EQ(updater["endpoints"], nlohmann::json::array({site + "/update/latest.json"}));
    EXPECT_EQ(updater["pubkey"], std::string(bnk::settings::kUpdatePublicKey));
    EXPECT_EQ(updater["windows"], (nlohmann::json{{"installMode", "passive"}}));
    EXPECT_EQ(build_app_context_on_thread(embedded_assets()).version, "0.9.0");
}

// The manifest's thread: a build that fails on it, and a thread that cannot be made, end
// the start with the fatal exit code. Each runs in a fresh process of its own.
TEST(ManifestDeathTest, AFailedBuildOrNoThreadEndsTheStartWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test program anew for each EXPECT_EXIT, and the child goes
    // through this body again up to its statement. The environment and the limit set by the
    // lambdas thus change the child alone, and getpid gives the child a folder name of its own.
    const std::string home = ::testing::TempDir() + "bnk-manifest-" + std::to_string(::getpid());
    auto failing_build = [&] {
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        build_app_context_on_thread([]() -> AppManifest { throw std::runtime_error("no icon"); });
    };
    auto no_room_for_the_thread = [&] {
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        // The assets are fetched before the limit falls, so their first use does not run into it.
        const AssetTable& assets = embedded_assets();
        // Room for the report, none for an 8 MiB stack.
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        // The first number in statm is the size of the address space in pages. Multiplied by the
        // page size and with 4u << 20, that is 4 MiB, added, it leaves room for small allocations,
        // while the mapping for an 8 MiB stack fails.
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (4u << 20);
        const rlimit rl{limit, limit};
        setrlimit(RLIMIT_AS, &rl);
        build_app_context_on_thread(assets);
    };
    // The exit code and the text on standard error both have to match, so another failure with the
    // same code does not pass.
    EXPECT_EXIT(failing_build(), ::testing::ExitedWithCode(101),
                "the generated application context failed during its creation");
    EXPECT_EXIT(no_room_for_the_thread(), ::testing::ExitedWithCode(101), "unable to create thread with 8MiB stack");
}

TEST(Manifest, SemanticVersions) {
    EXPECT_EQ(parse_semver("1.2.3-beta.1+build5")->text(), "1.2.3-beta.1+build5");
    // Refused are an empty text, a missing or empty part, a part that is not a number, a leading
    // zero and a dash with nothing after it.
    for (std::string_view bad : {"", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1..3"}) EXPECT_FALSE(parse_semver(bad)) << bad;
}

// A page connection that records what it is sent. Commands are answered from the
// worker pool, so a test waits for the answer of an id.
struct Recorder {
    // Guards got, which worker threads append to while the test thread reads.
    std::mutex m;
    std::condition_variable cv;
    std::vector<nlohmann::json> got;
    // The returned function holds a pointer to this Recorder, so the Recorder has to live until
    // the last answer has been sent. Tests get there by waiting for a late answer before it goes
    // out of scope.
    BridgeConnection::Send sink() {
        return [this](std::string t) {
            std::lock_guard g(m);
            got.push_back(nlohmann::json::parse(t));
            cv.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard g(m);
        return got.size();
    }
    // Every answer sent for `id`, once there is one (or after 5 s).
    std::vector<nlohmann::json> answers(const nlohmann::json& id) {
        std::unique_lock lk(m);
        // Walks got, so it may run only while lk holds the mutex. wait_for holds it whenever it
        // tests the condition, and the last call happens before lk is released. After a timeout
        // the list is empty.
        auto of_id = [&] {
            std::vector<nlohmann::json> out;
            for (const auto& g : got)
                if (g.contains("id") && g["id"] == id) out.push_back(g);
            return out;
        };
        cv.wait_for(lk, std::chrono::seconds(5), [&] { return !of_id().empty(); });
        return of_id();
    }
    // Null unless exactly one answer came, so a missing answer and a double one both fail the
    // comparison in the test.
    nlohmann::json answer(const nlohmann::json& id) {
        auto a = answers(id);
        return a.size() == 1 ? a[0] : nlohmann::json();
    }
};

// The host side for tests without a window: it turns down host operations by returning false and
// writes down the links it is asked to open, which shows what got past the link check.
struct NoOps : HostOperations {
    std::vector<std::string> opened;
    bool run_operation(const std::shared_ptr<BridgeConnection>&, std::string_view, const nlohmann::json&,
                       OperationDone) override {
        return false;
    }
    Status open_url(std::string_view url) override {
        opened.emplace_back(url);
        return {};
    }
};

TEST(Bridge, ShellCallsPassThePermissionTableAndCommandsGoToTheDispatcher) {
    auto app = std::make_shared<App>();
    app->add_window({.label = "main", .title = "Brannock"});
    NoOps ops;
    Bridge bridge(app, ops);
    Recorder rec;
    auto page = std::make_shared<BridgeConnection>("main", true, rec.sink());
    bridge.attach(page);

    bridge.handle(page, R"({"id":1,"cmd":"shell:window.label"})");
    bridge.handle(page, R"({"id":2,"cmd":"shell:window.set_title","args":{"title":"x"}})");
    bridge.handle(page, R"({"id":3,"cmd":"shell:window.title"})");
    bridge.handle(page, R"({"id":4,"cmd":"no_such_command","args":{}})");
    // The opener operation is permitted, but its link is checked as well. The file: link is
    // refused before open_url is reached, so opened holds just the https one at the end.
    bridge.handle(page, R"({"id":5,"cmd":"shell:opener.open_url","args":{"url":"file:///etc/passwd"}})");
    bridge.handle(page, R"({"id":6,"cmd":"shell:opener.open_url","args":{"url":"https://example.com"}})");
    bridge.handle(page, R"(not json)");
    EXPECT_EQ(rec.answer(1), (nlohmann::json{{"id", 1}, {"ok", true}, {"value", "main"}}));
    EXPECT_EQ(rec.answer(2)["value"], "Command window.set_title not allowed by ACL");
    EXPECT_EQ(rec.answer(2)["ok"], false);
    EXPECT_EQ(rec.answer(3)["value"], "Brannock");
    EXPECT_EQ(rec.answer(4)["value"], "Command no_such_command not found");
    EXPECT_EQ(rec.answer(5)["ok"], false);
    EXPECT_EQ(rec.answer(6)["ok"], true);
    // A text that is no call is answered with id null.
    EXPECT_NE(rec.answer(nullptr)["value"].get<std::string>().find("not valid JSON"), std::string::npos);
    // Six calls with ids and the bad text make seven. The count is final because the command that
    // goes to a worker, id 4, has been waited for above.
    EXPECT_EQ(rec.count(), 7u);
    EXPECT_EQ(ops.opened, (std::vector<std::string>{"https://example.com"}));

    // A page that is not one of the embedded pages may call no shell operation.
    Recorder strange_rec;
    auto strange = std::make_shared<BridgeConnection>("main", false, strange_rec.sink());
    bridge.handle(strange, R"({"id":1,"cmd":"shell:window.title"})");
    // got is read at once and without the lock, which relies on a shell call being answered inside
    // handle, on this thread.
    EXPECT_EQ(strange_rec.got.at(0)["value"], "Command window.title not allowed by ACL");
    app->shutdown();
}

TEST(Bridge, EventsReachOnlyPagesThatListen) {
    auto app = std::make_shared<App>();
    NoOps ops;
    Bridge bridge(app, ops);
    Recorder a_rec, b_rec;
    auto a = std::make_shared<BridgeConnection>("main", true, a_rec.sink());
    auto b = std::make_shared<BridgeConnection>("speak", true, b_rec.sink());
    bridge.attach(a);
    bridge.attach(b);
    bridge.handle(a, R"({"id":1,"cmd":"shell:event.listen","args":{"event":"engine:status"}})");
    bridge.handle(b, R"({"id":1,"cmd":"shell:event.listen","args":{"event":"engine:status"}})");
    // The first argument is the label to reach, and an empty one means both pages. The payload is
    // JSON text that arrives as a value. A page must also listen to the event, so replay:state
    // reaches nobody, and the event for speak passes a by.
    bridge.deliver_event("", "engine:status", R"({"running":true})");
    bridge.deliver_event("", "replay:state", "{}");
    bridge.deliver_event("speak", "engine:status", "1");
    bridge.handle(a, R"({"id":2,"cmd":"shell:event.unlisten","args":{"event":"engine:status"}})");
    bridge.deliver_event("", "engine:status", "2");
    // a: listen answer, event, unlisten answer; b: listen answer and three events.
    ASSERT_EQ(a_rec.got.size(), 3u);
    EXPECT_EQ(a_rec.got[1], (nlohmann::json{{"event", "engine:status"}, {"payload", {{"running", true}}}}));
    ASSERT_EQ(b_rec.got.size(), 4u);
    EXPECT_EQ(b_rec.got[2]["payload"], 1);
    EXPECT_EQ(b_rec.got[3]["payload"], 2);
    // A closed page gets nothing more.
    b->close();
    bridge.deliver_event("", "engine:status", "3");
    EXPECT_EQ(b_rec.got.size(), 4u);
    app->shutdown();
}

// nested(2) gives [[1]]; another inner text takes the place of the 1.
std::string nested(std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Every call is answered once: with its id as it was sent when it is an object with an
// id, whatever else is wrong with it, and with id null when it is no object with an id.
TEST(Bridge, EveryCallIsAnsweredOnceWithItsIdOrNullAndDeepValuesAreRefused) {
    auto app = std::make_shared<App>();
    NoOps ops;
    Bridge bridge(app, ops);
    struct Case {
        std::string text;
        std::string id;     // the id answered as sent (JSON text)
        std::string error;  // part of the answer's error
    };
    // Far past the limit of 127 levels named in the error, and deep enough to threaten the stack
    // of a reader that calls itself once per level without a bound.
    const std::string deep = nested(160000);
    const Case cases[] = {
        {R"({"id":1,"cmd":"engine_set","args":{"path":"x","value":)" + deep + "}}", "1", "nests more than 127"},
        {R"({"id":2,"cmd":"shell:event.emit","args":{"event":"e","payload":)" + nested(100000) + "}}", "2",
         "nests more than 127"},
        // The deep member comes before the id: the id is still found.
        {R"({"args":{"v":)" + deep + R"(},"id":3,"cmd":"settings_set"})", "3", "nests more than 127"},
        {R"({"id":4,"cmd":5})", "4", "names no command"},
        {R"({"id":5})", "5", "names no command"},
        {R"({"id":6,"cmd":"engine_set","args":[1,2]})", "6", "are not a JSON object"},
        {R"({"id":7,"cmd":"engine_set","args":"x"})", "7", "are not a JSON object"},
        {R"({"id":11,"cmd":"no_such_command","args":{"s":")" + std::string(1 << 20, 'a') + R"("}})", "11",
         "Command no_such_command not found"},
        {R"({"id":12,"cmd":"no_such_command","args":null})", "12", "Command no_such_command not found"},
        // An id that is not a whole number is still echoed as it was sent.
        {R"({"id":1.5,"cmd":"engine_set"})", "1.5", "no whole-number id"},
        {R"({"id":"13","cmd":"engine_set"})", R"("13")", "no whole-number id"},
        {R"({"id":99999999999999999999,"cmd":"engine_set"})", "99999999999999999999", "no whole-number id"},
        {R"({"cmd":"engine_set","id":true})", "true", "no whole-number id"},
        // No JSON, so no object with an id, wherever the fault.
        {R"({"id":8,"cmd":"engine_set","args":{)", "null", "not valid JSON"},
        {R"({"id":9,"cmd":"engine_set"} trailing)", "null", "not valid JSON"},
        {"{\"id\":10,\"cmd\":\"engine\xff_set\"}", "null", "not valid UTF-8"},
        {R"({"id":"x\u00e9","cmd":"engine_set",)", "null", "not valid JSON"},
        {"", "null", "not valid JSON"},
        // JSON that is no object, or an object without an id.
        {R"([1,2,3])", "null", "not a JSON object"},
        {R"([14,"engine_set"])", "null", "not a JSON object"},
        {"15", "null", "not a JSON object"},
        {deep, "null", "nests more than 127"},
        {R"({"cmd":"engine_set","args":{"id":16}})", "null", "no whole-number id"},
    };
    for (const auto& c : cases) {
        Recorder rec;
        auto page = std::make_shared<BridgeConnection>("main", true, rec.sink());
        bridge.attach(page);
        bridge.handle(page, c.text);
        // A last call on the same page is answered after everything before it.
        bridge.handle(page, R"({"id":-1,"cmd":"no_such_command"})");
        ASSERT_EQ(rec.answers(-1).size(), 1u);
        // Exactly two: the answer to the case and the one to id -1. A second answer to the case
        // would have been recorded before the last one and would make it three.
        EXPECT_EQ(rec.count(), 2u) << c.text.substr(0, 60);
        // The expected id is JSON text and is parsed just as the answer was, so 1.5, "13" and true
        // keep their kinds, and the twenty-digit number becomes the same double on both sides.
        const auto a = rec.answer(nlohmann::json::parse(c.id));
        EXPECT_EQ(a["ok"], false) << c.text.substr(0, 60);
        EXPECT_NE(a["value"].get<std::string>().find(c.error), std::string::npos) << a["value"];
        // Taken off the bridge before rec goes out of scope, as the page's sink writes into rec.
        bridge.detach(page.get());
    }
    app->shutdown();
}

// The invoke handler of the next test: records the order, blocks the first call until
// the test lets it go.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // Set when the 5 s ran out, which means the slow call went on without being let go.
    bool waited_out = false;
    std::thread::id ran_on;
    std::vector<std::string> order;
};
// The handler is a plain function without captures, so it finds the gate of the running test
// through this pointer. The pointer is set before the handler is installed and cleared after the
// app has been shut down.
Gate* g_gate = nullptr;

bool gated_handler(App&, InvokeRequest&& req) {
    // wait_for gives this lock up while the slow call waits, so a call of another page can get in
    // and note itself in order.
    std::unique_lock lk(g_gate->m);
    g_gate->order.push_back(req.command);
    if (req.command == "slow_call") {
        g_gate->ran_on = std::this_thread::get_id();
        // The time limit turns a bridge that runs commands inside handle into a failed check
        // instead of a hang, because the test could then not reach the line that opens the gate.
        if (!g_gate->cv.wait_for(lk, std::chrono::seconds(5), [] { return g_gate->open; })) g_gate->waited_out = true;
    }
    // Unlocked before the answer, so the page's sink does not run under the gate's mutex.
    lk.unlock();
    req.reply.resolve_json("null");
    return true;
}

TEST(Bridge, CommandsRunOffTheHostThreadInThePagesOrder) {
    Gate gate;
    g_gate = &gate;
    auto app = std::make_shared<App>();
    app->set_invoke_handler(&gated_handler);
    NoOps ops;
    Bridge bridge(app, ops);
    Recorder a_rec, b_rec;
    auto a = std::make_shared<BridgeConnection>("main", true, a_rec.sink());
    auto b = std::make_shared<BridgeConnection>("main", true, b_rec.sink());
    bridge.attach(a);
    bridge.attach(b);
    // handle() returns while the slow command still waits: it did not run here.
    bridge.handle(a, R"({"id":1,"cmd":"slow_call"})");
    bridge.handle(a, R"({"id":2,"cmd":"second_call"})");
    bridge.handle(a, R"({"id":3,"cmd":"third_call"})");
    // Another page is served while the first one's slow call runs.
    bridge.handle(b, R"({"id":1,"cmd":"other_page_call"})");
    // Waits for the second page's reply while the gate is still shut, so the pages must not queue
    // behind each other. waited_out, checked below, catches a reply that came only because the
    // slow call gave up.
    EXPECT_EQ(b_rec.answer(1)["ok"], true);
    {
        // open changes under the mutex; otherwise the slow call could test it, miss the notify and
        // sleep on until its limit.
        std::lock_guard g(gate.m);
        gate.open = true;
    }
    gate.cv.notify_all();
    // The third answer comes after the first two and page b has had its own, so from here no
    // handler is still writing and order can be read without the lock.
    EXPECT_EQ(a_rec.answer(3)["ok"], true);
    EXPECT_FALSE(gate.waited_out);
    EXPECT_NE(gate.ran_on, std::this_thread::get_id());
    std::vector<std::string> page_a;
    // The moment at which the other page's call was noted depends on the threads, so it is left
    // out and the order within page a is compared.
    for (const auto& c : gate.order)
        if (c != "other_page_call") page_a.push_back(c);
    EXPECT_EQ(page_a, (std::vector<std::string>{"slow_call", "second_call", "third_call"}));
    app->shutdown();
    g_gate = nullptr;
}

// Damaged copies of sound calls: whatever arrives, nothing crashes and no call is
// answered twice; a call whose id survives is answered.
TEST(Bridge, FuzzedMessagesNeverCrashOrGetTwoAnswers) {
    auto app = std::make_shared<App>();
    NoOps ops;
    Bridge bridge(app, ops);
    const std::vector<std::string> seeds = {
        R"({"id":7,"cmd":"engine_set","args":{"path":"denoise.strength","value":0.5}})",
        R"({"id":7,"cmd":"shell:event.emit","args":{"event":"x","payload":{"a":[1,2,{"b":null}]}}})",
        R"({"id":7,"cmd":"shell:event.listen","args":{"event":"engine:status"}})",
        R"({"id":7,"cmd":"settings_set","args":{"patch":{"startPage":"mic"}}})",
    };
    // These strain different parts of the parser: nesting past the limit, bytes that are not valid
    // UTF-8, loose quotes and brackets, a long run of text and a number too large for a double.
    const std::vector<std::string> inserts = {nested(300),  "\xff", "\xc0\x80", "\"", "\\", "{", "]",
                                              "null", std::string(70000, 'z'), "\xed\xa0\x80", ",", "1e999"};
    // mt19937 gives the same sequence with every standard library and the draws use plain modulo,
    // so a failing round comes back on the next run.
    std::mt19937 rng(20261217);
    for (int round = 0; round < 1500; ++round) {
        std::string text = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // at may equal the length, which suits insert and resize but not the overwrite; hence
            // the check in case 2.
            const std::size_t at = rng() % (text.size() + 1);
            // One of four kinds of damage: insert, cut off, overwrite one byte, append. Up to
            // three follow each other, so later edits hit text that is already damaged.
            switch (rng() % 4) {
                case 0: text.insert(at, inserts[rng() % inserts.size()]); break;
                case 1: text.resize(at); break;
                case 2:
                    if (at < text.size()) text[at] = static_cast<char>(rng() % 256);
                    break;
                default: text += inserts[rng() % inserts.size()]; break;
            }
        }
        Recorder rec;
        auto page = std::make_shared<BridgeConnection>("main", true, rec.sink());
        bridge.attach(page);
        bridge.handle(page, text);
        bridge.handle(page, R"({"id":-1,"cmd":"no_such_command"})");
        ASSERT_EQ(rec.answers(-1).size(), 1u);
        // Counts the answers to the damaged text with whatever id they carry, null included. The
        // closing call's -1 is left out.
        std::size_t answers = 0;
        {
            std::lock_guard g(rec.m);
            for (const auto& m : rec.got)
                if (m.contains("id") && m["id"] != -1) ++answers;
        }
        EXPECT_LE(answers, 1u) << text.substr(0, 80);
        // Damage after the id leaves the id readable: the call is answered.
        if (text.starts_with(R"({"id":7,")")) {
            // Text cut off after this prefix is no JSON and is answered with id null, which counts
            // here as well.
            EXPECT_EQ(answers, 1u) << text.substr(0, 80);
        }
        bridge.detach(page.get());
    }
    app->shutdown();
}

// A handler that throws: its call is answered with an error and the page's later
// calls still run, in order.
bool throwing_handler(App&, InvokeRequest&& req) {
    // The throw leaves req.reply unused, so the answer to this call has to come from the code that
    // called the handler.
    if (req.command == "throws") throw std::runtime_error("the handler failed");
    req.reply.resolve_json("\"" + req.command + "\"");
    return true;
}

TEST(Bridge, AThrowingHandlerIsAnsweredAndLaterCallsGoOn) {
    auto app = std::make_shared<App>();
    app->set_invoke_handler(&throwing_handler);
    NoOps ops;
    Bridge bridge(app, ops);
    Recorder rec;
    auto page = std::make_shared<BridgeConnection>("main", true, rec.sink());
    bridge.attach(page);
    for (int round = 0; round < 3; ++round) {
        // Each round has ids of its own (1 and 2, 11 and 12, 21 and 22), because the recorder
        // keeps the answers of the earlier rounds.
        const std::int64_t base = round * 10;
        bridge.handle(page, R"({"id":)" + std::to_string(base + 1) + R"(,"cmd":"throws"})");
        bridge.handle(page, R"({"id":)" + std::to_string(base + 2) + R"(,"cmd":"after"})");
        const auto failed = rec.answers(base + 1);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0]["ok"], false);
        EXPECT_NE(failed[0]["value"].get<std::string>().find("the handler failed"), std::string::npos) << failed[0];
        // This call was queued before the failure of the first was known, so its own answer shows
        // that the throw did not stall the page.
        EXPECT_EQ(rec.answer(base + 2), (nlohmann::json{{"id", base + 2}, {"ok", true}, {"value", "after"}}));
    }
    // The page's queue itself goes on past a task that throws.
    auto spawn = [&app](BridgeConnection::Task t) { app->spawn(std::move(t)); };
    for (int round = 0; round < 3; ++round) {
        page->run_in_order([] { throw std::runtime_error("a task failed"); }, spawn);
        // page and round are captured by value, since the task may run later on another thread.
        // Its answer shows that the queue moved on past the throwing task before it.
        page->run_in_order([page, round] { page->send(Bridge::answer_text(100 + round, true, "null")); }, spawn);
        EXPECT_EQ(rec.answers(100 + round).size(), 1u);
    }
    app->shutdown();
}

// The desktop window's file dialogs read their arguments before the desktop loop
// sees them: a wrong type is an error naming the key, never an exception.
TEST(HostOperations, FileDialogArgumentsAreReadWithTheirTypes) {
    struct Case {
        const char* args;
        const char* key;  // named in the error; nullptr: accepted
    };
    const Case cases[] = {
        {R"({"title":5})", "title"},
        {R"({"title":["Open"]})", "title"},
        {R"({"filters":[1]})", "filters"},
        {R"({"filters":{"name":"Audio"}})", "filters"},
        {R"({"filters":"wav"})", "filters"},
        {R"({"filters":[{"name":5,"extensions":["wav"]}]})", "filters"},
        {R"({"filters":[{"name":"Audio","extensions":"wav"}]})", "filters"},
        {R"({"filters":[{"name":"Audio","extensions":[1]}]})", "filters"},
        {R"({"defaultPath":{}})", "defaultPath"},
        {R"({"multiple":"yes"})", "multiple"},
        {R"({"directory":0})", "directory"},
        {R"({})", nullptr},
        {R"({"title":null,"filters":null})", nullptr},
        {R"({"title":"Import","multiple":false,"directory":false,"filters":[{"name":"Audio","extensions":["wav","mp3"]},{"extensions":[]}],"defaultPath":"take.wav"})",
         nullptr},
    };
    for (const char* op : {"dialog.open", "dialog.save"}) {
        for (const auto& c : cases) {
            auto r = read_file_dialog_request(op, nlohmann::json::parse(c.args));
            if (!c.key) {
                EXPECT_TRUE(r) << c.args << ": " << r.error();
                continue;
            }
            ASSERT_FALSE(r) << c.args;
            // The key is looked for with its backquotes, so the same word elsewhere in the message
            // does not count.
            EXPECT_NE(r.error().find(std::string("`") + c.key + "`"), std::string::npos) << r.error();
            EXPECT_NE(r.error().find(op), std::string::npos) << r.error();
        }
    }
    // Index 13 is the last case, the one with all five keys filled in. A case added before it
    // moves the index.
    auto full = read_file_dialog_request("dialog.save", nlohmann::json::parse(cases[13].args));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->title, "Import");
    EXPECT_EQ(full->default_path, "take.wav");
    ASSERT_EQ(full->filters.size(), 2u);
    EXPECT_EQ(full->filters[0].extensions, (std::vector<std::string>{"wav", "mp3"}));
    // The second filter came without a name and gets this one.
    EXPECT_EQ(full->filters[1].name, "Files");
}

// A page of the browser host, over its real WebSocket bridge.
class BridgePage {
public:
    // Connects as a page would: the upgrade request carries the page's origin and the token in a
    // cookie whose name includes the port. connect and handshake throw on failure, so a page that
    // is turned away fails the test here.
    BridgePage(std::uint16_t port, const std::string& token) : ws_(io_) {
        namespace net = boost::asio;
        namespace websocket = boost::beast::websocket;
        const auto address = net::ip::make_address("127.0.0.1");
        ws_.next_layer().connect({address, port});
        timeval tv{5, 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        const std::string cookie = "bnk_token_" + std::to_string(port) + "=" + token;
        ws_.set_option(websocket::stream_base::decorator([origin, cookie](websocket::request_type& req) {
            req.set(boost::beast::http::field::origin, origin);
            req.set(boost::beast::http::field::cookie, cookie);
        }));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/bridge");
    }
    // Sends one call and waits for its answer (null when none came).
    nlohmann::json call(std::int64_t id, const std::string& cmd, const nlohmann::json& args) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
        // Reads until the wanted id turns up and passes over events and other messages on the way.
        // Any read error ends the wait with null.
        for (;;) {
            boost::beast::flat_buffer buf;
            boost::beast::error_code ec;
            ws_.read(buf, ec);
            if (ec) return nullptr;
            // Parsing with exceptions switched off gives a discarded value for bad text, which is
            // no object and so is skipped.
            auto msg = nlohmann::json::parse(boost::beast::buffers_to_string(buf.data()), nullptr, false);
            if (msg.is_object() && msg.contains("id") && msg["id"] == id) return msg;
        }
    }

private:
    // Declared before ws_, which is built from it and has to be destroyed first.
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

// Every operation a page of the browser host may call, with each of its keys given a
// value of the wrong type: the call is answered with an error naming the key, and the
// host goes on answering.
TEST(BrowserHost, EveryShellOperationAnswersWrongArgumentTypesWithAnError) {
    auto app = std::make_shared<App>();
    app->add_window({.label = "main", .title = "Brannock"});
    auto host = BrowserHost::start(app, build_app_context(embedded_assets()));
    ASSERT_TRUE(host) << host.error();
    BridgePage page((*host)->port(), (*host)->token());
    struct Operation {
        std::string op;
        nlohmann::json good;  // well-typed arguments
    };
    const Operation ops[] = {
        {"event.listen", {{"event", "engine:status"}}},
        {"event.unlisten", {{"event", "engine:status"}}},
        {"event.emit", {{"event", "x"}, {"payload", 1}}},
        {"event.emit_to", {{"event", "x"}, {"target", "main"}, {"payload", 1}}},
        {"opener.open_url", {{"url", "https://example.com"}}},
        {"dialog.upload_begin", {{"name", "a.wav"}, {"size", 3}, {"keep", false}}},
        {"dialog.upload_chunk", {{"id", "u1"}, {"data", "AAAA"}}},
        {"dialog.upload_end", {{"id", "u1"}}},
        {"dialog.upload_cancel", {{"id", "u1"}}},
        {"dialog.save_target", {{"name", "a.wav"}}},
        {"dialog.download", {{"path", "/nowhere"}}},
        {"dialog.discard", {{"path", "/nowhere"}}},
    };
    // Tried on one key after another. For size the 5 is passed over, as it would be a fine size,
    // and for keep the true; -1.5 stays wrong for size.
    const nlohmann::json wrong[] = {5, -1.5, true, nlohmann::json::array({1}), {{"a", "b"}}};
    std::int64_t id = 0;
    for (const auto& o : ops) {
        for (const auto& [key, value] : o.good.items()) {
            if (key == "payload") continue;  // any value is a payload
            for (const auto& w : wrong) {
                // A value of the key's own type is not a wrong one.
                if ((w.is_boolean() && value.is_boolean()) || (w.is_number_integer() && value.is_number_integer() && w.get<long long>() >= 0))
                    continue;
                // Starts from the good arguments and spoils one key, so the error can be about
                // that key alone.
                nlohmann::json args = o.good;
                args[key] = w;
                const auto a = page.call(++id, "shell:" + o.op, args);
                ASSERT_TRUE(a.is_object()) << o.op << " " << args.dump();
                EXPECT_EQ(a["ok"], false) << o.op << " " << args.dump();
                // u1 names no upload that was begun, yet a bad data value must still be reported
                // as data, so the types have to be read before the id is looked up.
                EXPECT_NE(a["value"].dump().find(key), std::string::npos) << o.op << ": " << a["value"];
            }
        }
    }
    // Operations without arguments ignore what they get and answer as usual.
    for (const char* op : {"window.label", "window.title", "window.is_visible", "app.version", "app.name",
                           "window.get_all_windows", "window.inner_size", "dialog.open", "no.such_op"}) {
        for (const auto& w : wrong) {
            // An answer is all that is asked for here, whatever its outcome; even no.such_op has
            // to get one.
            const auto a = page.call(++id, std::string("shell:") + op, {{"title", w}, {"width", w}});
            ASSERT_TRUE(a.is_object()) << op;
        }
    }
    // The host still serves the page, and a well-typed upload lands in its folder.
    const auto begun = page.call(++id, "shell:dialog.upload_begin", {{"name", "../a.wav"}, {"size", 3}});
    ASSERT_EQ(begun["ok"], true) << begun;
    // AAAA decodes to three zero bytes, which matches the announced size of 3.
    EXPECT_EQ(page.call(++id, "shell:dialog.upload_chunk", {{"id", begun["value"]}, {"data", "AAAA"}})["ok"], true);
    const auto up = page.call(++id, "shell:dialog.upload_end", {{"id", begun["value"]}});
    ASSERT_EQ(up["ok"], true) << up;
    // The folder part of the given name, ../, is dropped.
    EXPECT_EQ(std::filesystem::path(up["value"].get<std::string>()).filename(), "a.wav");
    EXPECT_EQ(page.call(++id, "shell:dialog.discard", {{"path", up["value"]}})["ok"], true);
    EXPECT_FALSE(std::filesystem::exists(up["value"].get<std::string>()));
    (*host)->stop();
    app->shutdown();
}

// ---- the browser host under descriptor pressure ----

std::size_t open_descriptors() {
    // The listing itself holds a descriptor open while it runs, so the count includes that one.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// CPU time (clock ticks) of this process's thread named `name`, read through a file
// opened beforehand, so it still reads when no descriptor is left.
class ThreadTicks {
public:
    explicit ThreadTicks(const std::string& name) {
        // A thread names itself once it runs: look again until it has.
        (void)bnk::test::eventually(
            [&] {
                // Each thread has a folder under task whose comm file holds its name. If none
                // matches within 10 s, stat_ stays closed and read gives -1.
                for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                    std::ifstream comm(task.path() / "comm");
                    std::string c;
                    std::getline(comm, c);
                    if (c == name) stat_.open(task.path() / "stat");
                    if (stat_.is_open()) return true;
                }
                return false;
            },
            std::chrono::seconds(10));
    }
    long read() {
        if (!stat_.is_open()) return -1;
        stat_.clear();
        // Going back to the start reads the file anew through the descriptor already held, which
        // gives the current figures.
        stat_.seekg(0);
        std::string text((std::istreambuf_iterator<char>(stat_)), {});
        // A thread name may hold spaces or brackets, so the fields are split after the last
        // closing bracket. The first one left is field 3, the state, which makes f[11] and f[12]
        // fields 14 and 15, the user and the system time.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
        return std::stol(f.at(11)) + std::stol(f.at(12));
    }

private:
    std::ifstream stat_;
};

// Puts the descriptor limit back however the test ends.
struct LimitGuard {
    rlimit old{};
    LimitGuard() { ::getrlimit(RLIMIT_NOFILE, &old); }
    // This works because the test lowers the soft limit alone; an unprivileged process may raise
    // that again up to the hard limit.
    ~LimitGuard() { ::setrlimit(RLIMIT_NOFILE, &old); }
};

bool connect_to(int fd, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection once it is in the listen queue, so this can succeed
    // before the server accepts it.
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// One request on a fresh connection; the reply's text ("" when none came within 2 s).
std::string http_get(std::uint16_t port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a free descriptor the reply is empty, which callers see as not served.
    if (fd < 0) return {};
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (connect_to(fd, port)) {
        // Connection: close asks the server to end the stream, and that end is what stops the
        // receive loop. On a connection kept open the loop would sit out its 2 s timeout.
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a connection the server has already closed into an error instead of a
        // SIGPIPE, which would kill the test program.
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

// Asks again until the reply is a redirect, for up to 20 s. The last reply is returned either way,
// so if none was a redirect the caller's own check fails on it.
std::string served_again(std::uint16_t port, const std::string& token) {
    std::string reply;
    (void)bnk::test::eventually(
        [&] {
            reply = http_get(port, "/?t=" + token);
            return reply.find("303 See Other") != std::string::npos;
        },
        std::chrono::seconds(20));
    return reply;
}

TEST(BrowserHost, OutOfDescriptorsItWaitsInsteadOfSpinningAndThenServesAgain) {
    auto app = std::make_shared<App>();
    auto host = BrowserHost::start(app, build_app_context(embedded_assets()));
    ASSERT_TRUE(host) << host.error();
    const std::uint16_t port = (*host)->port();
    // The clients' own descriptors are taken first; then the limit leaves the host
    // almost none, and their connections wait in the listen queue.
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ThreadTicks ticks("bnk-browser");
    long before = 0, spent = 0;
    {
        LimitGuard guard;
        rlimit low = guard.old;
        // The host runs inside this process, so the limit binds both. Three above the count leave
        // room for a few accepts out of 40; the other connections meet an accept that fails.
        low.rlim_cur = open_descriptors() + 3;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd : clients) connect_to(fd, port);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the first refused accept
        before = ticks.read();
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the spell whose CPU time is measured
        spent = ticks.read() - before;
    }
    for (int fd : clients) ::close(fd);
    // A loop that accepted again at once would burn the whole second (~100 ticks).
    EXPECT_GE(before, 0);
    // 20 ticks are about a fifth of the measured second. The check before this one makes sure the
    // thread was found, since read gives -1 otherwise and the difference would mean nothing.
    EXPECT_LT(spent, 20);
    EXPECT_NE(served_again(port, (*host)->token()).find("303 See Other"), std::string::npos);
    (*host)->stop();
    app->shutdown();
}

TEST(BrowserHost, KeepsAConnectionCapAndRedirectsOnlyToItsOwnPaths) {
    auto app = std::make_shared<App>();
    auto host = BrowserHost::start(app, build_app_context(embedded_assets()));
    ASSERT_TRUE(host) << host.error();
    const std::uint16_t port = (*host)->port();
    const std::string token = (*host)->token();
    std::vector<int> idle;
    for (int i = 0; i < 160; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(connect_to(fd, port));
        idle.push_back(fd);
    }
    // Past the cap, connections are closed as they come: their reads end as soon as the
    // server has taken them.
    int closed = 0;
    EXPECT_TRUE(bnk::test::eventually([&] {
        // Counted anew on each sweep, because a closed connection reads as 0 every time. One that
        // is open and silent gives -1 under MSG_DONTWAIT and is not counted.
        closed = 0;
        for (int fd : idle) {
            char c;
            const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
            if (n == 0) ++closed;
        }
        // With a cap of 128, at least 32 of the 160 have to be closed. The check after the wait
        // allows at most 60, so at least 100 must have been kept.
        return closed >= 160 - 128;
    }, std::chrono::seconds(20)));
    EXPECT_LE(closed, 160 - 100);
    // Once they have sat idle for a few seconds, a newcomer is let in by closing the oldest.
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    // The idle sockets are still open on this side, so these requests arrive while the cap is
    // filled.
    for (int i = 0; i < 3; ++i) EXPECT_NE(http_get(port, "/?t=" + token).find("303 See Other"), std::string::npos) << i;
    for (int fd : idle) ::close(fd);
    EXPECT_NE(served_again(port, token).find("303 See Other"), std::string::npos);

    struct Case {
        std::string target;
        std::string location;
    };
    // The token is taken out of the query and the rest is kept. A browser would read a target that
    // starts with two slashes, or with a slash and a backslash, as the address of another host, so
    // those become a plain /.
    const Case cases[] = {
        {"//evil.example/?t=" + token, "/"},
        {"/\\evil.example/?t=" + token, "/"},
        {"/settings?x=1&t=" + token, "/settings?x=1"},
        {"/?t=" + token + "&window=speak", "/?window=speak"},
    };
    for (const auto& c : cases) {
        const std::string reply = http_get(port, c.target);
        // With the line ends around it the whole header has to match, so a longer address that
        // merely begins the same would fail.
        EXPECT_NE(reply.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << c.target << "\n" << reply;
    }
    (*host)->stop();
    app->shutdown();
}

// A fresh folder of this test's own, removed at the end.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        // mkdtemp writes the chosen name over the X letters, so it needs a string of its own that
        // can be changed.
        std::string t = (std::filesystem::temp_directory_path() / "bnk-kept-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

void write_text(const std::filesystem::path& p, const std::string& text, mode_t mode) {
    // Removed first, so the text does not go through a link or into a file with old permissions.
    // The mode is set at the end and so does not depend on the umask.
    std::filesystem::remove(p);
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
}

// Only a private file of this user with a port and a token is taken for the address a
// page knows; what is kept is written owner-only, also over a file others could read.
TEST(KeptAddress, ReadOnlyFromAPrivateFileWithAPortAndAToken) {
    TempFolder dir;
    const auto file = dir.path / "brannock-browser.json";
    const std::string token(64, 'a');
    ASSERT_TRUE(keep_address(file, {4711, token}));
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = read_kept_address(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->port, 4711);
    EXPECT_EQ(back->token, token);

    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
    };
    // Each entry spoils a good file in one way. Ports run from 1 to 65535, so 0, 65536 and -1 are
    // out, and a token of the right length is still refused in upper case.
    const Case refused[] = {
        {"readable by others", R"({"port": 4711, "token": ")" + token + R"("})", 0644},
        {"port 0", R"({"port": 0, "token": ")" + token + R"("})", 0600},
        {"port past 65535", R"({"port": 65536, "token": ")" + token + R"("})", 0600},
        {"negative port", R"({"port": -1, "token": ")" + token + R"("})", 0600},
        {"short token", R"({"port": 4711, "token": "abc"})", 0600},
        {"upper-case token", R"({"port": 4711, "token": ")" + std::string(64, 'A') + R"("})", 0600},
        {"no token", R"({"port": 4711})", 0600},
        {"not JSON", "port=4711", 0600},
        {"empty", "", 0600},
    };
    for (const auto& c : refused) {
        write_text(file, c.text, c.mode);
        EXPECT_FALSE(read_kept_address(file)) << c.what;
    }
    EXPECT_FALSE(read_kept_address(dir.path / "missing.json"));
    // A link is not followed, even to a good file.
    const auto good = dir.path / "good.json";
    // This file is private and complete, so the refusal below is due to the link and not to what
    // it points to.
    ASSERT_TRUE(keep_address(good, {4711, token}));
    std::filesystem::remove(file);
    std::filesystem::create_symlink(good, file);
    EXPECT_FALSE(read_kept_address(file));
    std::filesystem::remove(file);

    write_text(file, "{}", 0644);
    // The old file was open to others with mode 0644; the kept one must not take that mode over.
    ASSERT_TRUE(keep_address(file, {4712, token}));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_kept_address(file)->port, 4712);
}

// The file in the layout the test harness and the page tests read; a member of another
// kind or a missing one is refused, other members are passed over, a repeated key keeps
// its last value.
TEST(KeptAddress, WrittenInItsLayoutAndReadMemberByKind) {
    TempFolder dir;
    const auto file = dir.path / "brannock-browser.json";
    const std::string token(64, 'b');
    ASSERT_TRUE(keep_address(file, {65535, token}));
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Compared byte for byte, with two spaces of indentation and a final line break.
    EXPECT_EQ(text, "{\n  \"port\": 65535,\n  \"token\": \"" + token + "\"\n}\n");

    const std::string t = "\"" + token + "\"";
    // 4711.0 is refused although it is whole, because it is not written as an integer, and a
    // quoted port is not converted. Where port is given as 9 and then as 4711, the later one
    // counts.
    const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
        {R"({"port": "4711", "token": )" + t + "}", std::nullopt},
        {R"({"port": 4711.0, "token": )" + t + "}", std::nullopt},
        {R"({"port": 4711, "token": 7})", std::nullopt},
        {R"({"token": )" + t + "}", std::nullopt},
        {"[4711, " + t + "]", std::nullopt},
        {R"({"port": 1, "token": )" + t + R"(, "more": [1]})", 1},
        {R"({"port": 9, "token": )" + t + R"(, "port": 4711})", 4711},
    };
    for (const auto& [body, port] : cases) {
        write_text(file, body, 0600);
        const auto back = read_kept_address(file);
        // A refused file becomes nullopt and compares equal to an expected nullopt, so one check
        // covers both outcomes.
        EXPECT_EQ(back ? std::optional<std::uint16_t>(back->port) : std::nullopt, port) << body;
    }
}

using EnvGuard = bnk::test::EnvVar;

TEST(KeptAddress, LivesOnlyInThePrivateRuntimeFolder) {
    TempFolder dir;
    const auto run = dir.path / "run";
    std::filesystem::create_directory(run);
    ::chmod(run.c_str(), 0700);
    // Points the config folder into the test's own folder as well, so the result does not depend
    // on the user's.
    EnvGuard config("XDG_CONFIG_HOME", (dir.path / "config").string());
    {
        EnvGuard runtime("XDG_RUNTIME_DIR", run.string());
        EXPECT_EQ(kept_address_path(), run / "brannock-browser.json");
    }
    // A runtime folder others may enter, or none: nothing is kept, not even in the data folder.
    ::chmod(run.c_str(), 0755);
    // The first value names the folder that others may now enter; the second stands for having no
    // runtime folder at all.
    for (const auto& value : {std::optional<std::string>(run.string()), std::optional<std::string>()}) {
        EnvGuard runtime("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(kept_address_path(), std::nullopt);
    }
}

// The port a page knows is reused when free; when something else holds it the host
// takes a free one if allowed, and otherwise the start fails and says why.
TEST(BrowserHost, ATakenPortIsGivenUpForAFreeOneOnlyWhenAllowed) {
    auto app = std::make_shared<App>();
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the system picks a free port, which getsockname reads back below.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening holds the port firmly: the host cannot bind it even if it asks for address reuse.
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t taken = ntohs(a.sin_port);
    const std::string token(64, 'b');

    auto strict = BrowserHost::start(app, build_app_context(embedded_assets()), {.port = taken, .token = token});
    ASSERT_FALSE(strict);
    EXPECT_TRUE(strict.error().starts_with("The browser front-end could not listen on 127.0.0.1 port " +
                                           std::to_string(taken) + ": "))
        << strict.error();

    auto moved = BrowserHost::start(app, build_app_context(embedded_assets()),
                                    {.port = taken, .token = token, .any_port_if_taken = true});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_NE((*moved)->port(), taken);
    EXPECT_EQ((*moved)->token(), token);
    EXPECT_NE(http_get((*moved)->port(), "/?t=" + token).find("303 See Other"), std::string::npos);
    // Taken before the stop, so the next host can ask for the same port.
    const std::uint16_t port = (*moved)->port();
    (*moved)->stop();
    ::close(holder);

    // Free again: the same port and token serve a new host at once.
    auto again = BrowserHost::start(app, build_app_context(embedded_assets()),
                                    {.port = port, .token = token, .any_port_if_taken = true});
    ASSERT_TRUE(again) << again.error();
    // any_port_if_taken is set, so a successful start alone would prove little. The equal port
    // shows that the one just released could be bound again at once.
    EXPECT_EQ((*again)->port(), port);
    EXPECT_NE(http_get(port, "/?t=" + token).find("303 See Other"), std::string::npos);
    (*again)->stop();
    app->shutdown();
}

}  // namespace
}  // namespace bnk::shell
