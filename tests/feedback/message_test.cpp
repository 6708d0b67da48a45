/*
 * Checks the building blocks of a feedback mail without a network: composing headers and parts,
 * folding and encoding header text, choosing and applying a transfer encoding, checking MIME types
 * and blanking tokens in the attached settings. Output is mostly cut into lines by lines_of and
 * compared with fixed text. Parts that vary between runs, the date and the message id, are tested
 * by prefix and domain instead.
 */
#include <gtest/gtest.h>

#include "feedback/feedback.hpp"
#include "feedback/message.hpp"

using namespace zoduraz::feedback;

namespace {

// Splits at CRLF only, so a bare line feed stays inside its line. Empty lines are kept and a last
// piece without CRLF is added, but a closing CRLF adds nothing: "a\r\n\r\nb" gives "a", "", "b",
// and "a\r\n" gives just "a".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t crlf; (crlf = text.find("\r\n", start)) != std::string::npos; start = crlf + 2)
        out.push_back(text.substr(start, crlf - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

Address addr(const char* local, const char* domain) { return {local, domain}; }

}  // namespace

TEST(Message, HeadersAndPartsOfAFixedMessage) {
    MessageSpec spec;
    spec.from = {"Korvane Zoduraz", addr("feedback", "zoduraz.test")};
    spec.to = spec.from;
    // The comma and the quotes force a quoted name with backslashes; a bare comma would end the
    // mailbox in an address list.
    spec.reply_to = Mailbox{"Roe, Jane \"JR\"", addr("jane", "example.org")};
    spec.subject = "Korvane Zoduraz: Report a bug";
    spec.parts = {{"text/html; charset=utf-8", "", false, "<p>Hi</p>"},
                  {"application/json; charset=utf-8", "settings.json", true, "{}"}};
    // A fixed boundary makes the separator lines predictable.
    std::string m = compose_message(spec, {"BOUNDARY", 0});
    auto lines = lines_of(m);
    // Date is local time; the rest is fixed.
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0].rfind("Date: ", 0), 0u);
    std::vector<std::string> rest(lines.begin() + 1, lines.end());
    // Once Date is gone, From, Reply-To, To and Subject take 0 to 3, so index 4 here is lines[5],
    // which is checked on its own below.
    rest.erase(rest.begin() + 4);  // Message-ID is random
    const std::vector<std::string> want = {
        "From: Korvane Zoduraz <feedback@zoduraz.test>",
        "Reply-To: \"Roe, Jane \\\"JR\\\"\" <jane@example.org>",
        "To: Korvane Zoduraz <feedback@zoduraz.test>",
        "Subject: Korvane Zoduraz: Report a bug",
        "MIME-Version: 1.0",
        "Content-Type: multipart/mixed;",
        " boundary=\"BOUNDARY\"",
        "",
        "--BOUNDARY",
        "Content-Type: text/html; charset=utf-8",
        "Content-Transfer-Encoding: 7bit",
        "",
        "<p>Hi</p>",
        "--BOUNDARY",
        "Content-Type: application/json; charset=utf-8",
        "Content-Disposition: attachment; filename=\"settings.json\"",
        "Content-Transfer-Encoding: 7bit",
        "",
        "{}",
        "--BOUNDARY--",
    };
    EXPECT_EQ(rest, want);
    EXPECT_EQ(lines[5].rfind("Message-ID: <", 0), 0u);
    // The id ends in the domain of the sender, not in that of the Reply-To address.
    EXPECT_NE(lines[5].find("@zoduraz.test>"), std::string::npos);
}

TEST(Message, HeaderTextIsEncodedNeverPasted) {
    // Control characters become spaces; non-ASCII becomes encoded words;
    // every line stays within 78 characters and no new header appears.
    std::string subject = "Ärger\r\nBcc: evil@example.org — " + std::string(200, 'x');
    std::string h = header_line("Subject", subject);
    auto lines = lines_of(h);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 78u) << lines[i];
        // The first line carries the header name, so the rule for continuation lines starts at the
        // second.
        if (i) {
            EXPECT_EQ(lines[i][0], ' ') << "a continuation line must start with a space";
        }
    }
    // Base64 has no colon, so finding this text would mean that the subject was written out raw.
    EXPECT_EQ(h.find("Bcc:"), std::string::npos);
    EXPECT_EQ(h.rfind("Subject: =?utf-8?B?", 0), 0u);

    // Plain text with spaces folds at spaces and keeps them all.
    std::string plain = "word  " + std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(30, 'c');
    std::string folded = header_line("Subject", plain);
    std::string unfolded = folded;
    // Replaces just the CRLF and leaves the space after it, which belongs to the text. The final
    // CRLF has no space behind it and therefore stays, as the expected string shows.
    for (size_t p; (p = unfolded.find("\r\n ")) != std::string::npos;) unfolded.replace(p, 2, "");
    EXPECT_EQ(unfolded, "Subject: " + plain + "\r\n");
    // The header is 107 characters long before its CRLF, so it cannot fit on one line of 78.
    EXPECT_GT(lines_of(folded).size(), 1u);
}

TEST(Message, TransferEncodingChoice) {
    struct Case {
        std::string body;
        TransferEncoding expect;
    };
    // For the two German rows the shorter result decides. The sentence has 43 bytes, which take 55
    // characters in quoted-printable and 60 in Base64; the single word has 7 bytes, which take 15
    // and 12. The row of 999 letters is one over the 998 allowed on a line, so it cannot go out as
    // 7bit.
    const Case cases[] = {
        {"plain ascii\r\nlines\r\n", TransferEncoding::SevenBit},
        {"", TransferEncoding::SevenBit},
        {"{\n  \"a\": 1\n}", TransferEncoding::QuotedPrintable},  // bare LF
        {std::string(999, 'a'), TransferEncoding::QuotedPrintable},
        {"Grüße aus Zürich, wie geht es dir heute?", TransferEncoding::QuotedPrintable},
        {"Grüße", TransferEncoding::Base64},  // shorter so
        {std::string("\0\1\2\3\xff\xfe\xfd", 7), TransferEncoding::Base64},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_encoding(c.body), c.expect) << c.body;
}

TEST(Message, QuotedPrintableLines) {
    std::string body = "a = b \r\ntrailing space \r\n" + std::string(200, 'z') + "\nlf\tend ";
    std::string qp = encode_quoted_printable(body);
    // The limit of 76 includes the "=" of a soft break, and a line must not end in a blank because
    // mail transport may strip it.
    for (auto& l : lines_of(qp)) {
        EXPECT_LE(l.size(), 76u) << l;
        EXPECT_TRUE(l.empty() || (l.back() != ' ' && l.back() != '\t')) << l;
    }
    EXPECT_EQ(qp.rfind("a =3D b=20\r\ntrailing space=20\r\n", 0), 0u) << qp;  // "=" and spaces before a break encoded
    // A bare line feed is encoded as data and followed by a soft break, so it decodes to LF and
    // not CRLF. The tab inside the line stays as it is, while the space at the very end is
    // encoded.
    EXPECT_NE(qp.find("=0A=\r\nlf\tend=20"), std::string::npos) << qp;
}

TEST(Message, MimeTypes) {
    struct Case {
        const char* text;
        const char* expect;  // nullptr: not a type
    };
    // Type and subtype come back in lower case and trimmed, with one space after the semicolon,
    // while the case of a parameter value is kept.
    const Case cases[] = {
        {"text/plain", "text/plain"},
        {" Image/PNG ", "image/png"},
        {"text/plain; charset=UTF-8", "text/plain; charset=UTF-8"},
        {"application/x-thing;name=\"a b.txt\"", "application/x-thing; name=\"a b.txt\""},
        {"text", nullptr},
        {"text/", nullptr},
        {"/plain", nullptr},
        {"text/plain; charset", nullptr},
        {"text/plain\r\nBcc: x", nullptr},
        {"text/pläin", nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_mime_type(c.text);
        // The fallback text turns a refused type into a readable mismatch.
        if (c.expect) EXPECT_EQ(r.value_or("(none)"), c.expect) << c.text;
        else EXPECT_FALSE(r) << c.text;
    }
}

TEST(Message, SettingsAttachmentBlanksEveryToken) {
    // Only tokens of objects inside coresList are blanked. The top-level token stays, an entry
    // without a token does not gain one, and an entry that is not an object passes through
    // unchanged.
    auto doc = nlohmann::json::parse(
        R"({"coresList":[{"id":"a","token":"t1"},{"id":"b"},{"id":"c","token":""},"odd"],"token":"kept"})");
    EXPECT_EQ(
        settings_attachment(doc),
        "{\n  \"coresList\": [\n    {\n      \"id\": \"a\",\n      \"token\": \"\"\n    },\n    {\n      \"id\": "
        "\"b\"\n    },\n    {\n      \"id\": \"c\",\n      \"token\": \"\"\n    },\n    \"odd\"\n  ],\n  \"token\": "
        "\"kept\"\n}");
    EXPECT_EQ(settings_attachment(nlohmann::json::object()), "{}");
}
