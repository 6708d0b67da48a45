#pragma once
// The feedback form's message as the page hands it to `send_feedback`, and
// the reader of that argument; this module mails it.

#include <string>
#include <vector>

#include "command_kit/args.hpp"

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

// The payload under `key` of a call's arguments, given as an object or as an
// array of its fields in order; an unfit one rejects the call (ArgError).
FeedbackPayload read_payload(const commands::ArgReader& args, const std::string& key);

}  // namespace zoduraz::feedback
