/*
 * Runs small shell scripts through the Linux elevation code and checks what comes back: exit code,
 * captured output, or an error that is turned into user text. A request carries program, arguments
 * and input; it goes either straight to the program or through a launcher script that plays the
 * prompt. The simulated counterpart is driven by a scripted answer and result, which must be set
 * before each run, and its recorded runs are read back. The last test checks the private folder
 * helper against real directories, links and files in a temporary folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/elevation.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/temp_folder.hpp"

namespace {

using namespace bnk::platform;
namespace fs = std::filesystem;

struct Folder : bnk::test::TempFolder {
    Folder() : TempFolder("bnk-elev") {}
    fs::path script(const std::string& name, const std::string& body) const {
        const fs::path p = path / name;
        // The unnamed stream closes at the end of this statement, so the script is complete and no
        // longer open for writing when it is started; Linux refuses to execute a file still open
        // for writing.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
};

std::string read_text(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    // The search resumes one character past each hit, so overlapping matches count too: "aa" in
    // "aaa" gives 2.
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// A step that answers what it read, its arguments and its environment.
ElevatedRequest echo_step(const std::string& input) {
    ElevatedRequest r;
    r.exe = "/bin/sh";
    // The word after the script becomes $0 and the rest $1 onwards, hence "args:step --flag". Exit
    // code 3 cannot be mistaken for success or for the launcher's 126 and 127.
    r.args = {"-c", "IFS= read -r line; echo \"in:$line\"; echo \"args:$0 $*\"; env; exit 3", "step", "--flag"};
    r.input = input;
    return r;
}

TEST(LinuxElevation, InputGoesOnlyThroughStandardInput) {
    const std::string marker = "secret-MARK-91c2";
    for (bool privileged : {true, false}) {
        SCOPED_TRACE(privileged ? "already privileged" : "through the launcher");
        Folder f;
        // Stands in for pkexec: records its arguments and runs the rest.
        const auto launcher = f.script(
            "launcher", "[ \"$1\" = --disable-internal-agent ] || exit 99\nshift\necho \"$*\" > \"" +
                            (f.path / "launcher-args").string() + "\"\nexec \"$@\"");
        LinuxElevation elevation(launcher, privileged);
        auto r = elevation.run_elevated(echo_step(marker + "\n"));
        ASSERT_TRUE(r) << r.error().message;
        // The launcher ends in exec, so the step replaces it and its 3 arrives unchanged on both
        // paths.
        EXPECT_EQ(r->exit_code, 3u);
        EXPECT_FALSE(r->output_cut);
        EXPECT_NE(r->output.find("in:" + marker + "\n"), std::string::npos) << r->output;
        EXPECT_NE(r->output.find("args:step --flag\n"), std::string::npos) << r->output;
        // Read from the input, and seen nowhere else: not in the arguments, not in the environment.
        EXPECT_EQ(count(r->output, marker), 1u) << r->output;
        // The launcher writes this file whenever it gets past its argument check, so its absence
        // shows that an already privileged run went around it.
        EXPECT_EQ(fs::exists(f.path / "launcher-args"), !privileged);
        if (!privileged) {
            EXPECT_EQ(count(read_text(f.path / "launcher-args"), marker), 0u);
        }
    }
}

TEST(LinuxElevation, LauncherAnswersBecomeTheirOutcomes) {
    struct Case {
        const char* what;
        const char* launcher_body;  // empty: no launcher at all
        bool cancelled;
        std::string text_start;
    };
    // Both scripts exit without running the step, so the code is the launcher's own: 126 becomes a
    // cancellation, 127 an ordinary error.
    const Case cases[] = {
        {"prompt dismissed", "exit 126", true, "The administrator prompt was cancelled; nothing was changed."},
        {"not authorized", "exit 127", false, "Could not start /bin/sh: administrator rights were not granted"},
        {"no launcher", "", false, "Could not start /bin/sh: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        const fs::path launcher = *c.launcher_body ? f.script("launcher", c.launcher_body) : f.path / "missing";
        LinuxElevation elevation(launcher, false);
        auto r = elevation.run_elevated(echo_step("x\n"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().cancelled, c.cancelled);
        EXPECT_TRUE(elevation_failure_text("/bin/sh", r.error()).starts_with(c.text_start))
            << elevation_failure_text("/bin/sh", r.error());
    }
    // A step of the user's own session never meets the launcher.
    Folder f;
    // This launcher would turn every run into a cancellation, so getting the step's own 3 back
    // proves it was bypassed.
    LinuxElevation elevation(f.script("launcher", "exit 126"), false);
    auto step = echo_step("mine\n");
    step.session_only = true;
    auto r = elevation.run_elevated(step);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 3u);
}

TEST(LinuxElevation, OutputIsBoundedAndLargeInputDoesNotStall) {
    // Already privileged, so the step runs directly and the launcher named here is not used.
    LinuxElevation elevation("pkexec", true);
    ElevatedRequest r;
    r.exe = "/bin/sh";
    // Echoes all of a megabyte of input back: both pipes fill up at once.
    r.args = {"-c", "cat; exit 0"};
    // 1,048,576 bytes is far more than a pipe holds by default. Sending it all before reading any
    // output would deadlock: cat blocks on its full output and stops reading.
    r.input.assign(1 << 20, 'k');
    // Only the first 1,000 bytes are kept and output_cut tells of the rest. The script's explicit
    // exit 0 fixes the code whatever cat returns.
    r.output_limit = 1000;
    auto out = elevation.run_elevated(r);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 0u);
    EXPECT_EQ(out->output, std::string(1000, 'k'));
    EXPECT_TRUE(out->output_cut);

    // A step that ignores its input still ends normally.
    r.args = {"-c", "exit 5"};
    // The request still holds the megabyte of input, so the write meets a pipe whose reader has
    // gone; that must not hide the 5.
    out = elevation.run_elevated(r);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 5u);
    EXPECT_FALSE(out->output_cut);
}

TEST(LinuxElevation, StepWithoutExitCodeIsNeverASuccess) {
    LinuxElevation elevation("pkexec", true);
    // $$ is the shell's own process id, so the step kills itself and its wait status holds a
    // signal instead of an exit code.
    auto r = elevation.run_elevated("/bin/sh", {"-c", "kill -9 $$"}, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().no_exit_code);
    EXPECT_EQ(elevation_failure_text("/bin/sh", r.error()), "/bin/sh ended without an exit code (stopped by signal 9)");
    // The short form still answers the exit code.
    auto code = elevation.run_elevated("/bin/sh", {"-c", "exit 2"}, false);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 2u);
}

TEST(SimElevation, AnswersAreScriptedAndRunsRecorded) {
    auto machine = std::make_shared<sim::SimPlatform>(true);
    std::shared_ptr<Platform> as_platform = machine;
    SimElevation& e = *sim_elevation(as_platform);
    EXPECT_EQ(&elevation_of(as_platform), &e);
    // An elevated run answers its argument count, 2 for "--a" and "--b", and an unelevated one the
    // constant 2, so the first two cases both expect 2.
    e.set_in_process_runner([](const std::vector<std::string>& args, bool elevated) {
        return elevated ? static_cast<std::uint32_t>(args.size()) : 2u;
    });
    struct Case {
        SimElevation::Answer answer;
        // A scripted result takes the place of the runner's answer (7 instead of 2), but a
        // cancelled prompt still wins over it.
        std::optional<ElevatedResult> scripted;
        std::optional<std::uint32_t> code;  // none: an error
        bool cancelled;
    };
    const Case cases[] = {
        {SimElevation::Answer::Accept, std::nullopt, 2u, false},
        {SimElevation::Answer::RunUnelevated, std::nullopt, 2u, false},
        {SimElevation::Answer::Accept, ElevatedResult{7, "done", false}, 7u, false},
        {SimElevation::Answer::Cancel, ElevatedResult{0, "", false}, std::nullopt, true},
        {SimElevation::Answer::StartFails, std::nullopt, std::nullopt, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        // The same object serves every case, so both settings are replaced each time; an empty
        // result clears the one before.
        e.set_answer(c.answer);
        e.set_result(c.scripted);
        ElevatedRequest req;
        req.exe = "/opt/brannock/brannock";
        req.args = {"--a", "--b"};
        req.input = "input " + std::to_string(n);
        auto r = e.run_elevated(req);
        ASSERT_EQ(r.has_value(), c.code.has_value());
        if (r) EXPECT_EQ(r->exit_code, *c.code);
        else EXPECT_EQ(r.error().cancelled, c.cancelled);
        ++n;
        // Cancelled and failed starts are recorded as well, so the list grows by one per case.
        ASSERT_EQ(e.runs().size(), static_cast<std::size_t>(n));
        EXPECT_EQ(e.runs().back().input, "input " + std::to_string(n - 1));
    }
    EXPECT_EQ(e.prompts(), n);
}

TEST(PrivateFolder, CreatedOwnerOnlyAndLinksRefused) {
    Folder f;
    auto mode = [](const fs::path& p) {
        // lstat looks at a link itself rather than its target; the mask keeps the permission bits
        // with setuid, setgid and sticky.
        struct stat st{};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    const fs::path fresh = f.path / "fresh";
    ASSERT_TRUE(prepare_private_folder(fresh));
    EXPECT_EQ(mode(fresh), 0700u);

    const fs::path open = f.path / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    // An existing folder of the user's own is accepted and tightened, here from 0777 to 0700.
    ASSERT_TRUE(prepare_private_folder(open));
    EXPECT_EQ(mode(open), 0700u);

    const fs::path elsewhere = f.path / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    const fs::path link = f.path / "link";
    fs::create_directory_symlink(elsewhere, link);
    auto r = prepare_private_folder(link);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), link.string() + " is a link; a private folder must be a real folder");
    // The refusal has to come before any permission change, which would otherwise reach the target
    // through the link.
    EXPECT_EQ(mode(elsewhere), 0755u);

    const fs::path file = f.path / "file";
    std::ofstream(file) << "x";
    r = prepare_private_folder(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), file.string() + " is not a folder");

    // Giving a folder to another user needs root, so other users skip this case.
    if (::geteuid() == 0) {
        const fs::path theirs = f.path / "theirs";
        fs::create_directory(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        r = prepare_private_folder(theirs);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), theirs.string() + " belongs to another user");
    }
}

}  // namespace
