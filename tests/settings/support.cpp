/*
 * Keeps the process's log records in one list behind a mutex and builds a temporary folder tree
 * for each ScratchDir test. The logger goes in during static initialization; SetUp stops if that
 * failed, and empties the list as its last step, so a test begins with no records from earlier
 * ones.
 */
#include "support.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

namespace bnk::settings::test {

namespace {

std::mutex g_mutex;
std::vector<LogRecord> g_records;

class CaptureLogger final : public bnk::log::Logger {
public:
    bool enabled(bnk::log::Level, std::string_view) const override { return true; }
    void log(bnk::log::Level level, std::string_view target, std::string_view message) override {
        // Threads started by a test may log too, and push_back can move the whole vector.
        std::lock_guard lock(g_mutex);
        g_records.push_back({level, std::string(target), std::string(message)});
    }
    void flush() override {}
};

// One logger per process: installed before any test runs.
const bool g_installed = bnk::log::install(std::make_unique<CaptureLogger>(), bnk::log::Level::Trace);

}  // namespace

std::vector<LogRecord> logged() {
    std::lock_guard lock(g_mutex);
    // The copy is made while the lock is held, so callers can walk it during further logging.
    return g_records;
}

void clear_log() {
    std::lock_guard lock(g_mutex);
    g_records.clear();
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void ScratchDir::SetUp() {
    ASSERT_TRUE(g_installed) << "another logger was installed first";
    // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
    // real name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "bnk-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    dir = root / "files";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(root / "home" / ".config");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
    clear_log();
}

void ScratchDir::TearDown() {
    // With an error code, a failed cleanup does not throw.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace bnk::settings::test
