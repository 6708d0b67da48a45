#include "app/navigation.hpp"

#include <glib.h>

#include <optional>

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

}  // namespace zoduraz::app
