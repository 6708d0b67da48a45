#pragma once
// The allow-list the message HTML passes before it is mailed. Kept: text
// formatting (b strong i em u s strike sub sup font span div p br hr
// blockquote pre code h1-h6), lists (ul ol li), links (a href) whose
// address is http:, https: or mailto:, and images (img src) whose address is
// a data:image/ address. Kept attributes: href and title on links; src, alt,
// width and height on images; style everywhere unless it can load anything
// (url(), image-set(), @import, expression(), bindings, escapes); color,
// face and size on font; start on ol. Everything else goes: scripts and
// style sheets with their content, comments, event attributes, forms,
// frames, objects. Text is re-escaped, and every kept element is closed.
// Linear in the input.

#include <string>
#include <string_view>

namespace zoduraz::feedback {

std::string sanitize_html(std::string_view html);

}  // namespace zoduraz::feedback
