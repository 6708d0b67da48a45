/*
 * Assembles SMTP replies from bytes that arrive in arbitrary pieces and reads the login mechanisms
 * out of an EHLO reply. feed keeps an unfinished line in pending_ and an unfinished reply in
 * current_ between calls, so one reader serves one connection, with bytes given in order. Sizes
 * are capped throughout, because the length of the input is up to the server.
 */
#include "feedback/smtp.hpp"

namespace zoduraz::feedback {

namespace {

constexpr size_t kMaxReplyText = 2000;

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

std::string SmtpReply::text() const {
    std::string out;
    for (const auto& l : lines) {
        if (!out.empty()) out += ' ';
        out += l;
        // Cuts at 2000 bytes and marks the cut, so the result can be slightly longer than the
        // limit.
        if (out.size() > kMaxReplyText) {
            out.resize(kMaxReplyText);
            out += " …";
            break;
        }
    }
    return out;
}

std::vector<SmtpReply> SmtpReplyReader::feed(std::string_view bytes) {
    std::vector<SmtpReply> done;
    pending_.append(bytes);
    size_t start = 0;
    for (size_t lf; (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1) {
        std::string_view line(pending_.data() + start, lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A line is three digits, the first from 2 to 5, then nothing, a space or "-". Other lines
        // are skipped and only set malformed_.
        bool ok = line.size() >= 3 && line[0] >= '2' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' &&
                  line[2] >= '0' && line[2] <= '9' && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
        if (!ok) {
            malformed_ = true;
            continue;
        }
        int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        // The first line gives the code of the whole reply: "250-a" and "250 b" form one reply
        // with code 250 and lines "a" and "b".
        if (current_.lines.empty()) current_.code = code;
        // Lines after the 64th are dropped, but the last one is still recognised below, so the
        // reply gets completed.
        if (current_.lines.size() < 64) {
            std::string text(line.size() > 4 ? line.substr(4) : std::string_view());
            // Control characters become spaces, since this text ends up in error messages.
            for (char& c : text)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
            if (text.size() > kMaxReplyText) text.resize(kMaxReplyText);
            current_.lines.push_back(std::move(text));
        }
        // A "-" after the code announces more lines; a space or nothing ends the reply.
        if (line.size() == 3 || line[3] == ' ') {
            done.push_back(std::move(current_));
            current_ = {};
        }
    }
    // Erased once after the loop, as `line` points into this buffer.
    pending_.erase(0, start);
    if (pending_.size() > 4 * kMaxReplyText) {  // a line without end: keep only its head
        malformed_ = true;
        pending_.clear();
    }
    return done;
}

std::vector<std::string> auth_mechanisms(const SmtpReply& ehlo) {
    std::vector<std::string> out;
    for (const auto& l : ehlo.lines) {
        std::string u = upper(l);
        // Takes both "AUTH PLAIN LOGIN" and the older form "AUTH=PLAIN LOGIN"; each gives PLAIN
        // and LOGIN. The fifth character is tested so that a longer word starting with AUTH does
        // not match.
        if (u.rfind("AUTH", 0) != 0 || u.size() < 5 || (u[4] != ' ' && u[4] != '=')) continue;
        size_t i = 5;
        while (i < u.size()) {
            while (i < u.size() && u[i] == ' ') ++i;
            size_t j = u.find(' ', i);
            if (j == std::string::npos) j = u.size();
            if (j > i) {
                std::string m = u.substr(i, j - i);
                bool dup = false;
                // A server may send both forms, so a repeated mechanism is listed once, in the
                // order first seen.
                for (auto& x : out) dup = dup || x == m;
                if (!dup) out.push_back(m);
            }
            i = j;
        }
    }
    return out;
}

}  // namespace zoduraz::feedback
