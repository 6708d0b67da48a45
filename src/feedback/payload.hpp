#pragma once
// The feedback form's message as the page hands it to `send_feedback`. The
// command layer reads it (commands/args.hpp); this module mails it.

#include <string>
#include <vector>

namespace zoduraz::feedback {

struct FeedbackAttachment {
    std::string name;
    std::string mime;
    std::string data;  // the part's bytes (a text's UTF-8, or a list of 0-255)
};

struct FeedbackPayload {
    std::string displayName;
    std::string fromEmail;
    std::string subject;
    std::string htmlBody;
    std::vector<FeedbackAttachment> attachments;
};

}  // namespace zoduraz::feedback
