#pragma once
// The application context: the program's identity, its one window and the
// embedded page files, assembled once per process before the shell runs.

#include <map>
#include <string>

#include "app/page_files.hpp"
#include "base/product.hpp"
#include "base/user_dirs.hpp"
#include "zoduraz/version.hpp"

namespace zoduraz::app {

inline constexpr const char* kIdentifier = base::kIdentifier;
inline constexpr const char* kVersion = version::kDotted;
inline constexpr const char* kExecutable = "korvane-surface";
inline constexpr const char* kOrigin = "zoduraz://app";

struct WindowDefinition {
    std::string label = "main";
    std::string title = base::kProductTitle;
    std::string content = "index.html";
    int width = 1280;
    int height = 800;
    int min_width = 1280;
    int min_height = 800;
    bool visible = false;
    bool resizable = true;
    bool decorations = true;
};

struct AppContext {
    std::string identifier = kIdentifier;
    std::string product_name = base::kProductTitle;  // empty: the title falls back to "Korvane Zoduraz"
    std::string version = kVersion;
    WindowDefinition window;
    const std::map<std::string, PageFile>* files = nullptr;

    std::string title() const { return product_name.empty() ? std::string(base::kProductTitle) : product_name; }
};

AppContext build_generated_context(const std::map<std::string, PageFile>& files);

}  // namespace zoduraz::app
