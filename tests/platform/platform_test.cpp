#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/data_dir.hpp"
#include "platform/start_guard.hpp"
#include "platform/token_protect.hpp"
#include "platform/watchdog.hpp"
#include "support/temp_dir.hpp"

namespace zoduraz::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Tokens : public ::testing::Test {
protected:
    void SetUp() override { use("4d1e9c2b7a0f4e3d9c8b7a6f5e4d3c2b"); }
    void TearDown() override { set_machine_id_files_for_testing(std::nullopt); }
    void use(const std::string& id) {
        fs::path f = tmp.path() / ("id-" + id);
        std::ofstream(f) << id << "\n";
        set_machine_id_files_for_testing(std::vector<fs::path>{tmp.path() / "missing", f});
    }
    testing::TempDir tmp;
};

TEST_F(Tokens, RoundTripBoundToTheMachine) {
    for (std::string clear : {"", "t", "a much longer access token with ünïcode and | and \"quotes\""}) {
        auto p = protect_secret(clear);
        ASSERT_TRUE(p.has_value());
        EXPECT_TRUE(is_protected(*p));
        if (clear.size() > 3) {
            EXPECT_EQ(p->find(clear), std::string::npos);
        }
        EXPECT_EQ(unprotect_secret(*p), clear);
    }
    auto p = protect_secret("secret");
    use("00000000000000000000000000000001");
    EXPECT_EQ(unprotect_secret(*p), std::nullopt);  // another machine
}

TEST_F(Tokens, DamagedFormsAreRefused) {
    auto p = *protect_secret("secret");
    std::string flipped = p;
    // A character in the middle: every one of its bits carries data (the last
    // characters before the padding do not).
    size_t mid = kProtectedPrefix.size() + (flipped.size() - kProtectedPrefix.size()) / 2;
    flipped[mid] = flipped[mid] == 'A' ? 'B' : 'A';
    for (const std::string& bad :
         {flipped, std::string(kProtectedPrefix), std::string(kProtectedPrefix) + "QUJD",
          std::string(kProtectedPrefix) + "!!!!", p.substr(0, p.size() - 4), std::string("secret")})
        EXPECT_EQ(unprotect_secret(bad), std::nullopt) << bad;
}

TEST_F(Tokens, NoMachineIdNoProtection) {
    set_machine_id_files_for_testing(std::vector<fs::path>{tmp.path() / "missing"});
    EXPECT_EQ(protect_secret("secret"), std::nullopt);
    std::ofstream(tmp.path() / "blank") << "  \n";
    set_machine_id_files_for_testing(std::vector<fs::path>{tmp.path() / "blank"});
    EXPECT_EQ(protect_secret("secret"), std::nullopt);
}

TEST_F(Tokens, EnvironmentNamesTheMachineIdFile) {
    set_machine_id_files_for_testing(std::nullopt);
    EXPECT_EQ(machine_id_files(), (std::vector<fs::path>{"/etc/machine-id", "/var/lib/dbus/machine-id"}));
    ::setenv("ZODURAZ_MACHINE_ID_FILE", "/x/y", 1);
    EXPECT_EQ(machine_id_files(), std::vector<fs::path>{"/x/y"});
    ::unsetenv("ZODURAZ_MACHINE_ID_FILE");
}

TEST(DataDir, ProgramDataWinsWhenSet) {
    ::setenv("ProgramData", "/srv/pd", 1);
    EXPECT_EQ(data_dir(), fs::path("/srv/pd/Ostraval/Korvane/Zoduraz"));
    ::setenv("ProgramData", "", 1);
    EXPECT_EQ(data_dir(), fs::path("Ostraval/Korvane/Zoduraz"));
    ::setenv("ProgramData", "/bad\xFF", 1);  // not text: as if unset
    fs::path fallback = data_dir();
    EXPECT_TRUE(fallback == fs::path(kSystemDataDir) || fallback.string().ends_with("/Ostraval/Korvane/Zoduraz"));
    EXPECT_EQ(fallback.string().find("bad"), std::string::npos);
    ::unsetenv("ProgramData");
}

// An ordinary user may not write the system folder: the program takes the
// user's own. Asked in a child process, which under root (as in CI) first
// becomes the unprivileged user "nobody"; its exit code is the answer.
TEST(DataDir, UserFolderWhenTheSystemFolderIsNotWritable) {
    const bool root = ::geteuid() == 0;
    if (!root && ::access(kSystemDataDir, W_OK) == 0) GTEST_SKIP() << "this user may write " << kSystemDataDir;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        ::unsetenv("ProgramData");
        ::setenv("XDG_DATA_HOME", "/home/op/.data", 1);
        ::_exit(data_dir() == fs::path("/home/op/.data/Ostraval/Korvane/Zoduraz") ? 0
                : data_dir() == fs::path(kSystemDataDir)                          ? 1
                                                                                  : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 10) << "could not become the user nobody";
    EXPECT_NE(WEXITSTATUS(status), 1) << "took the system folder";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HandOverText, BuiltExactly) {
    using namespace std::string_literals;
    EXPECT_EQ(hand_over_text("/home/op", {"/usr/bin/korvane-surface"}), "/home/op|/usr/bin/korvane-surface\0"s);
    EXPECT_EQ(hand_over_text("", {"prog", "a|b", ""}), "|prog|a|b|\0"s);
    EXPECT_EQ(hand_over_text("/d\xFF", {"p\xC3"}), "/d\xEF\xBF\xBD|p\xEF\xBF\xBD\0"s);
}

TEST(ProcessArguments, ReadFromTheKernel) {
    auto args = process_arguments();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("platform_tests"), std::string::npos);
}

// A raw client of the hand-over socket.
class RawClient {
public:
    explicit RawClient(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{3, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send_message(uint32_t tag, uint32_t size, const std::string& body) {
        std::string m;
        for (uint32_t v : {tag, size})
            for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        m += body;
        ASSERT_EQ(::send(fd_, m.data(), m.size(), MSG_NOSIGNAL), static_cast<ssize_t>(m.size()));
    }
    int ack() {  // the byte, or -1 when the connection closed without one
        char b = 0;
        return ::recv(fd_, &b, 1, 0) == 1 ? b : -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class Receiver : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        server = SingleInstanceServer::start("test.receiver", [this](std::vector<std::string> args, std::string cwd) {
            std::lock_guard lock(m);
            calls.push_back({cwd, args});
            cv.notify_all();
        });
        ASSERT_TRUE(server);
    }
    void TearDown() override {
        server.reset();
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    size_t call_count() {
        std::lock_guard lock(m);
        return calls.size();
    }

    testing::TempDir runtime;
    std::unique_ptr<SingleInstanceServer> server;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
};

TEST_F(Receiver, TakesTaggedMessagesUpToTheFirstNul) {
    using namespace std::string_literals;
    RawClient c(server->socket_path());
    ASSERT_TRUE(c.connected());
    std::string body = "/w|prog|a\0ignored|x\0"s;
    c.send_message(1542, static_cast<uint32_t>(body.size()), body);
    EXPECT_EQ(c.ack(), 1);
    ASSERT_EQ(call_count(), 1u);
    EXPECT_EQ(calls[0].first, "/w");
    EXPECT_EQ(calls[0].second, (std::vector<std::string>{"prog", "a"}));

    RawClient d(server->socket_path());
    std::string empty_cwd = "|p\0"s;
    d.send_message(1542, static_cast<uint32_t>(empty_cwd.size()), empty_cwd);
    EXPECT_EQ(d.ack(), 1);
    ASSERT_EQ(call_count(), 2u);
    EXPECT_EQ(calls[1].first, "");
    EXPECT_EQ(calls[1].second, std::vector<std::string>{"p"});
}

TEST_F(Receiver, IgnoresOtherTagsAndOversizedMessages) {
    {
        RawClient c(server->socket_path());
        c.send_message(1543, 3, "a|\0");
        EXPECT_EQ(c.ack(), -1);
    }
    {
        RawClient c(server->socket_path());
        c.send_message(1542, static_cast<uint32_t>(kHandOverMaxBytes + 1), "x");
        EXPECT_EQ(c.ack(), -1);
    }
    {
        RawClient c(server->socket_path());
        c.send_message(1542, 0, "");
        EXPECT_EQ(c.ack(), -1);
    }
    EXPECT_EQ(call_count(), 0u);
    // Still serving afterwards.
    RawClient ok(server->socket_path());
    ok.send_message(1542, 4, std::string("|p\0", 3) + "");
    EXPECT_EQ(ok.ack(), -1);  // announced 4 bytes, sent 3: timed out, nothing taken
    EXPECT_EQ(call_count(), 0u);
}

TEST_F(Receiver, RefusesAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The socket's folder and file are private; open them so the other user
    // reaches the peer check at all.
    fs::permissions(runtime.path(), fs::perms::all);
    fs::permissions(server->socket_path(), fs::perms::all);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, server->socket_path().c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
        std::string text = hand_over_text("/x", {"p"});
        std::string m = {static_cast<char>(1542 & 0xFF),
                         static_cast<char>(1542 >> 8),
                         0,
                         0,
                         static_cast<char>(text.size()),
                         0,
                         0,
                         0};
        m += text;
        ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
        char b;
        ::_exit(::recv(fd, &b, 1, 0) == 1 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got an acknowledgement";
    EXPECT_EQ(call_count(), 0u);
}

TEST(Forward, SendsTaggedTextAndWaitsForTheAcknowledgement) {
    using namespace std::string_literals;
    for (bool acknowledge : {true, false}) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::thread peer([fd = sv[1], acknowledge] {
            char buf[13];
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_WAITALL);
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), "\x06\x06\0\0\x05\0\0\0|p|q\0"s);
            if (acknowledge) {
                char ack = 1;
                ::send(fd, &ack, 1, 0);
            } else {
                ::shutdown(fd, SHUT_RDWR);
            }
        });
        EXPECT_EQ(forward_command_line(sv[0], "|p|q\0"s), acknowledge);
        peer.join();
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

TEST(Watchdog, MessageAndDelay) {
    EXPECT_EQ(watchdog_message("Korvane Zoduraz", 45),
              "Korvane Zoduraz could not bring up its window within 45 seconds and will close.\n\n"
              "Please start it again. If this keeps happening, check that the WebKitGTK runtime is installed and "
              "working.");
    ::unsetenv(kWatchdogSecondsEnv);
    EXPECT_EQ(watchdog_delay(), 45s);
    for (auto [text, expected] : std::vector<std::pair<const char*, std::chrono::seconds>>{
             {"2", 2s}, {"0", 45s}, {"-3", 45s}, {"1.5", 45s}, {"abc", 45s}, {"", 45s}, {"3601", 45s}}) {
        ::setenv(kWatchdogSecondsEnv, text, 1);
        EXPECT_EQ(watchdog_delay(), expected) << text;
    }
    ::unsetenv(kWatchdogSecondsEnv);
}

TEST(Watchdog, CloseRequestBeforeTheBoxRegistersRunsTheCloserAtOnce) {
    ErrorBoxControl control;
    control.request_close();
    bool closed = false;
    control.on_close_request([&] { closed = true; });
    EXPECT_TRUE(closed);

    ErrorBoxControl later;
    int runs = 0;
    later.on_close_request([&] { ++runs; });
    EXPECT_EQ(runs, 0);
    later.request_close();
    later.request_close();
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace zoduraz::platform
