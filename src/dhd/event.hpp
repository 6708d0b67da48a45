#pragma once
// The texts of "dhd:event" and what a session may write to the log.
//
// Each event is one compact JSON object, members in the byte order of
// their names; `session` is the number of the session that sent it:
//   {"coreId":"dhd-1","session":3,"type":"connected"}
//   {"coreId":"dhd-1","session":3,"text":"{\"msgID\":1}","type":"message"}
//   {"coreId":"dhd-1","error":"connect failed: ...","session":3,"type":"disconnected"}
//   {"coreId":"dhd-1","session":3,"type":"disconnected"}
// An open session that ends because the core sent a message over the size
// limit carries an `error` too; every other end of an open session has none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zoduraz::dhd {

std::string connected_text(const std::string& coreId, std::uint64_t session);
std::string message_text(const std::string& coreId, std::uint64_t session, const std::string& text);
std::string disconnected_text(const std::string& coreId, std::uint64_t session,
                              const std::optional<std::string>& error);

// A frame as it may appear in a log record: the value of a "token" member
// is replaced by "***"; a frame that mentions a token but cannot be read as
// JSON is withheld whole.
std::string loggable_frame(std::string_view frame);

}  // namespace zoduraz::dhd
