#include "app/navigation.hpp"

#include <gio/gio.h>
#include <glib.h>

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/context.hpp"

namespace zoduraz::app {
namespace {

struct Origin {
    std::string scheme;
    std::string host;
    int port = -1;
};

int default_port(const std::string& scheme) {
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return -1;
}

std::optional<Origin> origin_of(const std::string& text) {
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return std::nullopt;
    std::optional<Origin> out;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    if (scheme && host && *host && !g_uri_get_userinfo(uri)) {
        Origin o;
        char* s = g_ascii_strdown(scheme, -1);
        char* h = g_ascii_strdown(host, -1);
        o.scheme = s;
        o.host = h;
        g_free(s);
        g_free(h);
        o.port = g_uri_get_port(uri);
        if (o.port < 0) o.port = default_port(o.scheme);
        out = std::move(o);
    }
    g_uri_unref(uri);
    return out;
}

// The origin as a loaded address begins: the host in lower case (an IPv6
// literal in its shortest form, in brackets) and the port only where it is
// not the scheme's default.
std::string origin_text(const Origin& o) {
    std::string host = o.host;
    if (host.find(':') != std::string::npos) {
        if (GInetAddress* a = g_inet_address_new_from_string(host.c_str())) {
            char* t = g_inet_address_to_string(a);
            host = t;
            g_free(t);
            g_object_unref(a);
        }
        host = "[" + host + "]";
    }
    std::string out = o.scheme + "://" + host;
    if (o.port >= 0 && o.port != default_port(o.scheme)) out += ":" + std::to_string(o.port);
    return out;
}

// A rule's url-filter for the addresses of `origin`: the text with every
// regular-expression character escaped, and the path's slash after it so
// that a longer host or port does not match.
std::string origin_filter(const std::string& origin) {
    std::string out = "^";
    for (char c : origin) {
        if (std::string_view(".*+?^$()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out + "/";
}

}  // namespace

bool same_origin(const std::string& uri, const std::string& origin) {
    auto a = origin_of(uri);
    auto b = origin_of(origin);
    return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

bool navigation_allowed(const std::string& uri, const std::string& update_base) {
    return main_document_allowed(uri) || (!update_base.empty() && same_origin(uri, update_base));
}

bool main_document_allowed(const std::string& uri) { return same_origin(uri, kOrigin); }

std::string content_rules(const std::string& update_base) {
    using nlohmann::json;
    auto pass = [](const std::string& origin) {
        return json{{"trigger", {{"url-filter", origin_filter(origin)}}},
                    {"action", {{"type", "ignore-previous-rules"}}}};
    };
    json rules = json::array({json{{"trigger", {{"url-filter", ".*"}}}, {"action", {{"type", "block"}}}}});
    rules.push_back(pass(kOrigin));
    if (auto update = origin_of(update_base)) rules.push_back(pass(origin_text(*update)));
    return rules.dump();
}

}  // namespace zoduraz::app
