/*
 * Checks how feedback-mail.cfg is read, first from text in memory through parse_mail_settings and
 * then from real files through read_mail_settings. Both tests build on kGood, a complete
 * configuration that the error rows extend with one bad line or enlarge past the size limit.
 * Errors are compared in full, including line numbers and paths.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "feedback/mail_settings.hpp"

namespace fs = std::filesystem;
using zoduraz::feedback::parse_mail_settings;
using zoduraz::feedback::read_mail_settings;

namespace {
const std::string kGood =
    "# feedback relay\n"
    "host = smtp.example.com\r\n"
    "PORT=465\n"
    "  account =  feedback  \n"
    "; the password is the rest of the line\n"
    "password = a#b;c = d \"e\"\n"
    "recipient = feedback@example.com\n";
}

TEST(MailSettings, ReadsEveryKeyAndTakesThePasswordAsWritten) {
    auto r = parse_mail_settings(kGood);
    ASSERT_TRUE(r.settings) << r.error;
    EXPECT_EQ(r.settings->host, "smtp.example.com");
    EXPECT_EQ(r.settings->port, 465);
    EXPECT_EQ(r.settings->account, "feedback");
    // The value contains the comment signs and a second equals sign, so it must be split at the
    // first one and not be cut at # or ;.
    EXPECT_EQ(r.settings->password, "a#b;c = d \"e\"");
    EXPECT_EQ(r.settings->recipient, "feedback@example.com");
    EXPECT_EQ(r.settings->ca_file, "");
    auto with_ca = parse_mail_settings(kGood + "ca_file = /etc/zoduraz/ca.pem\n");
    ASSERT_TRUE(with_ca.settings);
    EXPECT_EQ(with_ca.settings->ca_file, "/etc/zoduraz/ca.pem");
}

// Every row is a real feedback-mail.cfg in a folder of its own, read as the
// program reads it; "{file}" in an error stands for the file's path.
TEST(MailSettings, ErrorsNameTheKeyNeverTheValue) {
    using Make = std::function<void(const fs::path&)>;
    // Binary mode writes the bytes unchanged, and the temporary stream is closed at the end of the
    // statement, before the file is read.
    auto text = [](std::string t) -> Make {
        return [t](const fs::path& f) { std::ofstream(f, std::ios::binary) << t; };
    };
    struct Case {
        Make make;
        const char* error;
    };
    // The rows holding just a bad port or host show that a faulty line is reported ahead of the
    // keys that are missing.
    const Case cases[] = {
        {text("host = a\nport = 465\naccount = x\nrecipient = r@x.y\n"), "feedback-mail.cfg: `password` is missing"},
        {text("host = a\nport = 465\naccount = x\npassword =\nrecipient = r@x.y\n"),
         "feedback-mail.cfg: `password` is missing"},
        {text(kGood + "password = again\n"), "feedback-mail.cfg: line 8: `password` is set twice"},
        {text(kGood + "pasword = typo\n"), "feedback-mail.cfg: line 8: unknown key `pasword`"},
        {text(kGood + "just text\n"), "feedback-mail.cfg: line 8: expected key = value"},
        {text("port = 0\n"), "feedback-mail.cfg: line 1: `port` is not a port number"},
        {text("port = 465x\n"), "feedback-mail.cfg: line 1: `port` is not a port number"},
        {text("port = 4651234567890\n"), "feedback-mail.cfg: line 1: `port` is not a port number"},
        {text("host = evil.example/path?\n"), "feedback-mail.cfg: line 1: `host` is not a host name or address"},
        {text("password = secret\x01\n"), "feedback-mail.cfg: line 1: `password` holds a control character"},
        {text("host = \xff\n"), "feedback-mail.cfg: not UTF-8 text"},
        // Files the settings store refuses unread, with its own reasons; a
        // FIFO without a writer must not hold the reader.
        {[](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "cannot read {file}: not a regular file"},
        {[](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "cannot read {file}: not a regular file"},
        {[](const fs::path& f) { fs::create_directory(f); }, "cannot read {file}: not a regular file"},
        {[text](const fs::path& f) {
             text(kGood)(f);
             // Grows the file to 16777217 bytes, one more than the limit, so the size must be what
             // refuses otherwise valid settings.
             fs::resize_file(f, (16u << 20) + 1);
         },
         "cannot read {file}: larger than 16 MiB"},
        {text(std::string(16u << 20, '\n')), "feedback-mail.cfg: `host` is missing"},  // exactly at the limit: read
    };
    for (const auto& c : cases) {
        zoduraz::testing::TempDir dir;
        const fs::path file = dir.path() / "feedback-mail.cfg";
        // A fatal assertion inside make leaves only that function, so the row still goes on to its
        // checks.
        c.make(file);
        std::string expect = c.error;
        // 6 is the length of the placeholder; the path differs per row and can be filled in only
        // now.
        if (auto at = expect.find("{file}"); at != std::string::npos) expect.replace(at, 6, file.string());
        SCOPED_TRACE(expect);
        auto r = read_mail_settings(dir.path());
        EXPECT_FALSE(r.settings);
        EXPECT_EQ(r.error, expect);
        // One row uses this word as its password, followed by a control character, and the error
        // may name the key only.
        EXPECT_EQ(r.error.find("secret"), std::string::npos);
    }
}
