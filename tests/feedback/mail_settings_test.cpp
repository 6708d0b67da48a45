#include <gtest/gtest.h>

#include "feedback/mail_settings.hpp"

using zoduraz::feedback::parse_mail_settings;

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
    EXPECT_EQ(r.settings->password, "a#b;c = d \"e\"");
    EXPECT_EQ(r.settings->recipient, "feedback@example.com");
    EXPECT_EQ(r.settings->ca_file, "");
    auto with_ca = parse_mail_settings(kGood + "ca_file = /etc/zoduraz/ca.pem\n");
    ASSERT_TRUE(with_ca.settings);
    EXPECT_EQ(with_ca.settings->ca_file, "/etc/zoduraz/ca.pem");
}

TEST(MailSettings, ErrorsNameTheKeyNeverTheValue) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"host = a\nport = 465\naccount = x\nrecipient = r@x.y\n", "feedback-mail.cfg: `password` is missing"},
        {"host = a\nport = 465\naccount = x\npassword =\nrecipient = r@x.y\n", "feedback-mail.cfg: `password` is missing"},
        {kGood + "password = again\n", "feedback-mail.cfg: line 8: `password` is set twice"},
        {kGood + "pasword = typo\n", "feedback-mail.cfg: line 8: unknown key `pasword`"},
        {kGood + "just text\n", "feedback-mail.cfg: line 8: expected key = value"},
        {"port = 0\n", "feedback-mail.cfg: line 1: `port` is not a port number"},
        {"port = 465x\n", "feedback-mail.cfg: line 1: `port` is not a port number"},
        {"port = 4651234567890\n", "feedback-mail.cfg: line 1: `port` is not a port number"},
        {"host = evil.example/path?\n", "feedback-mail.cfg: line 1: `host` is not a host name or address"},
        {"password = secret\x01\n", "feedback-mail.cfg: line 1: `password` holds a control character"},
        {"host = \xff\n", "feedback-mail.cfg: not UTF-8 text"},
    };
    for (const auto& c : cases) {
        auto r = parse_mail_settings(c.text);
        EXPECT_FALSE(r.settings) << c.text;
        EXPECT_EQ(r.error, c.error) << c.text;
        EXPECT_EQ(r.error.find("secret"), std::string::npos);
    }
}
