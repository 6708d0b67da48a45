#pragma once
// What the window says once the page is given up ("The display keeps
// stopping", page_restarts.hpp), in every language of the page: the
// heading, the text and the label of the button that loads the display
// again. The page's dictionaries cannot reach this window, since no page
// runs then, so its texts live here, one row per language, and the
// operator's language is the one the page stored last (the `lang` of the
// settings document, the only key the back end reads of it).

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zoduraz::app {

struct StoppedTexts {
    const char* heading;
    // Placeholders: {title} the program's name, {count} the reloads in a
    // row, {log} the log file's path.
    const char* body;
    const char* button;
};

struct StoppedLanguage {
    const char* code;  // as the page names its languages
    StoppedTexts texts;
};

// Every language of the page, English first.
std::span<const StoppedLanguage> stopped_languages();

// The texts of `code`; English for a language without a row.
const StoppedTexts& stopped_texts(std::string_view code);

// The body of `texts` with its placeholders filled in.
std::string stopped_body(const StoppedTexts& texts, const std::string& title, int count, const std::string& log);

// The `lang` stored in the settings document `file`: "" when the file is
// missing or unreadable, is no JSON object, or holds no text there.
std::string stored_language(const std::filesystem::path& file);

}  // namespace zoduraz::app
