#include "looper/amp.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/engine_shared.hpp"
#include "engine/looper/node.hpp"
#include "looper/mod.hpp"
#include "settings/files.hpp"
#include "settings/paths.hpp"

namespace bnk::looper {

namespace fs = std::filesystem;
using Cmd = engine::looper::LooperCommand;

namespace {

// The instrument input's loaders plug in here; until then every file is refused with
// this text after it has been read.
constexpr std::string_view kNoLoader = "the instrument's model loader is not part of this build";

Status send_object(LooperShared& l, Cmd::Kind kind) {
    Cmd c;
    c.kind = kind;
    std::lock_guard g(l.port->lock());
    return l.port->send(std::move(c));
}

}  // namespace

std::string model_name(std::string_view path) {
    const fs::path p{std::string(path)};
    std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

Status load_amp_model(LooperShared& looper, const std::optional<std::string>& path) {
    if (!path) {
        if (auto st = send_object(looper, Cmd::Kind::SetAmpModel); !st) return st;
        std::lock_guard g(looper.runtime_m);
        looper.rt.model.reset();
        looper.rt.model_path.reset();
        looper.rt.model_error.reset();
        return {};
    }
    auto bytes = settings::read_file_bytes(*path);
    if (!bytes) return fail(fmt::format("Could not read {}: {}", *path, bytes.error()));
    return fail(fmt::format("{}: {}", *path, kNoLoader));
}

Status load_cabinet(LooperShared& looper, const std::optional<std::string>& path) {
    if (!path) {
        if (auto st = send_object(looper, Cmd::Kind::SetCab); !st) return st;
        std::lock_guard g(looper.runtime_m);
        looper.rt.cab.reset();
        looper.rt.cab_path.reset();
        looper.rt.cab_error.reset();
        return {};
    }
    auto bytes = settings::read_file_bytes(*path);
    if (!bytes) return fail(fmt::format("Could not read {}: {}", *path, bytes.error()));
    return fail(fmt::format("{}: {}", *path, kNoLoader));
}

Status check_local_file(std::string_view setting, const std::string& path) {
    const auto refuse = [&] {
        return fail(fmt::format("{} must be a local file in the application's data folder or your home folder",
                                setting));
    };
    if (path.find("://") != std::string::npos || path.starts_with("\\\\") || path.starts_with("//")) return refuse();
    const fs::path p{path};
    if (!p.is_absolute()) return refuse();
    std::error_code ec;
    const fs::path real = fs::canonical(p, ec);
    if (ec || !fs::is_regular_file(real, ec)) return refuse();
    std::vector<fs::path> roots;
    if (auto d = settings::app_data_dir()) roots.push_back(*d);
    if (const char* home = std::getenv("HOME"); home && *home) roots.emplace_back(home);
    for (const auto& r : roots) {
        const fs::path root = fs::weakly_canonical(r, ec);
        if (ec) continue;
        auto rel = real.lexically_relative(root);
        if (!rel.empty() && *rel.begin() != "..") return {};
    }
    return refuse();
}

}  // namespace bnk::looper
