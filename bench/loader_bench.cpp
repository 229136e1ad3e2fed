// The data-file loader at its limits: a settings.json of the full 64 MiB that a data
// file may hold, one byte more (refused before it is read), and a FIFO, a device link
// and a socket in the file's place, which must be refused at once instead of blocking
// start-up.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "log/log.hpp"
#include "settings_files/files.hpp"
#include "settings/mod.hpp"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir() {
    const fs::path dir = fs::temp_directory_path() / ("bnk-loader-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

// A settings.json of exactly `bytes`: real settings and a long list of overrides.
void write_settings_of_size(const fs::path& path, std::uint64_t bytes) {
    const std::string head = "{\n  \"startPage\": \"mixer\",\n  \"listenOverrides\": [\n";
    const std::string tail = "\n  ]\n}";
    const std::string item = "    \"" + std::string(90, 'o') + "\"";
    std::string text = head;
    text.reserve(bytes);
    while (text.size() + item.size() + 2 + tail.size() < bytes) {
        if (text.size() > head.size()) text += ",\n";
        text += item;
    }
    text += tail;
    // Pad inside the last text so the file has exactly the size asked for.
    const std::size_t pad = bytes - text.size();
    text.insert(text.size() - tail.size() - 1, std::string(pad, 'p'));
    std::ofstream(path, std::ios::binary) << text;
}

void BM_LoadSettingsAtTheCap(benchmark::State& state) {
    const fs::path path = bench_dir() / "settings.json";
    const std::uint64_t bytes = bnk::settings::kDataFileCap + static_cast<std::uint64_t>(state.range(0));
    write_settings_of_size(path, bytes);
    for (auto _ : state) {
        auto s = bnk::settings::read_settings_file(path);
        benchmark::DoNotOptimize(s);
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * static_cast<std::int64_t>(state.iterations()));
    std::error_code ec;
    fs::remove_all(path.parent_path(), ec);
}
// 0: the largest file that is read; 1: one byte over, refused from its size alone.
BENCHMARK(BM_LoadSettingsAtTheCap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

enum class Kind { Fifo, DevZero, Socket };

void BM_LoadSettingsFromANonFile(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const fs::path dir = bench_dir();
    const fs::path path = dir / "settings.json";
    int sock = -1;
    switch (kind) {
        case Kind::Fifo: ::mkfifo(path.c_str(), 0600); break;
        case Kind::DevZero: fs::create_symlink("/dev/zero", path); break;
        case Kind::Socket: {
            sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            (void)::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            break;
        }
    }
    for (auto _ : state) {
        auto s = bnk::settings::read_settings_file(path);
        benchmark::DoNotOptimize(s);
    }
    if (sock >= 0) ::close(sock);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_LoadSettingsFromANonFile)
    ->Arg(static_cast<int>(Kind::Fifo))
    ->Arg(static_cast<int>(Kind::DevZero))
    ->Arg(static_cast<int>(Kind::Socket))
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
