#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "commands/dispatcher.hpp"
#include "config/site_config.hpp"
#include "http/http.hpp"
#include "peers.hpp"
#include "update/update.hpp"

namespace zoduraz::update {
namespace {

using zoduraz::testing::Peer;
using zoduraz::testing::read_file;
using zoduraz::testing::TempFolder;
using zoduraz::testing::write_file;
namespace fs = std::filesystem;

TEST(UpdateVersion, Rule) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> number;
    } cases[] = {
        {"35.1016", 351016},   {"35.10.16", 351016}, {" 35.1016\r\n", 351016}, {"+35.+10.+16", 351016},
        {"35.0007", 350007},   {"0.0.0", 0},          {"35.101", std::nullopt}, {"35.10165", std::nullopt},
        {"35", std::nullopt},  {"35.10.16.1", std::nullopt}, {"v35.1016", std::nullopt}, {"35.10a6", std::nullopt},
        {"", std::nullopt},    {"35..16", std::nullopt}, {"35.+016", std::nullopt}, {"99999999999999999999.1.1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.number) << c.text;
    EXPECT_EQ(parse_version(kBuiltInVersion), parse_version("35.10.16"));
    EXPECT_STREQ(kBuiltInVersion, commands::kVersionText);
}

TEST(UpdateManifest, TextGivesTheExactUpdateInfo) {
    const std::string def = "https://h/updates/zoduraz/korvane-zoduraz_amd64.deb";
    const std::string digest = "AB" + std::string(62, '0');
    struct Case {
        std::string text;
        UpdateInfo info;
    } cases[] = {
        {"35.1016\n", {false, "35.1016", "35.1016", def, ""}},
        {"35.1017", {true, "35.1016", "35.1017", def, ""}},
        {"35.10.17\n", {true, "35.1016", "35.10.17", def, ""}},
        {"35.1015\n", {false, "35.1016", "35.1015", def, ""}},
        {"36.1\n", {false, "35.1016", "36.1", def, ""}},
        {"  36.0101 \r\n  https://x/y.deb \r\n " + digest + " \r\nignored\n",
         {true, "35.1016", "36.0101", "https://x/y.deb", digest}},
        {"36.0101\n\n" + digest + "\n", {true, "35.1016", "36.0101", def, digest}},
        {"\n\n\n", {false, "35.1016", "", def, ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_manifest(c.text, def), c.info) << c.text;
    EXPECT_EQ(update_info_json(cases[5].info).dump(),
              R"({"available":true,"current":"35.1016","latest":"36.0101","url":"https://x/y.deb","sha256":")" + digest +
                  R"("})");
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

struct Recorder : AppSink {
    std::vector<int> exits;
    bool emit(const std::string&, const nlohmann::json&) override { return true; }
    void exit(int code) override { exits.push_back(code); }
};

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

class UpdatePeer : public ::testing::Test {
protected:
    void SetUp() override {
        forget_last_check();
        server_ = zoduraz::testing::scripted_server(record_.path, root_.path);
        base_ = "http://127.0.0.1:" + std::to_string(server_.port());
        ::setenv("TMPDIR", tmp_.path.c_str(), 1);
        // A launcher that records its arguments, then exits with $STUB_STATUS.
        stub_ = bin_.path / "launcher";
        write_file(stub_, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$STUB_RECORD.tmp\"\nmv \"$STUB_RECORD.tmp\" \"$STUB_RECORD\"\nexit ${STUB_STATUS:-0}\n");
        fs::permissions(stub_, fs::perms::owner_all);
        write_file(bin_.path / "xdg-open", read_file(stub_));
        fs::permissions(bin_.path / "xdg-open", fs::perms::owner_all);
        ::setenv("ZODURAZ_LAUNCHER", stub_.c_str(), 1);
        ::setenv("STUB_RECORD", (bin_.path / "args").c_str(), 1);
        ::unsetenv("STUB_STATUS");
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        ::unsetenv("ZODURAZ_LAUNCHER");
    }
    void manifest(const std::string& text) { write_file(root_.path / "updates/zoduraz/linux_version.txt", text); }
    std::string installer(const std::string& rel, const std::string& bytes) {
        write_file(root_.path / rel, bytes);
        return http::sha256_hex(bytes);
    }
    bool tmp_empty() const { return fs::is_empty(tmp_.path); }

    TempFolder record_, root_, tmp_, bin_;
    Peer server_;
    std::string base_;
    fs::path stub_;
};

TEST_F(UpdatePeer, CheckReadsTheManifestAndFailsWithoutOne) {
    std::string digest = std::string(64, 'a');
    manifest("35.1017\r\n\r\n" + digest + "\r\n");
    auto r = check_update(base_);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.info, (UpdateInfo{true, "35.1016", "35.1017", base_ + "/updates/zoduraz/korvane-zoduraz_amd64.deb", digest}));
    EXPECT_NE(read_file(record_.path / "last.req").find("GET /updates/zoduraz/linux_version.txt HTTP/1.0\r\n"),
              std::string::npos);

    fs::remove(root_.path / "updates/zoduraz/linux_version.txt");
    auto missing = check_update(base_);  // 404
    EXPECT_FALSE(missing.ok());
    EXPECT_FALSE(missing.info.available);
    int port = server_.port();
    server_.stop();
    auto closed = check_update("http://127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(closed.ok());
    EXPECT_NE(closed.error.find("could not be read"), std::string::npos);
}

TEST_F(UpdatePeer, RefusalsLeaveNothingBehindAndNeverExit) {
    int closed_port;
    {
        TempFolder rec;
        closed_port = zoduraz::testing::scripted_server(rec.path).port();
    }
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
    auto sink = std::make_shared<Recorder>();
    AppHandle app(sink);
    for (const auto& c : cases) {
        manifest("35.1017\n" + c.manifest_url + "\n" + c.manifest_digest + "\n");
        ASSERT_TRUE(check_update(base_).ok()) << c.name;
        auto error = run_update(app, c.url, c.digest);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->substr(0, c.error.size()), c.error) << c.name << ": " << *error;
        EXPECT_TRUE(tmp_empty()) << c.name;
    }
    // Without any check nothing is installed either.
    forget_last_check();
    EXPECT_TRUE(run_update(app, base_ + "/dl/good.deb", good));
    EXPECT_TRUE(sink->exits.empty());
    EXPECT_FALSE(fs::exists(bin_.path / "args"));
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
        fs::remove(bin_.path / "args");
        std::string bytes = "installer of " + c.rel;
        std::string digest = installer(c.rel, bytes);
        std::string url = base_ + "/" + c.rel + c.query;
        std::string upper = digest;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        manifest("35.1017\n" + url + "\n" + upper + "\n");
        ASSERT_TRUE(check_update(base_).ok());
        auto sink = std::make_shared<Recorder>();
        auto error = run_update(AppHandle(sink), url, upper);
        ASSERT_FALSE(error) << *error;
        EXPECT_EQ(sink->exits, std::vector<int>{0});
        ASSERT_TRUE(appears(bin_.path / "args"));
        auto args = recorded_args(bin_.path / "args");
        ASSERT_EQ(args.size(), 1u);
        fs::path file = args[0];
        EXPECT_EQ(file.filename(), c.name);
        EXPECT_EQ(file.parent_path().parent_path(), tmp_.path);
        EXPECT_EQ(read_file(file), bytes);
        struct stat st {};
        ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST_F(UpdatePeer, LauncherThatFailsIsAnErrorWithoutExit) {
    std::string digest = installer("dl/x.deb", "bytes");
    manifest("35.1017\n" + base_ + "/dl/x.deb\n" + digest + "\n");
    ASSERT_TRUE(check_update(base_).ok());
    ::setenv("STUB_STATUS", "3", 1);
    auto sink = std::make_shared<Recorder>();
    auto error = run_update(AppHandle(sink), base_ + "/dl/x.deb", digest);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("exit status 3"), std::string::npos) << *error;
    EXPECT_TRUE(sink->exits.empty());

    ::setenv("ZODURAZ_LAUNCHER", (bin_.path / "no-such-launcher").c_str(), 1);
    error = run_update(AppHandle(sink), base_ + "/dl/x.deb", digest);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, std::strerror(ENOENT));
    EXPECT_TRUE(sink->exits.empty());
}

TEST_F(UpdatePeer, ProbeAnswersByStatus) {
    EXPECT_TRUE(probe_url(base_ + "/status/301"));
    EXPECT_TRUE(probe_url(base_ + "/full"));
    EXPECT_FALSE(probe_url(base_ + "/status/404"));
    EXPECT_FALSE(probe_url(base_ + "/three"));
    EXPECT_FALSE(probe_url("file:///etc/hostname"));
    int port = server_.port();
    server_.stop();
    EXPECT_FALSE(probe_url("http://127.0.0.1:" + std::to_string(port) + "/full"));
}

TEST_F(UpdatePeer, OpenUrlHandsTheAddressVerbatimToXdgOpen) {
    std::string path = std::string(::getenv("PATH") ? ::getenv("PATH") : "");
    ::setenv("PATH", (bin_.path.string() + ":" + path).c_str(), 1);
    fs::path marker = bin_.path / "pwned";
    std::string url = "https://example.org/a?q=$(touch${IFS}" + marker.string() + ");touch${IFS}" + marker.string() + "&`id`";
    EXPECT_EQ(open_url(url), std::nullopt);
    ASSERT_TRUE(appears(bin_.path / "args"));
    EXPECT_EQ(recorded_args(bin_.path / "args"), std::vector<std::string>{url});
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
    fs::remove(bin_.path / "args");
    for (const auto& c : refused) EXPECT_EQ(open_url(c.url), std::optional<std::string>(c.error)) << c.url;
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(fs::exists(bin_.path / "args"));
}

}  // namespace
}  // namespace zoduraz::update

namespace zoduraz::commands {
namespace {

TEST(UpdateCommands, NetworkCommandsRunAsTasks) {
    Dispatcher d(command_table(ShellServices{}), nullptr);
    for (const char* name : {"check_update", "run_update", "probe_url"}) {
        ASSERT_NE(d.find(name), nullptr) << name;
        EXPECT_EQ(d.find(name)->run_on, RunOn::Task) << name;
    }
    for (const char* name : {"open_url", "update_base"}) ASSERT_NE(d.find(name), nullptr) << name;
}

}  // namespace
}  // namespace zoduraz::commands
