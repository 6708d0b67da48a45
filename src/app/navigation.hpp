#pragma once
// What the web view may load, decided by frame. The window's own document
// (the main frame) always comes from the program's origin. A frame inside
// the page may show a document of the program's origin (the version
// history, the manuals, the licence) or of the maker's web host, the
// site configuration's `update_base` (the news and FAQ pages): the one
// remote origin that the page's content security policy admits for frames.
// Nothing else is loaded, in any frame.
//
// The web view's navigation policy does not say which frame a navigation is
// for, so the rule is kept in two steps: a navigation may go to the
// program's origin or to the update host, and the main frame's document is
// checked once more when its response arrives (`main_document_allowed`),
// so that the window never leaves the program's origin even if something
// sent the main frame to the update host.
//
// What a document may fetch is kept by the web view's content filter
// (`content_rules`), which WebKit applies to every network load of every
// frame: documents, their subresources, fetches and WebSockets. Only the
// program's origin and the update host pass it, so a framed page that runs
// scripts (the news page) cannot reach any other host either.

#include <string>

namespace zoduraz::app {

// True when `uri` is of `origin` ("scheme://host[:port]"): the same scheme
// and host (in any letter case) and the same port, a missing port counting
// as the scheme's default (443 for https, 80 for http). An address with user
// information, or one that does not parse, is of no origin.
bool same_origin(const std::string& uri, const std::string& origin);

// A navigation of any frame: to the program's own origin, or to the origin
// of `update_base` (frames inside the page).
bool navigation_allowed(const std::string& uri, const std::string& update_base);

// The main frame's document: the program's own origin only.
bool main_document_allowed(const std::string& uri);

// The content filter's rules, in WebKit's content-blocker JSON format:
// every load blocked, then those of the program's origin and of the origin
// of `update_base` (written as WebKit writes it: a default port left out)
// let through again. An empty or unparsable `update_base` opens nothing.
std::string content_rules(const std::string& update_base);

}  // namespace zoduraz::app
