/*
 * Builds a FeedbackPayload from one JSON argument through two nested read_record calls, the outer
 * one for the message and the inner one for an attachment. The callbacks write straight into local
 * structs and hand back a Reason when a value does not fit, or nullopt to go on. A reason found
 * inside an attachment travels out through both levels to the single reject at the end.
 */
#include "feedback/payload.hpp"

namespace zoduraz::feedback {

using commands::read_bytes;
using commands::read_record;
using commands::read_string_field;
using commands::Reason;
using commands::type_reason;
using nlohmann::json;

FeedbackPayload read_payload(const commands::ArgReader& args, const std::string& key) {
    const json& v = args.json_value(key);
    FeedbackPayload p;
    auto r = read_record(v, "FeedbackPayload", {"displayName", "fromEmail", "subject", "htmlBody", "attachments"},
                         [&](const std::string& f, const json& fv) -> Reason {
                             if (f == "displayName") return read_string_field(fv, p.displayName);
                             if (f == "fromEmail") return read_string_field(fv, p.fromEmail);
                             if (f == "subject") return read_string_field(fv, p.subject);
                             if (f == "htmlBody") return read_string_field(fv, p.htmlBody);
                             // Whatever is not one of the four text fields above is read as the
                             // attachments list, so a new text field needs its own line before
                             // this one.
                             if (!fv.is_array()) return type_reason(fv, "a sequence");
                             for (const auto& a : fv) {
                                 FeedbackAttachment att;
                                 auto ar = read_record(a, "FeedbackAttachment", {"name", "mime", "data"},
                                                       [&](const std::string& af, const json& av) -> Reason {
                                                           if (af == "name") return read_string_field(av, att.name);
                                                           if (af == "mime") return read_string_field(av, att.mime);
                                                           // The content as a text (its UTF-8 bytes) or as a list of bytes.
                                                           if (av.is_string()) return read_string_field(av, att.data);
                                                           std::string reason;
                                                           auto bytes = read_bytes(av, reason);
                                                           // read_bytes reports failure through `reason`, so it
                                                           // is tested before the bytes are used.
                                                           if (!reason.empty()) return reason;
                                                           att.data.assign(bytes.begin(), bytes.end());
                                                           return std::nullopt;
                                                       });
                                 // Leaves before the push, so a half-read attachment does not
                                 // enter the list.
                                 if (ar) return ar;
                                 p.attachments.push_back(std::move(att));
                             }
                             return std::nullopt;
                         });
    // p may be only partly filled here; rejecting the call keeps it from reaching the caller.
    if (r) args.reject(key, *r);
    return p;
}

}  // namespace zoduraz::feedback
