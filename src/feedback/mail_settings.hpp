#pragma once
// FeedbackMailSettings: where feedback mail goes and how the program logs in
// there. Kept out of the program and out of the settings document: read for
// each submission from feedback-mail.cfg in the data folder, UTF-8
// "key = value" lines ("#" or ";" at the start of a line for comments):
//
//   host      = smtp.example.com      the relay (a host name or IP address)
//   port      = 465                   SMTP submission with implicit TLS
//   account   = feedback              the SMTP account name
//   password  = ...                   its password (the rest of the line,
//                                     taken as written; no inline comments)
//   recipient = feedback@example.com  the maker's feedback mailbox
//   ca_file   = /path/ca.pem          optional: a PEM bundle to trust
//                                     instead of the system's roots
//
// Error texts name the file, the line and the key, never a value, so that
// the password cannot leak through them. A file that cannot be read gives
// "cannot read {path}: {reason}" with the settings store's reasons
// (config/file_io.hpp: "not a regular file", "larger than 16 MiB", or the
// system's text).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zoduraz::feedback {

struct FeedbackMailSettings {
    std::string host;
    int port = 465;
    std::string account;
    std::string password;
    std::string recipient;
    std::string ca_file;  // empty: the system's roots (SSL_CERT_FILE honoured)
    // The limit of the connection and of each exchange with the relay. Not
    // a key of the file: the program always waits 60 s; only tests of a
    // stalling relay set a shorter one.
    std::chrono::seconds time_limit{60};

    FeedbackMailSettings() = default;
    FeedbackMailSettings(const FeedbackMailSettings&) = default;
    FeedbackMailSettings& operator=(const FeedbackMailSettings&) = default;
    ~FeedbackMailSettings();  // wipes the password
};

inline constexpr const char* kMailSettingsFile = "feedback-mail.cfg";

struct MailSettingsResult {
    std::optional<FeedbackMailSettings> settings;
    std::string error;
};

// The settings of a configuration text.
MailSettingsResult parse_mail_settings(std::string_view text);

// The settings of `dir`/feedback-mail.cfg (the data folder when empty); a
// missing file gives the "not configured" text.
MailSettingsResult read_mail_settings(const std::filesystem::path& dir = {});

}  // namespace zoduraz::feedback
