#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "commands/dispatcher.hpp"
#include "config/site_config.hpp"
#include "http/http.hpp"
#include "support/event_recorder.hpp"
#include "support/refused_port.hpp"
#include "support/silent_port.hpp"
#include "support/slack.hpp"
#include "support/spawn.hpp"
#include "cert_suite.hpp"
#include "peers.hpp"
#include "update/update.hpp"

namespace zoduraz::update {
namespace {

using zoduraz::testing::EventRecorder;
using zoduraz::testing::limit_with_margin;
using zoduraz::testing::Peer;
using zoduraz::testing::read_file;
using zoduraz::testing::TempDir;
using zoduraz::testing::write_file;
namespace fs = std::filesystem;

// This build's version and its neighbours, in the manifest's two spellings:
// "a.bbcc" (as the program shows it) and "a.b.c".
std::string shown(std::uint64_t n) {
    std::string rest = std::to_string(n % 10000);
    return std::to_string(n / 10000) + "." + std::string(4 - rest.size(), '0') + rest;
}
std::string dotted(std::uint64_t n) {
    return std::to_string(n / 10000) + "." + std::to_string(n / 100 % 100) + "." + std::to_string(n % 100);
}
const std::uint64_t kNumber = parse_version(kBuiltInVersion).value();
const std::string kCurrent = kBuiltInVersion;
const std::string kNewer = shown(kNumber + 1);
const std::string kNewerDotted = dotted(kNumber + 1);
const std::string kOlder = shown(kNumber - 1);
const std::string kNextMajor = shown((kNumber / 10000 + 1) * 10000 + 101);  // the next major's first minor

TEST(UpdateVersion, Rule) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> number;
    } cases[] = {
        {"35.1016", 351016},        {"35.10.16", 351016},
        {" 35.1016\r\n", 351016},   {"+35.+10.+16", 351016},
        {"35.0007", 350007},        {"0.0.0", 0},
        {"35.101", std::nullopt},   {"35.10165", std::nullopt},
        {"35", std::nullopt},       {"35.10.16.1", std::nullopt},
        {"v35.1016", std::nullopt}, {"35.10a6", std::nullopt},
        {"", std::nullopt},         {"35..16", std::nullopt},
        {"35.+016", std::nullopt},  {"99999999999999999999.1.1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.number) << c.text;
    EXPECT_EQ(parse_version(kBuiltInVersion), parse_version(version::kDotted));
    EXPECT_STREQ(kBuiltInVersion, version::kText);
}

TEST(UpdateManifest, TextGivesTheExactUpdateInfo) {
    const std::string def = "https://h/updates/zoduraz/korvane-zoduraz_amd64.deb";
    const std::string digest = "AB" + std::string(62, '0');
    struct Case {
        std::string text;
        UpdateInfo info;
    } cases[] = {
        {kCurrent + "\n", {false, kCurrent, kCurrent, def, ""}},
        {kNewer, {true, kCurrent, kNewer, def, ""}},
        {kNewerDotted + "\n", {true, kCurrent, kNewerDotted, def, ""}},
        {kOlder + "\n", {false, kCurrent, kOlder, def, ""}},
        {"36.1\n", {false, kCurrent, "36.1", def, ""}},
        {"  " + kNextMajor + " \r\n  https://x/y.deb \r\n " + digest + " \r\nignored\n",
         {true, kCurrent, kNextMajor, "https://x/y.deb", digest}},
        {kNextMajor + "\n\n" + digest + "\n", {true, kCurrent, kNextMajor, def, digest}},
        {"\n\n\n", {false, kCurrent, "", def, ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_manifest(c.text, def), c.info) << c.text;
    EXPECT_EQ(update_info_json(cases[5].info).dump(), R"({"available":true,"current":")" + kCurrent +
                                                          R"(","latest":")" + kNextMajor +
                                                          R"(","url":"https://x/y.deb","sha256":")" + digest + R"("})");
}

TEST(UpdateFileName, LastSegmentOfThePath) {
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"https://h/updates/zoduraz/korvane-zoduraz_amd64.deb", "korvane-zoduraz_amd64.deb"},
        {"https://h/dl/x.deb?token=1#f", "x.deb"},
        {"https://h/dl/", kFallbackFileName},
        {"https://h", kFallbackFileName},
        {"https://h/?a=/b.deb", kFallbackFileName},
        {"https://h/a/..", kFallbackFileName},
        {"https://h/a/.", kFallbackFileName},
        {"https://h/a/b:c", kFallbackFileName},
        {"https://h/a\\b", kFallbackFileName},
    };
    for (const auto& c : cases) EXPECT_EQ(installer_file_name(c.url), c.name) << c.url;
}

TEST(UpdateBase, SiteConfigKey) {
    struct Case {
        const char* value;  // nullptr: key absent
        const char* base;
    } cases[] = {
        {nullptr, "https://www.ostraval.ch"},
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
        {"https://updates.example.org/", "https://updates.example.org"},
        {"https://[::1]:8443", "https://[::1]:8443"},
        {"http://127.0.0.1:8443", "https://www.ostraval.ch"},
        {"https://h.example/path", "https://www.ostraval.ch"},
        {"https://h.example; script-src *", "https://www.ostraval.ch"},
        {"https://h.example:99999", "https://www.ostraval.ch"},
        {"https://", "https://www.ostraval.ch"},
    };
    for (const auto& c : cases) {
        config::SiteConfig map;
        if (c.value) map["update_base"] = c.value;
        EXPECT_EQ(config::update_base_of(map), c.base) << (c.value ? c.value : "(absent)");
    }
}

// -- against the scripted server --

// Waits (bounded) until `p` exists.
bool appears(const fs::path& p) {
    for (int i = 0; i < 250 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(p);
}

std::vector<std::string> recorded_args(const fs::path& p) {
    std::string raw = read_file(p);
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t nul = raw.find('\0', pos);
        out.push_back(raw.substr(pos, nul - pos));
        pos = nul == std::string::npos ? raw.size() : nul + 1;
    }
    return out;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The peak resident memory of this process since the last reset, in bytes.
void reset_peak_memory() { write_file("/proc/self/clear_refs", "5"); }
std::size_t peak_memory() {
    std::string status = read_file("/proc/self/status");
    auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

class UpdatePeer : public zoduraz::testing::CertSuite {
protected:
    void SetUp() override {
        forget_last_check();
        server_ = zoduraz::testing::scripted_server(record_.path(), root_.path());
        base_ = "http://127.0.0.1:" + std::to_string(server_.port());
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        // A launcher that records its arguments, then exits with $STUB_STATUS.
        stub_ = bin_.path() / "launcher";
        write_file(stub_,
                   "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$STUB_RECORD.tmp\"\nmv \"$STUB_RECORD.tmp\" "
                   "\"$STUB_RECORD\"\nexit ${STUB_STATUS:-0}\n");
        fs::permissions(stub_, fs::perms::owner_all);
        write_file(bin_.path() / "xdg-open", read_file(stub_));
        fs::permissions(bin_.path() / "xdg-open", fs::perms::owner_all);
        ::setenv("ZODURAZ_LAUNCHER", stub_.c_str(), 1);
        ::setenv("STUB_RECORD", (bin_.path() / "args").c_str(), 1);
        ::unsetenv("STUB_STATUS");
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        ::unsetenv("ZODURAZ_LAUNCHER");
    }
    void manifest(const std::string& text) { write_file(root_.path() / "updates/zoduraz/linux_version.txt", text); }
    std::string installer(const std::string& rel, const std::string& bytes) {
        write_file(root_.path() / rel, bytes);
        return http::sha256_hex(bytes);
    }
    bool tmp_empty() const { return fs::is_empty(tmp_.path()); }
    // `openssl s_server -WWW` over the fixture's files with the named
    // certificate ("server", "rogue", "expired", "other").
    Peer tls_www(const std::string& name) {
        return zoduraz::testing::openssl_www(root_.path(), cert(name + ".pem"), cert(name + ".key"));
    }

    // A loopback port that accepts and never answers, for the whole test.
    int silent_port() {
        if (!silent_) silent_.emplace();
        return silent_->port();
    }
    TempDir record_, root_, tmp_, bin_;
    Peer server_;
    std::optional<zoduraz::testing::SilentPort> silent_;
    std::string base_;
    fs::path stub_;
};

TEST_F(UpdatePeer, CheckReadsTheManifestAndFailsWithoutOne) {
    std::string digest = std::string(64, 'a');
    manifest(kNewer + "\r\n\r\n" + digest + "\r\n");
    auto r = check_update(base_);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.info,
              (UpdateInfo{true, kCurrent, kNewer, base_ + "/updates/zoduraz/korvane-zoduraz_amd64.deb", digest}));
    EXPECT_NE(read_file(record_.path() / "last.req").find("GET /updates/zoduraz/linux_version.txt HTTP/1.0\r\n"),
              std::string::npos);

    fs::remove(root_.path() / "updates/zoduraz/linux_version.txt");
    auto missing = check_update(base_);  // 404
    EXPECT_FALSE(missing.ok());
    EXPECT_FALSE(missing.info.available);
    zoduraz::testing::RefusedPort refused;
    auto closed = check_update("http://127.0.0.1:" + std::to_string(refused.port()));
    EXPECT_FALSE(closed.ok());
    EXPECT_NE(closed.error.find("could not be read"), std::string::npos);
}

TEST_F(UpdatePeer, OnlyASuccessfulAnswerCarriesAManifest) {
    // The whole answer is scripted, so a redirect can carry a manifest body.
    const std::string body = kNewer + "\nhttps://elsewhere.example/x.deb\n" + std::string(64, 'a') + "\n";
    struct Case {
        const char* status_line;
        bool manifest;
    } cases[] = {
        {"HTTP/1.0 200 OK", true},     {"HTTP/1.1 203 Non-Authoritative", true},
        {"HTTP/1.0 299 X", true},      {"HTTP/1.0 301 Moved Permanently", false},
        {"HTTP/1.0 302 Found", false}, {"HTTP/1.1 304 Not Modified", false},
        {"HTTP/1.0 399 X", false},     {"HTTP/1.0 199 X", false},
    };
    for (const auto& c : cases) {
        write_file(root_.path() / "updates/zoduraz/linux_version.txt.http",
                   std::string(c.status_line) + "\r\nLocation: https://elsewhere.example/\r\n\r\n" + body);
        auto r = check_update(base_);
        EXPECT_EQ(r.ok(), c.manifest) << c.status_line;
        EXPECT_EQ(r.info.available, c.manifest) << c.status_line;
        if (!c.manifest) {
            EXPECT_EQ(r.info.latest, "") << c.status_line;
            // Nothing of that body can be installed.
            auto sink = std::make_shared<EventRecorder>();
            EXPECT_TRUE(run_update(AppHandle(sink), "https://elsewhere.example/x.deb", std::string(64, 'a')));
        }
    }
}

TEST_F(UpdatePeer, DrippingOrStalledHostEndsTheCheckAndTheProbeWithinTheirLimits) {
    // One byte every half second, for longer than any limit: each silent
    // read is short, the exchange would never end by itself.
    manifest(kNewer + "\n");
    write_file(root_.path() / "news/index.html", "<p>news</p>");
    TempDir rec;
    zoduraz::testing::DrippingHosts dripping(rec.path(), root_.path(), cert("server.pem"), cert("server.key"), "0.5",
                                             "40");
    auto cases = dripping.hosts();
    cases.push_back({"TLS, accepting and never answering", "https", [&] { return silent_port(); }});
    for (const auto& c : cases) {
        std::string base = c.scheme + "://127.0.0.1:" + std::to_string(c.start());
        auto t0 = Clock::now();
        auto r = check_update(base);
        EXPECT_FALSE(r.ok()) << c.name;
        EXPECT_LT(seconds_since(t0), limit_with_margin(5.0, 7.0))
            << c.name << ": the manifest exchange is limited to 5 s";
        t0 = Clock::now();
        EXPECT_FALSE(probe_url(base + "/news/index.html")) << c.name;
        EXPECT_LT(seconds_since(t0), limit_with_margin(2.5, 5.5)) << c.name << ": the probe is limited to 2.5 s";
        dripping.stop();
    }
}

TEST_F(UpdatePeer, ManifestReadHoldsAFewKilobytesWhateverTheHostSends) {
    // 120 MiB behind three good lines: only the lines matter.
    std::string digest(64, 'd');
    std::string text = kNewer + "\n\n" + digest + "\n";
    text.resize(size_t{120} << 20, '#');
    manifest(text);
    text = {};
    text.shrink_to_fit();
    reset_peak_memory();  // the peak starts again from what is held now
    std::size_t before = peak_memory();
    auto r = check_update(base_);
    std::size_t peak = peak_memory();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.info.latest, kNewer);
    EXPECT_EQ(r.info.sha256, digest);
    ASSERT_GT(before, 0u) << "VmHWM is not readable here";
    EXPECT_LT(peak, before + (size_t{64} << 20))
        << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
}

TEST_F(UpdatePeer, BadCertificatesFailTheCheckAndTheDownloadAndSaveNothing) {
    std::string digest = installer("dl/x.deb", "an installer");
    write_file(root_.path() / "news/index.html", "<p>news</p>");
    Peer good = tls_www("server");
    std::string good_base = "https://127.0.0.1:" + std::to_string(good.port());
    for (const char* name : {"rogue", "expired", "other"}) {
        Peer bad = tls_www(name);
        std::string bad_base = "https://127.0.0.1:" + std::to_string(bad.port());
        // The manifest on the bad host is never read.
        manifest(kNewer + "\n" + bad_base + "/dl/x.deb\n" + digest + "\n");
        auto check = check_update(bad_base);
        EXPECT_FALSE(check.ok()) << name;
        EXPECT_FALSE(check.info.available) << name;
        EXPECT_FALSE(probe_url(bad_base + "/news/index.html")) << name;
        // The same manifest read from the good host names an installer on
        // the bad one: nothing is downloaded, saved or started.
        ASSERT_TRUE(check_update(good_base).ok()) << name;
        auto sink = std::make_shared<EventRecorder>();
        auto error = run_update(AppHandle(sink), bad_base + "/dl/x.deb", digest);
        EXPECT_EQ(error, std::optional<std::string>("download failed")) << name;
        EXPECT_TRUE(sink->exits().empty()) << name;
        EXPECT_TRUE(tmp_empty()) << name;
        EXPECT_FALSE(fs::exists(bin_.path() / "args")) << name;
    }
}

TEST_F(UpdatePeer, CheckUpdateCommandAnswersTheMembersInTheirOrder) {
    // The command as the page calls it: the host from the site configuration.
    TempDir program_data;
    ::setenv("ProgramData", program_data.path().c_str(), 1);
    Peer host = tls_www("server");
    std::string base = "https://127.0.0.1:" + std::to_string(host.port());
    write_file(program_data.path() / "Ostraval/Korvane/Zoduraz/zoduraz.cfg", "update_base = " + base + "\n");
    std::string digest(64, 'e');
    manifest(kNewer + "\n\n" + digest + "\n");
    commands::Dispatcher d(commands::command_table(commands::ShellServices{}), nullptr);
    commands::CommandResult result;
    commands::Call call{"check_update", commands::Payload::of(nlohmann::json::object()),
                        [&result](const commands::CommandResult& r) { result = r; }, AppHandle{}};
    ASSERT_TRUE(d.invoke_handler(call));
    ::unsetenv("ProgramData");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(commands::answer_text(result),
              R"({"available":true,"current":")" + kCurrent + R"(","latest":")" + kNewer + R"(","url":")" + base +
                  R"(/updates/zoduraz/korvane-zoduraz_amd64.deb","sha256":")" + digest + R"("})");
}

// Feedback mail to a relay on loopback `port`: its mail settings written to
// the data folder `data`, and the arguments of a send_feedback call.
nlohmann::json feedback_to_relay(const fs::path& data, int port) {
    write_file(data / "feedback-mail.cfg", "host = 127.0.0.1\nport = " + std::to_string(port) +
                                               "\naccount = zodfeed1\npassword = a-password-14c\n"
                                               "recipient = feedback@example.org\n");
    return {{"payload",
             {{"displayName", "Jane Roe"},
              {"fromEmail", "op@example.org"},
              {"subject", "Korvane Zoduraz: General"},
              {"htmlBody", "<p>hello</p>"},
              {"attachments", nlohmann::json::array()}}}};
}

// The command layer on a runtime of four workers, as the shell runs it. It
// joins its workers before its dispatcher goes (their calls run the
// dispatcher's table). A test declares what the calls' answers reach before
// it, so that no answer lands in freed memory, and the hosts that hold the
// calls after it, so that they have gone, and the held calls have ended,
// before the workers are joined: however the test ends, an ASSERT that
// returns early included.
struct CommandRuntime {
    boost::asio::thread_pool workers{4};
    commands::Dispatcher dispatcher{commands::command_table(commands::ShellServices{}),
                                    [this](std::function<void()> f) { boost::asio::post(workers, std::move(f)); }};
    ~CommandRuntime() { workers.join(); }
};

TEST_F(UpdatePeer, DrippingHostLeavesTaskWorkersForTheOtherCommands) {
    // The command layer on a runtime of four workers, as the shell runs it,
    // and more update checks at once than there are workers, each held by
    // a host that drips one byte every half second.
    TempDir program_data, rec;
    ::setenv("ProgramData", program_data.path().c_str(), 1);
    manifest(kNewer + "\n");
    std::mutex m;
    std::condition_variable cv;
    int checks_pending = 4;
    std::optional<double> serial_after;
    int pending_then = -1;
    CommandRuntime runtime;
    Peer drip = zoduraz::testing::scripted_server(rec.path(), root_.path(), cert("server.pem"), cert("server.key"),
                                                  {"--drip", "0.5", "--drip-for", "60"});
    write_file(program_data.path() / "Ostraval/Korvane/Zoduraz/zoduraz.cfg",
               "update_base = https://127.0.0.1:" + std::to_string(drip.port()) + "\n");
    auto call = [&d = runtime.dispatcher](const char* name,
                                          std::function<void(const commands::CommandResult&)> respond) {
        commands::Call c{name, commands::Payload::of(nlohmann::json::object()), std::move(respond), AppHandle{}};
        ASSERT_TRUE(d.invoke_handler(c)) << name;
    };
    for (int i = 0; i < 4; ++i)
        call("check_update", [&](const commands::CommandResult& r) {
            EXPECT_FALSE(r.ok);
            std::lock_guard lock(m);
            --checks_pending;
            cv.notify_all();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = Clock::now();
    call("machine_serial", [&](const commands::CommandResult& r) {
        EXPECT_TRUE(r.ok);
        std::lock_guard lock(m);
        serial_after = seconds_since(t0);
        pending_then = checks_pending;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return serial_after && checks_pending == 0; }));
    lock.unlock();
    ::unsetenv("ProgramData");
    ASSERT_TRUE(serial_after);
    EXPECT_LT(*serial_after, limit_with_margin(0, 2.0)) << "machine_serial waited behind the update checks";
    EXPECT_GT(pending_then, 0) << "the checks were still running";
}

TEST_F(UpdatePeer, StartUpCallsBehindBusyNetworkTurnsAnswerWithinTheirLimits) {
    // The command layer on four workers, as the shell runs it. An installer
    // that drips, a second download of it, and two feedback sends to a relay
    // that never answers: then the page's start-up calls (the news probe and
    // the update check) and machine_serial.
    TempDir program_data;
    ::setenv("ProgramData", program_data.path().c_str(), 1);
    const fs::path data = program_data.path() / "Ostraval/Korvane/Zoduraz";
    std::string digest = installer("dl/app.deb", "the installer");
    write_file(root_.path() / "news/index.html", "<p>news</p>");
    struct Answer {
        std::optional<commands::CommandResult> result;
        double after = 0;  // seconds from the call
    };
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, Answer> answers;
    CommandRuntime runtime;
    std::optional<Peer> drip =
        zoduraz::testing::scripted_server(record_.path(), root_.path(), {}, {}, {"--drip", "0.5", "--drip-for", "60"});
    const std::string installer_url = "http://127.0.0.1:" + std::to_string(drip->port()) + "/dl/app.deb";
    manifest(kNewer + "\n" + installer_url + "\n" + digest + "\n");
    Peer site = tls_www("server");
    const std::string site_base = "https://127.0.0.1:" + std::to_string(site.port());
    write_file(data / "zoduraz.cfg", "update_base = " + site_base + "\n");
    zoduraz::testing::SilentPort relay;
    const nlohmann::json feedback = feedback_to_relay(data, relay.port());

    auto call = [&](const std::string& key, const char* name, nlohmann::json args) {
        auto t0 = Clock::now();
        commands::Call c{name, commands::Payload::of(std::move(args)),
                         [&, key, t0](const commands::CommandResult& r) {
                             std::lock_guard lock(m);
                             answers[key] = {r, seconds_since(t0)};
                             cv.notify_all();
                         },
                         AppHandle{}};
        ASSERT_TRUE(runtime.dispatcher.invoke_handler(c)) << name;
    };
    auto wait_for = [&](const std::string& key, std::chrono::seconds limit) {
        std::unique_lock lock(m);
        cv.wait_for(lock, limit, [&] { return answers[key].result.has_value(); });
        return answers[key];
    };

    call("check", "check_update", nlohmann::json::object());
    ASSERT_TRUE(wait_for("check", std::chrono::seconds(10)).result.value().ok);
    const nlohmann::json download = {{"url", installer_url}, {"sha256", digest}};
    call("download", "run_update", download);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    call("second download", "run_update", download);
    auto second = wait_for("second download", std::chrono::seconds(5));
    ASSERT_TRUE(second.result);
    EXPECT_FALSE(second.result->ok);
    EXPECT_EQ(second.result->error, kUpdateRunning);
    call("feedback 1", "send_feedback", feedback);
    call("feedback 2", "send_feedback", feedback);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Each start-up call answers within its limit, counted from the call,
    // though no network turn came free for it.
    struct StartUpCall {
        const char* name;
        nlohmann::json args;
        double limit;  // seconds
    } start_up[] = {
        {"probe_url", {{"url", site_base + "/news/index.html"}}, 2.5},
        {"check_update", nlohmann::json::object(), 5.0},
    };
    for (const auto& c : start_up) call(c.name, c.name, c.args);
    call("machine_serial", "machine_serial", nlohmann::json::object());
    auto serial = wait_for("machine_serial", std::chrono::seconds(10));
    for (const auto& c : start_up) {
        auto a = wait_for(c.name, std::chrono::seconds(20));
        ASSERT_TRUE(a.result) << c.name;
        EXPECT_GT(a.after, c.limit - 0.3) << c.name << " had a turn";
        EXPECT_LT(a.after, limit_with_margin(c.limit, 1.5)) << c.name << " waited for a turn past its limit";
    }
    EXPECT_EQ(answers["probe_url"].result->value, false);
    EXPECT_FALSE(answers["check_update"].result->ok);
    EXPECT_TRUE(answers["check_update"].result->error.starts_with("update check failed"))
        << answers["check_update"].result->error;
    ASSERT_TRUE(serial.result);
    EXPECT_TRUE(serial.result->ok);
    EXPECT_LT(serial.after, limit_with_margin(0, 2.0)) << "machine_serial waited behind the network work";
    {
        std::lock_guard lock(m);
        EXPECT_FALSE(answers["download"].result) << "the download was still running";
        EXPECT_FALSE(answers["feedback 1"].result) << "the sends were still running";
    }

    // The held calls end once their hosts go.
    drip.reset();
    relay.close();
    for (const char* key : {"download", "feedback 1", "feedback 2"}) {
        auto a = wait_for(key, std::chrono::seconds(30));
        ASSERT_TRUE(a.result) << key;
        EXPECT_FALSE(a.result->ok) << key;
    }
    ::unsetenv("ProgramData");
}

TEST_F(UpdatePeer, RefusalsLeaveNothingBehindAndNeverExit) {
    zoduraz::testing::RefusedPort refused;
    const int closed_port = refused.port();
    std::string good = installer("dl/good.deb", "the installer");
    struct Case {
        const char* name;
        std::string manifest_url;  // what the check reads
        std::string manifest_digest;
        std::string url;  // what the page passes
        std::string digest;
        std::string error;  // a prefix of the expected text
    } cases[] = {
        {"bad scheme", "ftp://h/x.deb", good, "ftp://h/x.deb", good, "update URL must be http(s)://"},
        {"blank digest", base_ + "/dl/good.deb", "", base_ + "/dl/good.deb", "  \t", "update has no SHA-256"},
        {"url not from the check", base_ + "/dl/good.deb", good, base_ + "/dl/other.deb", good, "update refused"},
        {"digest not from the check", base_ + "/dl/good.deb", good, base_ + "/dl/good.deb", std::string(64, 'b'),
         "update refused"},
        {"404", base_ + "/dl/missing.deb", good, base_ + "/dl/missing.deb", good, "HTTP 404"},
        {"closed port", "http://127.0.0.1:" + std::to_string(closed_port) + "/x.deb", good,
         "http://127.0.0.1:" + std::to_string(closed_port) + "/x.deb", good, "download failed"},
        {"mismatch", base_ + "/dl/good.deb", std::string(64, 'c'), base_ + "/dl/good.deb", std::string(64, 'c'),
         "checksum mismatch: expected " + std::string(64, 'c') + ", got " + good},
    };
    auto sink = std::make_shared<EventRecorder>();
    AppHandle app(sink);
    for (const auto& c : cases) {
        manifest(kNewer + "\n" + c.manifest_url + "\n" + c.manifest_digest + "\n");
        ASSERT_TRUE(check_update(base_).ok()) << c.name;
        auto error = run_update(app, c.url, c.digest);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->substr(0, c.error.size()), c.error) << c.name << ": " << *error;
        EXPECT_TRUE(tmp_empty()) << c.name;
    }
    // Without any check nothing is installed either.
    forget_last_check();
    EXPECT_TRUE(run_update(app, base_ + "/dl/good.deb", good));
    EXPECT_TRUE(sink->exits().empty());
    EXPECT_FALSE(fs::exists(bin_.path() / "args"));
}

TEST_F(UpdatePeer, VerifiedFileGoesToTheLauncherThenExit) {
    struct Case {
        std::string rel;  // installer path on the server
        std::string query;
        std::string name;  // file name handed over
    } cases[] = {
        {"updates/zoduraz/korvane-zoduraz_amd64.deb", "", "korvane-zoduraz_amd64.deb"},
        {"dl/x.deb", "?token=1#top", "x.deb"},
    };
    for (const auto& c : cases) {
        fs::remove(bin_.path() / "args");
        std::string bytes = "installer of " + c.rel;
        std::string digest = installer(c.rel, bytes);
        std::string url = base_ + "/" + c.rel + c.query;
        std::string upper = digest;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        manifest(kNewer + "\n" + url + "\n" + upper + "\n");
        ASSERT_TRUE(check_update(base_).ok());
        auto sink = std::make_shared<EventRecorder>();
        auto error = run_update(AppHandle(sink), url, upper);
        ASSERT_FALSE(error) << *error;
        EXPECT_EQ(sink->exits(), std::vector<int>{0});
        ASSERT_TRUE(appears(bin_.path() / "args"));
        auto args = recorded_args(bin_.path() / "args");
        ASSERT_EQ(args.size(), 1u);
        fs::path file = args[0];
        EXPECT_EQ(file.filename(), c.name);
        EXPECT_EQ(file.parent_path().parent_path(), tmp_.path());
        EXPECT_EQ(read_file(file), bytes);
        struct stat st {};
        ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST_F(UpdatePeer, LauncherThatFailsIsAnErrorWithoutExit) {
    std::string digest = installer("dl/x.deb", "bytes");
    manifest(kNewer + "\n" + base_ + "/dl/x.deb\n" + digest + "\n");
    ASSERT_TRUE(check_update(base_).ok());
    ::setenv("STUB_STATUS", "3", 1);
    auto sink = std::make_shared<EventRecorder>();
    auto error = run_update(AppHandle(sink), base_ + "/dl/x.deb", digest);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("exit status 3"), std::string::npos) << *error;
    EXPECT_TRUE(sink->exits().empty());
    EXPECT_TRUE(tmp_empty()) << "the verified file and its folder go when the hand-over fails";

    ::setenv("ZODURAZ_LAUNCHER", (bin_.path() / "no-such-launcher").c_str(), 1);
    error = run_update(AppHandle(sink), base_ + "/dl/x.deb", digest);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, std::strerror(ENOENT));
    EXPECT_TRUE(sink->exits().empty());
    EXPECT_TRUE(tmp_empty());
}

TEST_F(UpdatePeer, ProbeAnswersByStatus) {
    EXPECT_TRUE(probe_url(base_ + "/status/301"));
    EXPECT_TRUE(probe_url(base_ + "/full"));
    EXPECT_FALSE(probe_url(base_ + "/status/404"));
    EXPECT_FALSE(probe_url(base_ + "/three"));
    EXPECT_FALSE(probe_url("file:///etc/hostname"));
    zoduraz::testing::RefusedPort refused;
    EXPECT_FALSE(probe_url("http://127.0.0.1:" + std::to_string(refused.port()) + "/full"));
}

TEST_F(UpdatePeer, OpenUrlHandsTheAddressVerbatimToXdgOpen) {
    std::string path = std::string(::getenv("PATH") ? ::getenv("PATH") : "");
    ::setenv("PATH", (bin_.path().string() + ":" + path).c_str(), 1);
    fs::path marker = bin_.path() / "pwned";
    std::string url =
        "https://example.org/a?q=$(touch${IFS}" + marker.string() + ");touch${IFS}" + marker.string() + "&`id`";
    EXPECT_EQ(open_url(url), std::nullopt);
    ASSERT_TRUE(appears(bin_.path() / "args"));
    EXPECT_EQ(recorded_args(bin_.path() / "args"), std::vector<std::string>{url});
    EXPECT_FALSE(fs::exists(marker));

    struct Case {
        const char* url;
        const char* error;
    } refused[] = {
        {"file:///etc/passwd", "only http(s) URLs are allowed"},
        {"HTTPS://example.org/", "only http(s) URLs are allowed"},
        {"javascript:alert(1)", "only http(s) URLs are allowed"},
        {"https://example.org/a b", "the address holds blanks or control characters"},
        {"https://example.org/\n--help", "the address holds blanks or control characters"},
    };
    fs::remove(bin_.path() / "args");
    for (const auto& c : refused) EXPECT_EQ(open_url(c.url), std::optional<std::string>(c.error)) << c.url;
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(fs::exists(bin_.path() / "args"));
}

// -- a test that ends early --

// Run only as a child of the test below (it is disabled otherwise): the
// shape of the start-up test, its hosts holding calls on the command
// workers, writes the hosts' pids to $ZODURAZ_PEER_PIDS and then ends as
// $ZODURAZ_TEST_END says: "assert", an ASSERT that returns early, or
// "kill", killed where it stands, no destructor run.
TEST_F(UpdatePeer, DISABLED_EndsEarlyWithCallsHeldByItsHosts) {
    const char* pids_file = ::getenv("ZODURAZ_PEER_PIDS");
    const char* end = ::getenv("ZODURAZ_TEST_END");
    ASSERT_TRUE(pids_file && end);
    TempDir program_data;
    ::setenv("ProgramData", program_data.path().c_str(), 1);
    const fs::path data = program_data.path() / "Ostraval/Korvane/Zoduraz";
    std::string digest = installer("dl/app.deb", "the installer");
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> answered;
    CommandRuntime runtime;
    Peer drip =
        zoduraz::testing::scripted_server(record_.path(), root_.path(), {}, {}, {"--drip", "0.5", "--drip-for", "60"});
    Peer site = tls_www("server");
    zoduraz::testing::SilentPort relay;
    const std::string installer_url = "http://127.0.0.1:" + std::to_string(drip.port()) + "/dl/app.deb";
    manifest(kNewer + "\n" + installer_url + "\n" + digest + "\n");
    ASSERT_TRUE(check_update(base_).ok());
    const nlohmann::json feedback = feedback_to_relay(data, relay.port());
    for (const auto& [name, args] :
         {std::pair<const char*, nlohmann::json>{"run_update", {{"url", installer_url}, {"sha256", digest}}},
          {"send_feedback", feedback}}) {
        commands::Call c{name, commands::Payload::of(args),
                         [&, name = std::string(name)](const commands::CommandResult&) {
                             std::lock_guard lock(m);
                             answered.push_back(name);
                             cv.notify_all();
                         },
                         AppHandle{}};
        ASSERT_TRUE(runtime.dispatcher.invoke_handler(c));
    }
    // Both calls on their hosts: the download asked for, the relay called.
    ASSERT_TRUE(zoduraz::testing::eventually([&] {
        return relay.called() && read_file(record_.path() / "last.req").find("GET /dl/app.deb ") != std::string::npos;
    }));
    write_file(pids_file, std::to_string(server_.pid()) + " " + std::to_string(drip.pid()) + " " +
                              std::to_string(site.pid()) + "\n");
    if (std::string(end) == "kill") ::raise(SIGKILL);
    FAIL() << "made to end here, the calls still held";
}

// Whether a process still runs: gone, or ended and not yet reaped.
bool runs(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(UpdatePeerEnd, ATestThatEndsEarlyEndsPromptlyAndLeavesNoPeerRunning) {
    struct Case {
        const char* end;
        bool signalled;  // killed, else failed
    } cases[] = {{"assert", false}, {"kill", true}};
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path pids = dir.path() / "pids";
        ::setenv("ZODURAZ_PEER_PIDS", pids.c_str(), 1);
        ::setenv("ZODURAZ_TEST_END", c.end, 1);
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const auto t0 = Clock::now();
        pid_t child =
            zoduraz::testing::spawn_peer({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                          "--gtest_filter=UpdatePeer.DISABLED_EndsEarlyWithCallsHeldByItsHosts"},
                                         {.out = quiet});
        ::close(quiet);
        ::unsetenv("ZODURAZ_PEER_PIDS");
        ::unsetenv("ZODURAZ_TEST_END");
        ASSERT_GT(child, 0) << c.end;
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && seconds_since(t0) < 60)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (done == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        // The hosts would hold the calls for a minute, the relay for good.
        EXPECT_LT(seconds_since(t0), limit_with_margin(0, 15.0)) << c.end;
        if (c.signalled) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.end << ": status " << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.end << ": status " << status;
        }
        std::istringstream in(read_file(pids));
        std::vector<pid_t> peers;
        for (pid_t p; in >> p;) peers.push_back(p);
        EXPECT_EQ(peers.size(), 3u) << c.end << ": the child did not get to its end";
        std::vector<pid_t> left;
        for (pid_t p : peers) {
            for (int i = 0; i < 250 && runs(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (runs(p)) left.push_back(p);
        }
        // Ended here before the test fails: a peer left running would hold
        // the whole test run until its time-out.
        for (pid_t p : left) ::kill(p, SIGKILL);
        for (pid_t p : left) ADD_FAILURE() << c.end << ": peer " << p << " still ran";
    }
}

}  // namespace
}  // namespace zoduraz::update
