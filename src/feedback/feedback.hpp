#pragma once
// Feedback mail: the body of the command `send_feedback`. The operator's
// message from the feedback form goes to the maker's feedback mailbox with
// the current settings attached, through the maker's SMTP relay.
//
// send_feedback(payload) builds one message and submits it; nullopt once
// the relay has accepted it, else the error text for the form. It blocks
// for the whole submission (up to the SMTP time limits), so the command
// table runs it as a network task.
//
// Promises:
// - The message is multipart/mixed: the sanitised HTML body (sanitize.hpp),
//   the payload's attachments in their order, and "settings.json" last:
//   the settings document with the `token` of every coresList element
//   blanked, as indented JSON with sorted keys ("{}" without settings).
// - From and the envelope sender are the program's own mailbox
//   ("Korvane Zoduraz" at the recipient address), To is the same mailbox;
//   the operator's name and address, when an address is given, go in
//   Reply-To only. An address that does not parse fails with
//   "Invalid e-mail address: '{}'" before anything else is done.
// - The mail settings are read anew for every call (mail_settings.hpp);
//   without feedback-mail.cfg the call fails with "feedback mail is not
//   configured (...)". The password reaches no log, event, or error text.
// - Nothing is retried, stored or kept between calls.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/outcome.hpp"
#include "feedback/mail_settings.hpp"
#include "feedback/message.hpp"
#include "feedback/payload.hpp"

namespace zoduraz::feedback {

base::ErrorText send_feedback(const FeedbackPayload& payload);

// The same with mail settings that the caller has read (the tests' relays,
// with a shorter time limit).
base::ErrorText send_feedback(const FeedbackPayload& payload, const FeedbackMailSettings& mail);

// The settings part's text of a settings document.
std::string settings_attachment(nlohmann::json settings);

// The message spec of a payload, without sending; the error text when the
// payload or the recipient does not make one.
struct BuiltMessage {
    std::optional<MessageSpec> spec;
    std::string error;
};
BuiltMessage build_message(const FeedbackPayload& payload, const std::string& recipient,
                           const nlohmann::json& settings);

}  // namespace zoduraz::feedback
