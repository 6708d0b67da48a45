/*
 * Hands one finished message to a mail server through libcurl and turns a failure into a text for
 * the caller. submit_message sets up the handle and a Session, which the callbacks share while
 * curl_easy_perform runs: on_debug watches the protocol lines to learn replies and login state,
 * on_prereq stops the transfer when no login succeeded, and on_read supplies the message.
 * Afterwards failure_text combines the curl code with what the Session recorded. The Session must
 * outlive the handle, since closing the connection can still call on_debug.
 */
#include "feedback/smtp.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include "feedback/address.hpp"

namespace zoduraz::feedback {

namespace {

// What the callbacks of one transfer learn.
struct Session {
    // Kept for the whole transfer because a reply may arrive split over several callbacks.
    SmtpReplyReader reader;
    std::string last_command;  // the verb of the last command sent (never its arguments)
    // The latest reply of 400 or more. It is read only when the transfer fails, so a refusal that
    // was overcome later does not spoil a success.
    std::optional<SmtpReply> last_error;
    std::vector<std::string> offered;  // AUTH mechanisms of the EHLO reply
    bool ehlo_seen = false;
    bool authenticated = false;
    std::optional<std::string> client_error;
    // A view of the caller's buffer, not a copy; `sent` counts the bytes already handed to
    // libcurl.
    std::string_view message;
    size_t sent = 0;
};

void on_reply(Session& s, SmtpReply r) {
    if (r.code >= 400) s.last_error = r;
    // Other commands are answered with 250 as well, so the verb decides whether the lines are a
    // list of capabilities.
    if (s.last_command == "EHLO" && r.code == 250) {
        s.ehlo_seen = true;
        s.offered = auth_mechanisms(r);
    }
    // 235 is the SMTP reply for a successful login; on_prereq relies on this flag.
    if (r.code == 235) s.authenticated = true;
}

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto& s = *static_cast<Session*>(user);
    // `data` is not zero-terminated, so its size must always go with it.
    if (type == CURLINFO_HEADER_IN) {
        for (auto& r : s.reader.feed(std::string_view(data, size))) on_reply(s, std::move(r));
    } else if (type == CURLINFO_HEADER_OUT) {
        // Only a known verb is kept (libcurl writes them in capitals): the
        // lines of AUTH LOGIN carry credentials.
        std::string_view line(data, size);
        std::string_view verb = line.substr(0, std::min(line.find_first_of(" \r\n"), line.size()));
        static const char* const verbs[] = {"EHLO", "HELO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT", "RSET", "NOOP"};
        // Cleared first, so a line without a known verb leaves it empty and a later 250 is not
        // taken for the EHLO answer.
        s.last_command.clear();
        for (const char* v : verbs)
            if (verb == v) s.last_command = v;
    }
    return 0;
}

std::string no_mechanism_text(const Session& s) {
    if (!s.ehlo_seen) return "the server did not answer EHLO";
    if (s.offered.empty()) return "the server offers no authentication";
    std::string list;
    for (auto& m : s.offered) list += (list.empty() ? "" : " ") + m;
    return "no common authentication mechanism (the server offers " + list + ")";
}

// Called after the login, before the envelope: no login, no mail.
int on_prereq(void* user, char*, char*, int, int) {
    auto& s = *static_cast<Session*>(user);
    if (s.authenticated) return CURL_PREREQFUNC_OK;
    // libcurl itself reports only that a callback aborted, so the real cause is stored here for
    // failure_text.
    s.client_error = no_mechanism_text(s);
    return CURL_PREREQFUNC_ABORT;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto& s = *static_cast<Session*>(user);
    // Never more than what is left, so `sent` cannot pass the message size. At the end this gives
    // 0, which tells libcurl that the upload is complete.
    size_t n = std::min(size * count, s.message.size() - s.sent);
    std::memcpy(buffer, s.message.data() + s.sent, n);
    s.sent += n;
    return n;
}

bool tls_failure(CURLcode rc) {
    switch (rc) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// Goes from the most specific cause to the least: our own abort, then the server's error reply,
// then TLS, then the curl code. It needs the handle still open for the timings.
std::string failure_text(CURL* h, CURLcode rc, const Session& s, const char* errbuf) {
    // The error buffer usually says more than the general text for the code, but libcurl may leave
    // it empty.
    std::string cause = *errbuf ? errbuf : curl_easy_strerror(rc);
    if (s.client_error) return "internal client error: " + *s.client_error;
    if (s.last_error) {
        std::string text = s.last_error->text();
        // Codes 400 to 499 are temporary in SMTP: 451 gives "transient error (451): ...", 550
        // gives "permanent error (550): ...".
        return (s.last_error->code < 500 ? "transient error (" : "permanent error (") +
               std::to_string(s.last_error->code) + "): " + text;
    }
    // Either time stays 0 when its phase was not completed, which shows how far the connection
    // got.
    curl_off_t connected = 0, tls_done = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls_done);
    if (tls_failure(rc)) return "tls error: " + cause;
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_URL_MALFORMAT:
            return "Connection error: " + cause;
        case CURLE_OPERATION_TIMEDOUT:
            // One timeout code covers three phases: no TCP connection yet, TLS not finished, or a
            // stall after that.
            if (connected == 0) return "Connection error: " + cause;
            if (tls_done == 0) return "tls error: " + cause;
            return "network error: " + cause;
        case CURLE_WEIRD_SERVER_REPLY:
            return "response error: " + cause;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_UPLOAD_FAILED:
            // A broken connection before the handshake ended is reported as a TLS problem.
            if (tls_done == 0) return "tls error: " + cause;
            return "network error: " + cause;
        case CURLE_LOGIN_DENIED:
            // Reached only when no reply of 400 or more was recorded, so the refusal is explained
            // by the mechanisms offered.
            return "internal client error: " + no_mechanism_text(s);
        default:
            return "internal client error: " + cause;
    }
}

void global_init() {
    // Global setup is to run once per process; call_once also makes parallel first calls wait for
    // it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An IPv6 address needs brackets, or its colons would run into the port: "::1" becomes "[::1]".
std::string url_host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

std::string ehlo_name() {
    char buf[256] = {};
    // The last byte of the zeroed buffer is held back, so even a cut-off name stays terminated.
    if (gethostname(buf, sizeof buf - 1) == 0 && buf[0]) {
        // Borrows the address parser to test the name as a domain by putting "x@" before it; a
        // domain in brackets is not a host name and is refused.
        auto r = parse_address(std::string("x@") + buf);
        if (r.address && r.address->domain.front() != '[') return buf;
    }
    return "[127.0.0.1]";
}

base::ErrorText submit_message(const FeedbackMailSettings& settings, const Envelope& envelope,
                               std::string_view message) {
    // Must come before the first handle is created.
    global_init();
    CURL* h = curl_easy_init();
    if (!h) return "internal client error: cannot create the mail client";
    Session s;
    s.message = message;
    char errbuf[CURL_ERROR_SIZE] = {};

    // The EHLO name travels as the URL's path, percent-encoded.
    std::string name = ehlo_name();
    // The result may be null, in which case the URL simply ends in "/". curl_free accepts null.
    char* escaped = curl_easy_escape(h, name.c_str(), static_cast<int>(name.size()));
    std::string url =
        "smtps://" + url_host(settings.host) + ":" + std::to_string(settings.port) + "/" + (escaped ? escaped : "");
    curl_free(escaped);

    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + envelope.to + ">").c_str());
    std::string from = "<" + envelope.from + ">";

    // libcurl copies string options, but keeps plain pointers to errbuf, rcpt and the Session, so
    // these must live until the handle is cleaned up.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtps");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
        // Clears the default directory, so that the roots come from the configured file.
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else {
        if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
        if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
    }
    const long limit = std::max<long>(1, static_cast<long>(settings.time_limit.count()));  // 0 would be none
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limit);
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, limit);
    // Fewer than 1 byte per second for `limit` seconds counts as a stall. A slow upload that keeps
    // moving has no overall limit.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limit);
    curl_easy_setopt(h, CURLOPT_USERNAME, settings.account.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, settings.password.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &s);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &s);
    // The protocol lines reach on_debug only; nothing of them is logged.
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &s);

    CURLcode rc = curl_easy_perform(h);
    std::optional<std::string> result;
    // Worked out before the cleanup, which ends the handle; the answer to QUIT can therefore not
    // change the result.
    if (rc != CURLE_OK) result = failure_text(h, rc, s, errbuf);
    curl_easy_cleanup(h);  // sends QUIT and closes the connection
    curl_slist_free_all(rcpt);
    return result;
}

}  // namespace zoduraz::feedback
