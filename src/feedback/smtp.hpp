#pragma once
// SMTP submission with implicit TLS (libcurl): one fresh connection per
// call, closed (after QUIT) before the call returns.
//
// Promises:
// - TLS 1.2 or later; the server's certificate is checked against the
//   trusted roots (the settings' ca_file, else SSL_CERT_FILE / SSL_CERT_DIR
//   when set, else the system's) and against the host name.
// - EHLO carries this computer's host name ("[127.0.0.1]" when it has no
//   usable one). The login is AUTH PLAIN when the server offers it, else
//   AUTH LOGIN; a server offering neither, or no AUTH at all, is given no
//   envelope and no message: the call fails with "internal client error".
// - Time limits (the settings' time_limit, 60 s): 60 s to connect (TCP and
//   TLS), 60 s for each reply, and the upload may not stall for 60 s.
// - The result is nullopt when the relay accepted the message, else one of
//   the texts of the failure table: "transient error (4xx): ...",
//   "permanent error (5xx): ..." from the server's last reply of 400 or
//   more, "Connection error: ...", "tls error: ...", "network error: ...",
//   "response error: ...", "internal client error: ...". The password
//   never appears in a text or a log record.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.hpp"
#include "feedback/mail_settings.hpp"

namespace zoduraz::feedback {

struct Envelope {
    std::string from;  // addr-spec
    std::string to;    // addr-spec
};

base::ErrorText submit_message(const FeedbackMailSettings& settings, const Envelope& envelope,
                               std::string_view message);

// The replies of an SMTP server, assembled from the lines it sent.
struct SmtpReply {
    int code = 0;
    std::vector<std::string> lines;  // the text after the code of every line
    std::string text() const;        // the lines joined by spaces
};

class SmtpReplyReader {
public:
    // Feeds received bytes (any split); returns the replies completed by them.
    std::vector<SmtpReply> feed(std::string_view bytes);
    // True when a line did not have the form of a reply line.
    bool malformed() const { return malformed_; }

private:
    std::string pending_;
    SmtpReply current_;
    bool malformed_ = false;
};

// The AUTH mechanisms an EHLO reply offers (upper case).
std::vector<std::string> auth_mechanisms(const SmtpReply& ehlo);

// The EHLO name: the host name when it is a valid domain, else "[127.0.0.1]".
std::string ehlo_name();

}  // namespace zoduraz::feedback
