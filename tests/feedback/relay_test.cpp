// Feedback mail against a real SMTPS relay (smtp-server, implicit TLS with a
// test CA made by openssl), read back with mailparser.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/node_peer.hpp"
#include "support/refused_port.hpp"
#include "command_kit/args.hpp"
#include "config/settings_store.hpp"
#include "feedback/feedback.hpp"
#include "feedback/mail_settings.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using zoduraz::feedback::FeedbackPayload;
using zoduraz::feedback::send_feedback;

namespace {

// Serves as recipient in the configuration and, in the checks below, as the expected From, To and
// envelope address.
const char* kRecipient = "feedback@zoduraz.test";
const char* kAccount = "zodfeed1";
// Given both to the relay and to the configuration file. It contains both comment signs of that
// file, so the login works only if the value is read to the end of its line.
const char* kPassword = "S3cret-Pass!#;";

// Skips characters outside the alphabet, which covers padding and line breaks. bits counts how
// many bits beyond a full byte are waiting, starting at -8 for none. For "e30=" the first
// character brings it to -2, the second to 4 and yields "{", the third to 2 and yields "}", and
// the "=" is passed over.
std::string base64_decode(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -8;
    for (char c : in) {
        auto p = chars.find(c);
        if (p == std::string::npos) continue;
        val = (val << 6) + static_cast<int>(p);
        bits += 6;
        if (bits >= 0) {
            out += static_cast<char>((val >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

// The assertion ends only this function. A failed command is reported, but the caller carries on
// with its next step.
void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Certificates and the data folder are made once for the suite, while the settings and mail
// configuration files are removed before each test. A test calls start for a relay, then configure
// with the port of that relay, and then sends; the relay reports what it saw as events, which the
// test waits for or lists. The order matters because the port is known only once the relay is
// there.
class Relay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("zoduraz-feedback-" + std::to_string(getpid()));
        fs::create_directories(dir_ / "data");
        std::string d = dir_.string();
        // A test CA with a server certificate for 127.0.0.1 and localhost and
        // one for another name only, and a second CA that signed nothing the
        // relay shows.
        std::ofstream(dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                           "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        std::ofstream(dir_ / "other-ext.cnf") << "subjectAltName=DNS:elsewhere.zoduraz.test\n"
                                                 "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        // Without -nodes openssl would ask for a passphrase, and the keys could not be made or
        // loaded unattended.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        for (const char* ca : {"ca", "other-ca"})
            run("openssl req -x509" + ec + "-keyout " + d + "/" + ca + ".key -out " + d + "/" + ca +
                ".pem -days 2 -subj '/CN=Zoduraz test " + ca + "' 2>/dev/null");
        // Both server certificates are signed by "ca", so the one for the other name can fail on
        // its name alone and not on its issuer.
        for (const char* server : {"server", "other"}) {
            // Comparing with a std::string compares the text; two char pointers would compare
            // addresses.
            const std::string cn = server == std::string("server") ? "localhost" : "elsewhere.zoduraz.test";
            const std::string ext = server == std::string("server") ? "ext.cnf" : "other-ext.cnf";
            run("openssl req" + ec + "-keyout " + d + "/" + server + ".key -out " + d + "/" + server +
                ".csr -subj /CN=" + cn + " 2>/dev/null");
            // The extensions are passed in by file at signing, since openssl x509 does not copy
            // them from the request by default. Without the subjectAltName the certificate would
            // not cover 127.0.0.1.
            run("openssl x509 -req -in " + d + "/" + server + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                "/ca.key -CAcreateserial -out " + d + "/" + server + ".pem -days 2 -extfile " + d + "/" + ext +
                " 2>/dev/null");
        }
        // Leads the program to the test folder in place of the real one; data() names the folder
        // it uses below that.
        setenv("ProgramData", (dir_ / "data").c_str(), 1);
    }
    static void TearDownTestSuite() {
        // With an error code remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        // A file that does not exist is no error for remove, so the first test passes through here
        // as well.
        std::error_code ec;
        fs::remove(data() / "settings.json", ec);
        fs::remove(data() / "feedback-mail.cfg", ec);
    }

    // Must match the path the program builds below ProgramData, or it would not find the files
    // that the tests write here.
    static fs::path data() { return dir_ / "data" / "Ostraval" / "Korvane" / "Zoduraz"; }

    std::unique_ptr<zoduraz::testing::NodePeer> start(json options) {
        // A relay with "plain" gets no key or certificate. Otherwise "server" picks the pair by
        // file name, with the certificate for localhost as the default.
        if (!options.value("plain", false)) {
            const std::string server = options.value("server", "server");
            options["key"] = (dir_ / (server + ".key")).string();
            options["cert"] = (dir_ / (server + ".pem")).string();
        }
        options["user"] = kAccount;
        options["pass"] = kPassword;
        // The options travel to the script as one JSON text in a single argument.
        return std::make_unique<zoduraz::testing::NodePeer>(std::string(SMTP_PEER_DIR) + "/relay.js",
                                                            std::vector<std::string>{options.dump()});
    }

    void configure(int port, const std::string& password = kPassword, const std::string& ca = "ca") {
        fs::create_directories(data());
        // Opening truncates, so a later call replaces the earlier configuration. The stream is a
        // temporary and is closed at the end of the statement, before anything is sent.
        std::ofstream(data() / "feedback-mail.cfg")
            << "# test relay\nhost = 127.0.0.1\nport = " << port << "\naccount = " << kAccount
            << "\npassword = " << password << "\nrecipient = " << kRecipient
            << "\nca_file = " << (dir_ / (ca + ".pem")).string() << "\n";
    }

    static FeedbackPayload payload(std::string from = "op@example.org") {
        FeedbackPayload p;
        p.displayName = "Jane Roe";
        p.fromEmail = std::move(from);
        p.subject = "Korvane Zoduraz: General";
        p.htmlBody = "<p>Hello <b>there</b></p>";
        return p;
    }

    // Sends and returns the relay's message record (null when none came).
    json send_ok(zoduraz::testing::NodePeer& relay, const FeedbackPayload& p) {
        auto error = send_feedback(p);
        // The streamed message is evaluated only on failure, which is exactly when error holds a
        // value.
        EXPECT_FALSE(error) << *error;
        return relay.wait_ev("message");
    }

    // Static because the suite set-up and tear-down run without a test object.
    static inline fs::path dir_;
};

TEST_F(Relay, ServerConfigurationToResult) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        json options;
        std::string password;
        std::string ca;
        std::string expect;             // "ok:<method>" or the start of the error text
        std::string reason;             // a text the error must hold beyond that start
        bool envelope;                  // whether MAIL FROM reached the relay
        const char* seen;               // what the relay must have reported, or null
        // Zero means no override. This field and the next have defaults, so most rows leave them
        // out.
        std::chrono::seconds limit{0};  // a shorter time limit than the program's 60 s
        size_t body = 0;                // bytes of HTML beyond the usual message
    };
    // Rows that fail before or during login expect no envelope, and those that fail from RCPT
    // onwards expect one. In the "untrusted ca" row the relay is the usual one and only the CA
    // file on the client's side differs. TLS errors are matched by a fixed start plus a fragment
    // of the library's text.
    const Case cases[] = {
        {"plain and login", {{"authMethods", {"PLAIN", "LOGIN"}}}, kPassword, "ca", "ok:PLAIN", "", true, nullptr},
        {"login only", {{"authMethods", {"LOGIN"}}}, kPassword, "ca", "ok:LOGIN", "", true, nullptr},
        {"cram-md5 only",
         {{"authMethods", {"CRAM-MD5"}}},
         kPassword,
         "ca",
         "internal client error: no common authentication mechanism (the server offers CRAM-MD5)",
         "",
         false,
         nullptr},
        {"no auth offered",
         {{"noAuth", true}},
         kPassword,
         "ca",
         "internal client error: the server offers no authentication",
         "",
         false,
         nullptr},
        {"wrong password", json::object(), "wrong-password", "ca",
         "permanent error (535): 5.7.8 Authentication credentials invalid", "", false, nullptr},
        {"rcpt 451",
         {{"rcptCode", 451}, {"rcptMessage", "4.3.0 mailbox busy"}},
         kPassword,
         "ca",
         "transient error (451): 4.3.0 mailbox busy",
         "",
         true,
         nullptr},
        {"untrusted ca", json::object(), kPassword, "other-ca", "tls error: ", "unable to get local issuer certificate",
         false, nullptr},
        {"wrong name",
         {{"server", "other"}},
         kPassword,
         "ca",
         "tls error: ",
         "matches target host name '127.0.0.1'",
         false,
         nullptr},
        {"TLS 1.1 only",
         {{"tls", {{"minVersion", "TLSv1.1"}, {"maxVersion", "TLSv1.1"}, {"ciphers", "DEFAULT@SECLEVEL=0"}}}},
         kPassword,
         "ca",
         "tls error: ",
         "protocol version",
         false,
         nullptr},
        {"plain tcp peer", {{"plain", true}}, kPassword, "ca", "tls error: ", "wrong version number", false, nullptr},
        // Faults of the relay once the message is under way.
        {"drops the connection mid-DATA",
         {{"dropInData", true}},
         kPassword,
         "ca",
         "network error: ",
         "",
         true,
         "dropped",
         0s,
         4u << 20},
        {"554 after the final dot",
         {{"dataCode", 554}, {"dataMessage", "5.6.0 message content rejected"}},
         kPassword,
         "ca",
         "permanent error (554): 5.6.0 message content rejected",
         "",
         true,
         "refused"},
        {"451 after the final dot",
         {{"dataCode", 451}, {"dataMessage", "4.3.0 queue full, try again later"}},
         kPassword,
         "ca",
         "transient error (451): 4.3.0 queue full, try again later",
         "",
         true,
         "refused"},
        {"greets and then stalls",
         {{"stallAfterGreeting", true}},
         kPassword,
         "ca",
         "network error: ",
         "",
         false,
         "stalled",
         3s},
    };
    // Each row gets a relay of its own and a configuration with that relay's port, so the events
    // checked below belong to this row alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto relay = start(c.options);
        configure(relay->port(), c.password, c.ca);
        FeedbackPayload p = payload();
        // The row that sets it adds 4194304 bytes, so the message is large when the relay drops
        // the connection.
        if (c.body) p.htmlBody += "<p>" + std::string(c.body, 'x') + "</p>";
        const auto started = std::chrono::steady_clock::now();
        std::optional<std::string> error;
        if (c.limit.count()) {
            // The time limit is set on the parsed settings and not in the file, so this branch
            // reads them itself and calls the overload that takes them. The other branch lets
            // send_feedback find the file.
            auto mail = zoduraz::feedback::read_mail_settings(data());
            ASSERT_TRUE(mail.settings) << mail.error;
            mail.settings->time_limit = c.limit;
            error = send_feedback(p, *mail.settings);
        } else {
            error = send_feedback(p);
        }
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.expect.rfind("ok:", 0) == 0) {
            ASSERT_FALSE(error) << *error;
            auto m = relay->wait_ev("message");
            ASSERT_FALSE(m.is_null());
            // Drops the "ok:" and leaves the method, so "ok:LOGIN" is compared as "LOGIN".
            EXPECT_EQ(m["method"], c.expect.substr(3));
            // The remaining checks are for faults; reason, envelope and seen are not looked at in
            // a row that succeeds.
            continue;
        }
        // Has to be fatal, since the lines below dereference error.
        ASSERT_TRUE(error) << "the relay's fault was taken for success";
        // Comparing the cut text instead of searching for a prefix prints both strings when they
        // differ.
        EXPECT_EQ(error->substr(0, c.expect.size()), c.expect) << *error;
        EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
        EXPECT_EQ(error->find(kPassword), std::string::npos);
        if (c.seen) {
            // Shows that the relay really reached the fault that the row is about, and that the
            // error did not come from somewhere earlier.
            EXPECT_FALSE(relay->wait_ev(c.seen).is_null()) << c.seen;
        }
        if (c.limit.count()) {
            // Ended by its own limit, not by the program's 60 s.
            EXPECT_GE(took, c.limit - 500ms);
            // With a limit of 3 s the accepted range is 2.5 s up to 18 s, which leaves room for a
            // slow machine and is still far from 60 s.
            EXPECT_LT(took, c.limit + 15s);
        }
        // An event that must not come cannot be waited for, so the relay gets some time before its
        // lists are checked for absence.
        zoduraz::testing::settle();
        EXPECT_EQ(relay->lines_of("mailFrom").empty(), !c.envelope);  // no envelope without a login
        // Covers the rejections after the final dot as well: the relay took the data but must not
        // have recorded a message.
        EXPECT_TRUE(relay->lines_of("message").empty());
    }
    // Nothing listening at all.
    zoduraz::testing::RefusedPort refused;
    configure(refused.port());
    auto error = send_feedback(payload());
    ASSERT_TRUE(error);
    // A refused connection has its own prefix, unlike the "network error: " of a connection that
    // breaks or stalls later.
    EXPECT_EQ(error->rfind("Connection error: ", 0), 0u) << *error;
}

TEST_F(Relay, MessageLayoutSenderAndSettings) {
    auto relay = start(json::object());
    configure(relay->port());
    // save_settings returns something false on success. The first entry has a token to be blanked
    // and the second has none, and the attachment at the end of the test is compared with both.
    ASSERT_FALSE(zoduraz::config::save_settings(json::parse(R"({
        "theme": "dark", "lang": "de",
        "coresList": [{"id": "dhd-1", "token": "secret-token", "host": "10.0.0.5", "label": "Studio"},
                      {"id": "desktop-1", "host": ""}]})")));

    // The blanks around the address must be gone in Reply-To.
    FeedbackPayload p = payload("  op@example.org  ");
    // Joins a comma with non-ASCII letters: the name must come back whole and not be split into
    // two mailboxes at the comma.
    p.displayName = "Jörg Müller, Acme AG";
    // The explicit length of 4 keeps the bytes after the leading NUL, which would end a plain C
    // string.
    p.attachments = {{"notes.txt", "text/plain", "one\r\ntwo"}, {"Grüße.bin", "text", std::string("\0\1\2\xff", 4)}};
    auto m = send_ok(*relay, p);
    // Fatal because the lines below index into the record.
    ASSERT_FALSE(m.is_null());
    const json& parsed = m["parsed"];
    ASSERT_FALSE(parsed.contains("error")) << parsed.dump();

    // The envelope sender is the configured mailbox and not the user's address, which appears in
    // Reply-To only.
    EXPECT_EQ(m["envelope"]["mailFrom"], kRecipient);
    EXPECT_EQ(m["envelope"]["rcptTo"], json::array({kRecipient}));
    EXPECT_EQ(parsed["from"], json::parse(R"([{"name":"Korvane Zoduraz","address":"feedback@zoduraz.test"}])"));
    EXPECT_EQ(parsed["to"], parsed["from"]);
    EXPECT_EQ(parsed["replyTo"], json::parse(R"([{"name":"Jörg Müller, Acme AG","address":"op@example.org"}])"));
    EXPECT_EQ(parsed["subject"], "Korvane Zoduraz: General");
    EXPECT_EQ(parsed["html"], "<p>Hello <b>there</b></p>");
    // Collects names to test for presence; their order is not checked here.
    std::set<std::string> names;
    for (auto& h : parsed["headers"]) names.insert(h[0].get<std::string>());
    for (const char* h : {"date", "from", "reply-to", "to", "subject", "mime-version", "message-id", "content-type"})
        EXPECT_TRUE(names.count(h)) << h;

    const json& att = parsed["attachments"];
    // The two attachments of the payload plus the settings, which send_feedback adds by itself.
    ASSERT_EQ(att.size(), 3u);
    EXPECT_EQ(att[0]["filename"], "notes.txt");
    EXPECT_EQ(att[0]["contentType"], "text/plain");
    EXPECT_EQ(base64_decode(att[0]["content"]), "one\r\ntwo");
    EXPECT_EQ(att[1]["filename"], "Grüße.bin");
    EXPECT_EQ(att[1]["contentType"], "text/plain");  // "text" has no subtype
    EXPECT_EQ(base64_decode(att[1]["content"]), std::string("\0\1\2\xff", 4));
    EXPECT_EQ(att[2]["filename"], "settings.json");
    EXPECT_EQ(att[2]["contentType"], "application/json");
    // The keys are in alphabetical order because nlohmann::json sorts them, not in the order they
    // were saved. The token is blank, the host is kept, and the second entry has not gained a
    // token.
    EXPECT_EQ(base64_decode(att[2]["content"]),
              "{\n"
              "  \"coresList\": [\n"
              "    {\n"
              "      \"host\": \"10.0.0.5\",\n"
              "      \"id\": \"dhd-1\",\n"
              "      \"label\": \"Studio\",\n"
              "      \"token\": \"\"\n"
              "    },\n"
              "    {\n"
              "      \"host\": \"\",\n"
              "      \"id\": \"desktop-1\"\n"
              "    }\n"
              "  ],\n"
              "  \"lang\": \"de\",\n"
              "  \"theme\": \"dark\"\n"
              "}");

    // The body comes first, then the attachments in order, settings last.
    std::string raw = base64_decode(m["raw"]);
    // The parsed record holds the HTML apart from the attachments, so only the raw text can show
    // that the body comes first.
    auto html_at = raw.find("Content-Type: text/html; charset=utf-8");
    auto notes_at = raw.find("filename=\"notes.txt\"");
    auto settings_at = raw.find("filename=\"settings.json\"");
    EXPECT_LT(html_at, notes_at);
    EXPECT_LT(notes_at, settings_at);
    // npos is the largest value and would pass the comparison above. Ruling it out here proves,
    // through the chain of comparisons, that the other two were found as well.
    EXPECT_NE(settings_at, std::string::npos);
    // Finds the token only in readable form; the exact comparison of the decoded attachment above
    // covers an encoded one.
    EXPECT_EQ(raw.find("secret-token"), std::string::npos);
    // The parsed content type leaves out the charset, so it is looked up in the raw text.
    EXPECT_NE(raw.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
}

TEST_F(Relay, WithoutAddressOrSettingsAndHeaderInjection) {
    auto relay = start(json::object());
    configure(relay->port());
    FeedbackPayload p = payload("");
    p.displayName = "";
    // Tries both CRLF and a bare line feed as a way to start a new header.
    p.subject = "Hello\r\nBcc: evil@example.org\nX-Injected: 1";
    auto m = send_ok(*relay, p);
    ASSERT_FALSE(m.is_null());
    const json& parsed = m["parsed"];
    EXPECT_TRUE(parsed["replyTo"].is_null());
    EXPECT_EQ(parsed["from"][0]["address"], kRecipient);
    // Each control character becomes one space, so the CRLF leaves two after "Hello" and the
    // single line feed leaves one before "X-Injected".
    EXPECT_EQ(parsed["subject"], "Hello  Bcc: evil@example.org X-Injected: 1");
    for (auto& h : parsed["headers"]) {
        EXPECT_NE(h[0], "bcc");
        EXPECT_NE(h[0], "x-injected");
    }
    // The text after "Bcc:" must not have become a second recipient either.
    EXPECT_EQ(m["envelope"]["rcptTo"], json::array({kRecipient}));
    ASSERT_EQ(parsed["attachments"].size(), 1u);
    // SetUp removed settings.json and this test saves none, so the attachment is an empty object
    // and is still sent.
    EXPECT_EQ(base64_decode(parsed["attachments"][0]["content"]), "{}");
}

TEST_F(Relay, LargeImageKeepsLinesShortAndParsesBackEqual) {
    auto relay = start(json::object());
    configure(relay->port());
    std::string image;
    image.reserve(2 << 20);
    // Fixed start value, so each run builds the same image text. The unsigned arithmetic wraps at
    // 32 bits, and the shift by 26 leaves the top 6 bits, an index from 0 to 63 into the 64
    // characters. The result is 2097152 characters without a line break.
    uint32_t x = 12345;
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (image.size() < (2u << 20)) image += b64[(x = x * 1103515245 + 12345) >> 26];
    FeedbackPayload p = payload();
    // The editor's HTML has bare line feeds, and a pasted text may bring a
    // lone carriage return.
    p.htmlBody =
        "<p>Screenshot: ünïcode</p>\n<p>one\ntwo\rthree</p>\n<img src=\"data:image/png;base64," + image + "\">\n";
    auto m = send_ok(*relay, p);
    ASSERT_FALSE(m.is_null());
    // A plain comparison, because EXPECT_EQ would print both texts of more than 2 MB on failure.
    EXPECT_TRUE(m["parsed"]["html"] == p.htmlBody) << "the HTML did not parse back equal";
    std::string raw = base64_decode(m["raw"]);
    // Measures each line without its CRLF, which is how the limit of 998 is counted.
    size_t longest = 0, start = 0;
    for (size_t crlf; (crlf = raw.find("\r\n", start)) != std::string::npos; start = crlf + 2)
        longest = std::max(longest, crlf - start);
    EXPECT_LE(longest, 998u);
    // CRLF line ends throughout: no line feed without its carriage return,
    // no carriage return without its line feed.
    size_t bare_lf = 0, bare_cr = 0;
    // The tests for the first and last index come before the neighbour is read. A line feed at the
    // very start or a carriage return at the very end has no partner and counts as bare.
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) ++bare_lf;
        if (raw[i] == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n')) ++bare_cr;
    }
    EXPECT_EQ(bare_lf, 0u);
    EXPECT_EQ(bare_cr, 0u);
}

TEST_F(Relay, RefusalsBeforeAnyConnection) {
    auto relay = start(json::object());
    // The configuration is valid and the relay is running, so the refusals below can only come
    // from the input.
    configure(relay->port());
    // The address is quoted in the error after trimming, without the blanks that were typed around
    // it.
    EXPECT_EQ(send_feedback(payload(" not-an-address ")), "Invalid e-mail address: 'not-an-address'");
    EXPECT_EQ(send_feedback(payload("a@b@")), "Invalid e-mail address: 'a@b@'");

    // A malformed payload is refused by the command's reader.
    zoduraz::commands::Payload call = zoduraz::commands::Payload::of(
        json::parse(R"({"payload":{"displayName":"A","fromEmail":"","subject":5,"htmlBody":"B","attachments":[]}})"));
    // The subject in this call is the number 5 where a text is expected; read_payload must throw
    // and not convert it.
    zoduraz::commands::ArgReader reader(call, "send_feedback");
    EXPECT_THROW(zoduraz::feedback::read_payload(reader, "payload"), zoduraz::commands::ArgError);
    zoduraz::testing::settle();
    // Checked before the configuration is removed, so a connection was possible during the
    // refusals above.
    EXPECT_TRUE(relay->lines_of("connect").empty());

    // With the file gone, the same payload that is otherwise sent must fail with the text about
    // missing configuration.
    std::filesystem::remove(data() / "feedback-mail.cfg");
    auto error = send_feedback(payload());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("feedback mail is not configured", 0), 0u) << *error;
}

}  // namespace
