#include "audiosetup/naming.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "audiosetup/mod.hpp"
#include "audiosetup/store.hpp"
#include "log/log.hpp"
#include "json/reader_record.hpp"
#include "platform/audio.hpp"
#include "platform/elevation.hpp"
#include "platform/platform.hpp"
#include "settings_files/files.hpp"
#include "soundboard/library.hpp"

// The helper request's rename orders; the descriptor sits with the type, where lookup finds it.
namespace bnk::platform {

const bnk::json::RecordDesc<Rename>& record_descriptor(std::type_identity<Rename>) {
    static const bnk::json::FieldDesc<Rename> fields[] = {
        bnk::json::field<&Rename::id>("id", bnk::json::Presence::Required),
        bnk::json::field<&Rename::flow>("flow", bnk::json::Presence::Required),
        bnk::json::field<&Rename::from>("from", bnk::json::Presence::Required),
        bnk::json::field<&Rename::to>("to", bnk::json::Presence::Required),
    };
    static const bnk::json::RecordDesc<Rename> desc{"struct Rename", "struct Rename with 4 elements", [] { return Rename{}; },
                                               fields};
    return desc;
}

}  // namespace bnk::platform

namespace bnk::audiosetup {

namespace bj = bnk::json;

const bj::RecordDesc<HelperRequest>& record_descriptor(std::type_identity<HelperRequest>) {
    static const bj::FieldDesc<HelperRequest> fields[] = {
        bj::field<&HelperRequest::renames>("renames", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<HelperRequest> desc{"struct HelperRequest", "struct HelperRequest with 1 element",
                                                    [] { return HelperRequest{}; }, fields};
    return desc;
}

const bj::RecordDesc<RenameResult>& record_descriptor(std::type_identity<RenameResult>) {
    static const bj::FieldDesc<RenameResult> fields[] = {
        bj::field<&RenameResult::id>("id", bj::Presence::Required),
        bj::field<&RenameResult::from>("from", bj::Presence::Required),
        bj::field<&RenameResult::to>("to", bj::Presence::Required),
        bj::field<&RenameResult::ok>("ok", bj::Presence::Required),
        bj::field<&RenameResult::how>("how", bj::Presence::ObjectOptional),
        bj::field<&RenameResult::error>("error", bj::Presence::ObjectOptional),
    };
    static const bj::RecordDesc<RenameResult> desc{"struct RenameResult", "struct RenameResult with 6 elements",
                                                   [] { return RenameResult{}; }, fields};
    return desc;
}

Result<std::vector<RenameResult>> RenameResult::read_list(std::string_view text) {
    auto r = bj::read_text_document<std::vector<RenameResult>>(
        text, [](bj::TextReader& rd) { return bj::Codec<std::vector<RenameResult>>::text(rd); });
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

std::string RenameResult::list_to_json(const std::vector<RenameResult>& list) {
    bj::Writer w(bj::Layout::Pretty, 512);
    bj::Codec<std::vector<RenameResult>>::write(w, list);
    return w.take();
}

Result<std::string> HelperRequest::to_json(const std::vector<platform::Rename>& renames) {
    return bj::record_text(HelperRequest{renames}, bj::Layout::Compact, 256);
}

Result<HelperRequest> HelperRequest::read(std::string_view text) {
    auto r = bj::read_text_document<HelperRequest>(
        text, [](bj::TextReader& rd) { return bj::read_record_text(rd, bj::descriptor_of<HelperRequest>()); });
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

namespace {

Result<std::string> read_endpoint_name(platform::AudioSystem& audio, const std::string& id) {
    auto en = audio.create_enumerator();
    if (!en) return fail("Could not open the audio device enumerator: " + en.error().describe());
    auto dev = (*en)->device(id);
    if (!dev || !*dev)
        return fail(fmt::format("The device {} was not found: {}", id, dev ? std::string("no device") : dev.error().describe()));
    auto props = (*dev)->properties();
    if (!props) return fail("Could not read the device's properties: " + props.error().describe());
    if (!props->device_desc || props->device_desc->empty()) return fail("The device has no name");
    return *props->device_desc;
}

RenameResult rename_one(platform::AudioSystem& audio, const platform::Rename& order) {
    RenameResult r{order.id, order.from, order.to, false, std::nullopt, std::nullopt};
    auto policy = audio.system_endpoint_policy();
    if (!policy || !*policy) {
        r.error = fmt::format("The sound system refused the renaming: {}",
                              policy ? std::string("no interface") : policy.error().describe());
        return r;
    }
    if (auto en = audio.create_enumerator(); en) {
        if (auto d = (*en)->device(order.id); !d || !*d) {
            r.error = fmt::format("The device {} was not found: {}", order.id,
                                  d ? std::string("no device") : d.error().describe());
            return r;
        }
    }
    if (auto s = (*policy)->set_device_description(order.id, order.to); !s) {
        r.error = "The sound system refused the new name: " + s.error().describe();
        return r;
    }
    auto back = read_endpoint_name(audio, order.id);
    if (!back) r.error = "The new name could not be read back: " + back.error();
    else if (*back != order.to) r.error = fmt::format("The system accepted the new name but still calls it \"{}\"", *back);
    else {
        r.ok = true;
        r.how = "propertyStore";
    }
    return r;
}

// Creates a file for writing that did not exist, owner-only, never through a link.
Status write_new_file(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("Could not write {}: {}", settings::path_text(path), settings::errno_text(errno)));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(fmt::format("Could not write {}: {}", settings::path_text(path), settings::errno_text(err)));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
}

Result<std::string> read_no_follow(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(settings::errno_text(errno));
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return fail(settings::errno_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::uint32_t name_virtual_devices(std::span<const std::string> args, platform::AudioSystem& audio, bool elevated) {
    auto it = std::find(args.begin(), args.end(), std::string("--name-devices"));
    if (it == args.end() || std::distance(it, args.end()) < 3) {
        std::fputs("usage: brannock --name-devices <request.json> <result.json>\n", stderr);
        return 3;
    }
    const std::filesystem::path request = *(it + 1);
    const std::filesystem::path result = *(it + 2);
    // "-": the request comes on standard input and the results go to standard output,
    // so an elevated caller needs no files at all.
    const bool piped = result == "-";
    auto answer = [&](const std::string& text) {
        if (piped) std::fputs(text.c_str(), stdout), std::fflush(stdout);
        // The elevated step runs with more rights than its caller: the result is a
        // fresh file, never written through a link planted in its place.
        else if (auto w = write_new_file(result, text); !w) log::warn(kNamesLog, "name-devices: {}", w.error());
    };
    if (!elevated) {
        answer("[]");
        return 2;
    }
    Result<std::string> text = fail("");
    if (request == "-") {
        std::string in;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) in.append(buf, n);
        text = std::move(in);
    } else {
        text = read_no_follow(request);
    }
    if (!text) return 3;
    auto req = HelperRequest::read(*text);
    if (!req) return 3;
    std::vector<RenameResult> results;
    for (const auto& order : req->renames) {
        results.push_back(rename_one(audio, order));
        const auto& r = results.back();
        log::info(kNamesLog, "name-devices: {} \"{}\" -> \"{}\": {}", r.id, r.from, r.to,
                  r.ok ? r.how.value_or("") : r.error.value_or(""));
    }
    answer(RenameResult::list_to_json(results));
    return std::any_of(results.begin(), results.end(), [](const RenameResult& r) { return !r.ok; }) ? 1 : 0;
}

Result<std::vector<RenameResult>> run_naming_helper(const std::shared_ptr<platform::Platform>& platform,
                                                   const std::vector<platform::Rename>& renames) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("Could not find Brannock's own program file: " + ec.message());
    // A fresh owner-only folder: nobody else can plant or swap the two files.
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "brannock-names-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return fail(fmt::format("Could not write {}: {}", pattern, settings::errno_text(errno)));
    const std::filesystem::path folder = pattern;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        platform->clock().system_now().time_since_epoch()).count();
    const std::string stem = fmt::format("{}-{}", ::getpid(), ms);
    const auto request = folder / ("brannock-names-" + stem + ".json");
    const auto result = folder / ("brannock-names-" + stem + "-result.json");
    auto cleanup = [&] {
        std::error_code e;
        std::filesystem::remove(request, e);
        std::filesystem::remove(result, e);
        std::filesystem::remove(folder, e);
    };
    auto text = HelperRequest::to_json(renames);
    if (!text) {
        cleanup();
        return fail(text.error());
    }
    if (auto w = write_new_file(request, *text); !w) {
        cleanup();
        return fail(w.error());
    }
    platform::ElevatedRequest step;
    step.exe = exe;
    step.args = {"--name-devices", request.string(), result.string()};
    step.output_limit = 0;
    // Endpoint names live in the user's own sound server where no rights are needed.
    step.session_only = true;
    auto run = platform::elevation_of(platform).run_elevated(step);
    auto code = run ? std::expected<std::uint32_t, platform::ElevationError>(run->exit_code)
                    : std::unexpected(run.error());
    std::vector<RenameResult> list;
    if (auto body = read_no_follow(result))
        if (auto parsed = RenameResult::read_list(*body)) list = std::move(*parsed);
    cleanup();
    if (!code) {
        if (code.error().cancelled) return fail("The administrator prompt was cancelled; nothing was changed.");
        // Renames the step reported before it died are real and must be remembered.
        if (code.error().no_exit_code && !list.empty()) return list;
        if (code.error().no_exit_code)
            return fail(fmt::format("The naming step stopped ({}); nothing was renamed.", code.error().message));
        return fail(fmt::format("Could not start {}: {}", settings::path_text(exe), code.error().message));
    }
    if ((*code == 0 || *code == 1) && !list.empty()) return list;
    if (*code == 2) return fail("The system did not give the naming step administrator rights; nothing was renamed.");
    return fail(fmt::format("The naming step stopped (exit code {}); nothing was renamed.", *code));
}

// ---- the store operations ----

Status apply_device_names(AudioSetupShared& s) {
    std::lock_guard names(s.names_m);
    auto endpoints = list_audio_endpoints(s.platform->audio());
    if (!endpoints) return fail(endpoints.error());
    const auto renames = platform::plan_cable_renames(*endpoints);
    if (renames.empty()) {
        s.push_note("The Brannock devices already have their names.");
        return {};
    }
    auto results = run_naming_helper(s.platform, renames);
    if (!results) return fail(results.error());
    NameStore store = lenient_load_device_names();
    const std::string at = soundboard::now_utc_parts();
    std::string done, failed;
    for (const auto& r : *results) {
        if (!r.ok) {
            failed += fmt::format("{}\"{}\": {}", failed.empty() ? "" : "; ", r.from, r.error.value_or(""));
            continue;
        }
        auto order = std::find_if(renames.begin(), renames.end(), [&](const platform::Rename& x) { return x.id == r.id; });
        if (order == renames.end()) continue;
        auto entry = std::find_if(store.originals.begin(), store.originals.end(), [&](const Original& o) { return o.id == r.id; });
        if (entry != store.originals.end()) {
            entry->ours = order->to;
            entry->named = true;
        } else {
            store.originals.push_back({order->id, order->flow, order->from, order->to, true, at});
        }
        done += fmt::format("{}\"{}\" is now \"{}\"", done.empty() ? "" : ", ", r.from, r.to);
    }
    if (auto path = device_names_path())
        if (auto saved = NameStore::save(*path, store); !saved) return saved;
    if (!done.empty())
        s.push_note(fmt::format("Renamed on the system: {}. Apps that were open may show the new names after a restart.", done));
    if (!failed.empty())
        return fail(fmt::format("The system did not take every name: {}. Brannock still shows its names; nothing else changes.",
                                failed));
    return {};
}

Status restore_device_names(AudioSetupShared& s) {
    std::lock_guard names(s.names_m);
    NameStore store = lenient_load_device_names();
    auto endpoints = list_audio_endpoints(s.platform->audio());
    if (!endpoints) return fail(endpoints.error());
    const auto orders = restore_renames(store.originals, *endpoints);
    const auto path = device_names_path();
    if (orders.empty()) {
        store.originals.clear();
        if (path)
            if (auto saved = NameStore::save(*path, store); !saved) return saved;
        s.push_note("Nothing to put back: the devices already have their original names.");
        return {};
    }
    auto results = run_naming_helper(s.platform, orders);
    if (!results) return fail(results.error());
    std::string failed;
    for (const auto& r : *results) {
        if (r.ok) store.forget(r.id);
        else failed += fmt::format("{}\"{}\": {}", failed.empty() ? "" : "; ", r.from, r.error.value_or(""));
    }
    if (path)
        if (auto saved = NameStore::save(*path, store); !saved) return saved;
    if (!failed.empty()) return fail("Some names did not go back: " + failed);
    s.push_note("The devices have their original names again.");
    return {};
}

}  // namespace bnk::audiosetup
