#include "feedback/mail_settings.hpp"

#include <openssl/crypto.h>

#include "base/text.hpp"
#include "zoduraz_text/utf8.hpp"

namespace zoduraz::feedback {

FeedbackMailSettings::~FeedbackMailSettings() {
    if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}

namespace {

std::string where(size_t line) { return std::string(kMailSettingsFile) + ": line " + std::to_string(line) + ": "; }

bool has_control(std::string_view v) {
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A host name, an IPv4 address or an IPv6 address (letters, digits, "-",
// "." and ":"), so that it cannot change the address it is put into.
bool host_text(std::string_view v) {
    if (v.empty() || v.size() > 253 || v.front() == '-' || v.front() == '.') return false;
    for (char c : v)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':'))
            return false;
    return true;
}

}  // namespace

MailSettingsResult parse_mail_settings(std::string_view text) {
    if (!text::valid_utf8(text)) return {std::nullopt, std::string(kMailSettingsFile) + ": not UTF-8 text"};
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    FeedbackMailSettings s;
    bool seen[6] = {};
    static const char* const keys[6] = {"host", "port", "account", "password", "recipient", "ca_file"};
    // Where each key's text goes; the port is a number of its own.
    std::string* const texts[6] = {&s.host, nullptr, &s.account, &s.password, &s.recipient, &s.ca_file};
    size_t pos = 0, number = 0;
    while (pos < text.size()) {
        ++number;
        size_t lf = text.find('\n', pos);
        std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? text.size() : lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = base::trim_unicode(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return {std::nullopt, where(number) + "expected key = value"};
        std::string key(base::trim_unicode(line.substr(0, eq)));
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        std::string_view value = base::trim_unicode(line.substr(eq + 1));
        int k = -1;
        for (int i = 0; i < 6; ++i)
            if (key == keys[i]) k = i;
        if (k < 0) return {std::nullopt, where(number) + "unknown key `" + key + "`"};
        if (seen[k]) return {std::nullopt, where(number) + "`" + key + "` is set twice"};
        seen[k] = true;
        if (has_control(value)) return {std::nullopt, where(number) + "`" + key + "` holds a control character"};
        if (k == 0 && !host_text(value)) return {std::nullopt, where(number) + "`host` is not a host name or address"};
        if (texts[k]) {
            *texts[k] = std::string(value);
            continue;
        }
        int port = 0;
        bool ok = !value.empty() && value.size() <= 5;
        for (char c : value) {
            if (c < '0' || c > '9') ok = false;
            if (!ok) break;
            port = port * 10 + (c - '0');
        }
        if (!ok || port < 1 || port > 65535) return {std::nullopt, where(number) + "`port` is not a port number"};
        s.port = port;
    }
    // Every key but ca_file is required, the texts not empty.
    for (int i = 0; i < 5; ++i)
        if (!seen[i] || (texts[i] && texts[i]->empty()))
            return {std::nullopt, std::string(kMailSettingsFile) + ": `" + keys[i] + "` is missing"};
    return {std::move(s), {}};
}

}  // namespace zoduraz::feedback
