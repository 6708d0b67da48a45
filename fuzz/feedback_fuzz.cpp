// libFuzzer target of what the feedback mail reads and writes: the command's
// payload reader, the address parser, feedback-mail.cfg, the HTML allow-list,
// the SMTP reply reader, and the message builder fed with all of it. The
// first byte picks the reader; the builder's promises are checked on every
// message (no line over 998 characters, no header added by header text).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "command_kit/args.hpp"
#include "feedback/address.hpp"
#include "feedback/mail_settings.hpp"
#include "feedback/payload.hpp"
#include "feedback/message.hpp"
#include "feedback/sanitize.hpp"
#include "feedback/smtp.hpp"

using namespace zoduraz::feedback;

namespace {

void check_message(const std::string& m) {
    size_t start = 0, headers_end = m.find("\r\n\r\n");
    if (headers_end == std::string::npos) std::abort();
    size_t header_lines = 0;
    for (size_t crlf; (crlf = m.find("\r\n", start)) != std::string::npos; start = crlf + 2) {
        if (crlf - start > 998) std::abort();
        if (crlf < headers_end && start < crlf && m[start] != ' ') ++header_lines;
    }
    if (start != m.size()) std::abort();  // the message ends with CRLF
    // Date From Reply-To To Subject Message-ID MIME-Version Content-Type
    if (header_lines != 8) std::abort();
    for (size_t i = 0; i < m.size(); ++i)
        if (m[i] == '\n' && (i == 0 || m[i - 1] != '\r')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0: {
            auto j = nlohmann::json::parse(in, nullptr, false);
            if (j.is_discarded()) return 0;
            zoduraz::commands::Payload p = zoduraz::commands::Payload::of(nlohmann::json{{"payload", j}});
            zoduraz::commands::ArgReader r(p, "send_feedback");
            try {
                (void)zoduraz::feedback::read_payload(r, "payload");
            } catch (const zoduraz::commands::ArgError&) {}
            break;
        }
        case 1: {
            auto r = parse_address(in);
            if (r.address && parse_address(r.address->text()).address->text() != r.address->text()) std::abort();
            break;
        }
        case 2:
            (void)parse_mail_settings(in);
            break;
        case 3: {
            std::string once = sanitize_html(in);
            if (sanitize_html(once) != once) std::abort();  // what it keeps, it keeps
            break;
        }
        case 4: {
            SmtpReplyReader reader;
            size_t cut = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % in.size();
            for (auto& r : reader.feed(in.substr(0, cut))) (void)auth_mechanisms(r);
            for (auto& r : reader.feed(in.substr(cut))) (void)r.text();
            break;
        }
        case 5: {
            // Four texts split at NUL: name, subject, body, attachment name.
            std::string parts[4];
            size_t k = 0;
            for (char c : in) {
                if (c == '\0' && k < 3) ++k;
                else parts[k] += c;
            }
            MessageSpec spec;
            spec.from = {"Korvane Zoduraz", {"feedback", "zoduraz.test"}};
            spec.to = spec.from;
            spec.reply_to = Mailbox{parts[0], {"op", "example.org"}};
            spec.subject = parts[1];
            spec.parts = {{"text/html; charset=utf-8", "", false, sanitize_html(parts[2])},
                          {parse_mime_type(parts[3]).value_or("text/plain; charset=utf-8"), parts[3], true, parts[2]}};
            check_message(compose_message(spec, {"=_fuzz", 0}));
            break;
        }
    }
    return 0;
}
