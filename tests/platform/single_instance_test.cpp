// Process-level tests of the start guard and the watchdog: every case runs
// real processes of the helper, each test with its own runtime folder.

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "platform/start_guard.hpp"
#include "support/temp_dir.hpp"

namespace zoduraz::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::SpawnOptions;

const std::string kHelper = GUARD_HELPER_PATH;
const std::string kId = "ch.ostraval.korvane.zoduraz";

class SingleInstance : public ::testing::Test {
protected:
    SpawnOptions options(std::map<std::string, std::string> extra = {}, std::vector<std::string> args = {}) {
        SpawnOptions o;
        o.argv = {kHelper};
        for (auto& a : args) o.argv.push_back(a);
        o.env = {{"XDG_RUNTIME_DIR", runtime.path().string()}, {"GUARD_ID", kId}};
        for (auto& [k, v] : extra) o.env[k] = v;
        o.unset_env = {"ZODURAZ_WATCHDOG_SECONDS"};
        return o;
    }

    // A running instance that serves the socket.
    std::unique_ptr<Child> start_owner(std::map<std::string, std::string> extra = {}) {
        auto c = std::make_unique<Child>(options(std::move(extra)));
        EXPECT_TRUE(c->line_starting("owner", 3s)) << c->all_stderr();
        EXPECT_TRUE(c->line_starting("serving", 3s)) << c->all_stderr();
        return c;
    }

    // The fields the running instance received, as [cwd, args...].
    nlohmann::json received(Child& owner) {
        auto line = owner.line_starting("handover ", 3s);
        if (!line) return nullptr;
        return nlohmann::json::parse(line->substr(9));
    }

    testing::TempDir runtime;
    testing::TempDir work;
};

TEST_F(SingleInstance, LockAndSocketLiveInTheRuntimeFolder) {
    auto owner = start_owner();
    EXPECT_TRUE(fs::exists(runtime.path() / "ch.ostraval.korvane.zoduraz-startup-guard.lock"));
    EXPECT_EQ(fs::status(runtime.path() / "ch.ostraval.korvane.zoduraz-siw.sock").type(), fs::file_type::socket);
}

TEST_F(SingleInstance, SecondStartHandsOverAndExitsZero) {
    auto owner = start_owner();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool remove_cwd;
        std::vector<std::string> fields_after_argv0;  // what the receiver gets after cwd and argv0
    };
    for (const Case& c :
         {Case{"no arguments", {}, false, {}}, Case{"plain arguments", {"--x", "a b", ""}, false, {"--x", "a b", ""}},
          Case{"argument containing a bar", {"a|b"}, false, {"a", "b"}},
          Case{"unreadable working directory", {"z"}, true, {"z"}}}) {
        SCOPED_TRACE(c.name);
        fs::path cwd = work.path() / c.name;
        fs::create_directories(cwd);
        SpawnOptions o = options({}, c.args);
        o.cwd = cwd;
        o.remove_cwd = c.remove_cwd;
        Child second(o);
        auto code = second.wait_exit(5s);
        ASSERT_TRUE(code.has_value()) << "second start still running";
        EXPECT_EQ(*code, 0) << second.all_stderr();
        EXPECT_EQ(second.all_stdout(), "");  // never became an instance of its own

        nlohmann::json expected = nlohmann::json::array({c.remove_cwd ? std::string() : cwd.string(), kHelper});
        for (auto& f : c.fields_after_argv0) expected.push_back(f);
        EXPECT_EQ(received(*owner), expected);
    }
}

TEST_F(SingleInstance, SecondStartWaitsWhileTheFirstIsStillStarting) {
    Child first(options({{"HELPER_SERVE_AFTER_MS", "1500"}}));
    ASSERT_TRUE(first.line_starting("owner", 3s));
    Child second(options({}, {"late"}));
    auto code = second.wait_exit(5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_GE(second.run_time(), 500ms);  // it had to wait for the socket
    EXPECT_EQ(received(first), nlohmann::json::array({fs::current_path().string(), kHelper, "late"}));
}

TEST_F(SingleInstance, LockHeldWithoutSocketExitsFourAfterFiveSeconds) {
    Child holder(options({{"HELPER_SERVE", "0"}}));
    ASSERT_TRUE(holder.line_starting("owner", 3s));
    Child second(options());
    auto code = second.wait_exit(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 4);
    EXPECT_GE(second.run_time(), 4900ms);
    EXPECT_LT(second.run_time(), 8000ms);
    EXPECT_EQ(second.all_stdout(), "");
    EXPECT_EQ(second.all_stderr(), "");  // no message
}

TEST_F(SingleInstance, HandOverNotTakenExitsFour) {
    Child mute(options({{"HELPER_SERVE", "mute"}}));
    ASSERT_TRUE(mute.line_starting("serving", 3s));
    Child second(options());
    auto code = second.wait_exit(8s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 4);
    EXPECT_GE(second.run_time(), 2900ms);  // it waited out the 3000 ms send time-out
    EXPECT_LT(second.run_time(), 6000ms);
}

TEST_F(SingleInstance, OwnerKilledNextStartTakesOverAtOnce) {
    auto first = start_owner();
    first->kill_hard();  // leaves its socket file behind
    ASSERT_TRUE(fs::exists(runtime.path() / "ch.ostraval.korvane.zoduraz-siw.sock"));
    Child next(options());
    ASSERT_TRUE(next.line_starting("owner", 2s)) << next.all_stderr();  // not after the 5 s wait
    ASSERT_TRUE(next.line_starting("serving", 3s));
    // The stale socket was replaced: a third start reaches the new owner.
    Child third(options({}, {"again"}));
    EXPECT_EQ(third.wait_exit(5s), std::optional<int>(0));
    EXPECT_EQ(received(next), nlohmann::json::array({fs::current_path().string(), kHelper, "again"}));
}

TEST_F(SingleInstance, WithoutRuntimeDirAPrivateFolderUnderTmpIsUsed) {
    std::string id = "test.zoduraz.fallback." + std::to_string(::getpid());
    fs::path dir = fs::path("/tmp") / (id + "-" + std::to_string(::getuid()));
    SpawnOptions o = options({{"GUARD_ID", id}, {"HELPER_SERVE", "0"}});
    o.env.erase("XDG_RUNTIME_DIR");
    o.unset_env.push_back("XDG_RUNTIME_DIR");
    {
        Child c(o);
        ASSERT_TRUE(c.line_starting("owner", 3s));
        EXPECT_TRUE(fs::exists(dir / (id + "-startup-guard.lock")));
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    fs::remove_all(dir);
}

TEST_F(SingleInstance, IdleConnectionsDoNotHoldTheHandOverOfARealSecondStart) {
    auto owner = start_owner();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = (runtime.path() / "ch.ostraval.korvane.zoduraz-siw.sock").string();
    std::memcpy(addr.sun_path, sock.c_str(), sock.size());
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        idle.push_back(fd);
    }
    Child second(options({}, {"real"}));
    auto code = second.wait_exit(5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(received(*owner), nlohmann::json::array({fs::current_path().string(), kHelper, "real"}));
    for (int fd : idle) ::close(fd);
}

TEST_F(SingleInstance, RuntimeFolderOpenToOthersIsNotUsed) {
    std::string id = "test.zoduraz.open." + std::to_string(::getpid());
    fs::path fallback = fs::path("/tmp") / (id + "-" + std::to_string(::getuid()));
    fs::permissions(runtime.path(), fs::perms::all);
    {
        Child c(options({{"GUARD_ID", id}, {"HELPER_SERVE", "0"}}));
        ASSERT_TRUE(c.line_starting("owner", 3s)) << c.all_stderr();
        EXPECT_FALSE(fs::exists(runtime.path() / (id + "-startup-guard.lock")));
        EXPECT_TRUE(fs::exists(fallback / (id + "-startup-guard.lock")));
    }
    fs::remove_all(fallback);
}

// A socket in the guard's place served by another user (root only: the
// server drops to "nobody" before it listens).
TEST_F(SingleInstance, SecondStartHandsNothingToASocketOfAnotherUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
    Child holder(options({{"HELPER_SERVE", "0"}}));
    ASSERT_TRUE(holder.line_starting("owner", 3s));
    std::string sock = (runtime.path() / "ch.ostraval.korvane.zoduraz-siw.sock").string();
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t foreign = ::fork();
    if (foreign == 0) {
        ::signal(SIGPIPE, SIG_IGN);  // keeps listening after a peer that hung up
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, sock.c_str(), sock.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::setgid(65534) != 0 ||
            ::setuid(65534) != 0 || ::listen(fd, 4) != 0)
            ::_exit(3);
        (void)!::write(report[1], "L", 1);
        while (true) {  // takes every hand-over it can get
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) continue;
            char buf[4096];
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n > 0) (void)!::write(report[1], "H", 1);
            char ack = 1;
            (void)!::write(c, &ack, 1);
            ::close(c);
        }
    }
    ::close(report[1]);
    char ready = 0;
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'L');
    Child second(options({{"ZODURAZ_LOG_STDERR", "1"}}, {"secret-arg"}));
    auto code = second.wait_exit(10s);
    ::kill(foreign, SIGKILL);
    ::waitpid(foreign, nullptr, 0);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 4);  // nobody of ours answered
    char got = 0;
    EXPECT_EQ(::read(report[0], &got, 1), 0) << "the foreign server received a hand-over";
    ::close(report[0]);
    // Said once, although the socket was found on every poll for 5 s.
    std::string err = second.all_stderr();
    size_t told = 0;
    for (size_t at = err.find("served by another user"); at != std::string::npos;
         at = err.find("served by another user", at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << err.substr(0, 2000);
}

// ------------------------------------------------------------- watchdog

const char* kWatchdogText =
    "Korvane Zoduraz could not bring up its window within 1 seconds and will close.\n\n"
    "Please start it again. If this keeps happening, check that the WebKitGTK runtime is installed and working.\n";

TEST_F(SingleInstance, WatchdogEndsAWindowlessProcessWithFive) {
    SpawnOptions o = options();
    o.env["ZODURAZ_WATCHDOG_SECONDS"] = "1";
    o.unset_env.clear();
    Child c(o);
    auto code = c.wait_exit(5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 5);
    EXPECT_GE(c.run_time(), 1000ms);
    EXPECT_EQ(c.all_stderr(), kWatchdogText);
}

TEST_F(SingleInstance, WatchdogStaysQuietWhenTheWindowWasShown) {
    SpawnOptions o = options({{"HELPER_SHOW_AFTER_MS", "100"}, {"HELPER_EXIT_AFTER_MS", "2000"}});
    o.env["ZODURAZ_WATCHDOG_SECONDS"] = "1";
    o.unset_env.clear();
    Child c(o);
    EXPECT_EQ(c.wait_exit(6s), std::optional<int>(0));
    EXPECT_EQ(c.all_stderr(), "");
}

TEST_F(SingleInstance, WatchdogBoxClosedByTheOperatorEndsWithFive) {
    SpawnOptions o = options({{"HELPER_BOX_MS", "1500"}});
    o.env["ZODURAZ_WATCHDOG_SECONDS"] = "1";
    o.unset_env.clear();
    Child c(o);
    ASSERT_TRUE(c.line_starting("box open", 4s));
    // A second start while the box is open still hands over.
    Child second(options({}, {"during-box"}));
    EXPECT_EQ(second.wait_exit(5s), std::optional<int>(0));
    EXPECT_TRUE(c.line_starting("box closed by operator", 4s));
    EXPECT_EQ(c.wait_exit(4s), std::optional<int>(5));
    EXPECT_EQ(c.all_stderr(), kWatchdogText);
}

TEST_F(SingleInstance, WindowShownWhileTheBoxIsOpenClosesItAndRunsOn) {
    SpawnOptions o =
        options({{"HELPER_BOX_MS", "10000"}, {"HELPER_SHOW_AFTER_MS", "1500"}, {"HELPER_EXIT_AFTER_MS", "3000"}});
    o.env["ZODURAZ_WATCHDOG_SECONDS"] = "1";
    o.unset_env.clear();
    Child c(o);
    ASSERT_TRUE(c.line_starting("box open", 4s));
    EXPECT_TRUE(c.line_starting("box closed by window", 4s));
    EXPECT_TRUE(c.line_starting("exit", 4s));
    EXPECT_EQ(c.wait_exit(4s), std::optional<int>(0));
    EXPECT_EQ(c.all_stderr(), kWatchdogText);
}

}  // namespace
}  // namespace zoduraz::platform
