#include "feedback/feedback.hpp"

#include "base/log.hpp"
#include "base/product.hpp"
#include "base/text.hpp"
#include "zoduraz_text/utf8.hpp"
#include "config/json_text.hpp"
#include "config/settings_store.hpp"
#include "feedback/address.hpp"
#include "feedback/mail_settings.hpp"
#include "feedback/sanitize.hpp"
#include "feedback/smtp.hpp"

namespace zoduraz::feedback {

namespace {

auto logger() { return log::get(log::kLib); }

std::string trimmed(const std::string& s) {
    if (text::valid_utf8(s)) return std::string(base::trim_unicode(s));
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Header text must be UTF-8; anything else is repaired before encoding.
std::string utf8(const std::string& s) { return text::valid_utf8(s) ? s : text::utf8_lossy(s); }

std::optional<std::string> check_sender(const std::string& from, std::optional<Address>& out) {
    if (from.empty()) return std::nullopt;
    auto r = parse_address(from);
    if (!r.address) return "Invalid e-mail address: '" + from + "'";
    out = r.address;
    return std::nullopt;
}

}  // namespace

std::string settings_attachment(nlohmann::json settings) {
    try {
        if (settings.is_object()) {
            auto it = settings.find("coresList");
            if (it != settings.end() && it->is_array())
                for (auto& core : *it)
                    if (core.is_object() && core.contains("token")) core["token"] = "";
        }
        return config::write_json_text(settings);
    } catch (const std::exception&) {
        return "{}";
    }
}

BuiltMessage build_message(const FeedbackPayload& p, const std::string& recipient, const nlohmann::json& settings) {
    std::string from = trimmed(p.fromEmail);
    std::optional<Address> sender;
    if (auto e = check_sender(from, sender)) return {std::nullopt, *e};
    auto rcpt = parse_address(recipient);
    if (!rcpt.address) return {std::nullopt, rcpt.error};

    MessageSpec spec;
    spec.from = {base::kProductTitle, *rcpt.address};
    spec.to = {base::kProductTitle, *rcpt.address};
    if (sender) spec.reply_to = Mailbox{utf8(trimmed(p.displayName)), *sender};
    spec.subject = utf8(p.subject);
    spec.parts.push_back({"text/html; charset=utf-8", {}, false, sanitize_html(utf8(p.htmlBody))});
    for (const auto& a : p.attachments) {
        auto type = parse_mime_type(a.mime);
        spec.parts.push_back({type ? *type : "text/plain; charset=utf-8", utf8(a.name), true, a.data});
    }
    spec.parts.push_back({"application/json; charset=utf-8", "settings.json", true, settings_attachment(settings)});
    return {std::move(spec), {}};
}

base::ErrorText send_feedback(const FeedbackPayload& payload) {
    // The sender's address is checked before anything else happens.
    std::optional<Address> sender;
    if (auto e = check_sender(trimmed(payload.fromEmail), sender)) return e;

    auto cfg = read_mail_settings();
    if (!cfg.settings) {
        logger()->warn("feedback: {}", cfg.error);
        return cfg.error;
    }
    return send_feedback(payload, *cfg.settings);
}

base::ErrorText send_feedback(const FeedbackPayload& payload, const FeedbackMailSettings& mail) {
    auto built = build_message(payload, mail.recipient, config::load_settings());
    if (!built.spec) return built.error;
    std::string message = compose_message(*built.spec);
    Envelope envelope{built.spec->from.address.text(), built.spec->to.address.text()};
    logger()->info("feedback: sending {} bytes to {}:{}", message.size(), mail.host, mail.port);
    auto error = submit_message(mail, envelope, message);
    if (error) logger()->warn("feedback: not sent: {}", *error);
    else logger()->info("feedback: sent");
    return error;
}

}  // namespace zoduraz::feedback
