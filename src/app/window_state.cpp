#include "app/window_state.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/user_dirs.hpp"

namespace zoduraz::app {

std::string window_state_path() { return (base::user_folder("XDG_CONFIG_HOME", ".config") / ".window-state.json").string(); }

std::map<std::string, WindowState> load_window_states(const std::string& path) {
    std::map<std::string, WindowState> out;
    std::ifstream in(path);
    if (!in) return out;
    std::stringstream buf;
    buf << in.rdbuf();
    auto doc = nlohmann::json::parse(buf.str(), nullptr, false);
    if (!doc.is_object()) return out;
    for (auto& [label, v] : doc.items()) {
        if (!v.is_object()) continue;
        auto w = v.find("width");
        auto h = v.find("height");
        if (w == v.end() || h == v.end() || !w->is_number_integer() || !h->is_number_integer()) continue;
        WindowState s;
        s.width = w->get<int>();
        s.height = h->get<int>();
        if (s.width <= 0 || s.height <= 0 || s.width > 100000 || s.height > 100000) continue;
        if (v.contains("x") && v["x"].is_number_integer() && v.contains("y") && v["y"].is_number_integer()) {
            s.x = v["x"].get<int>();
            s.y = v["y"].get<int>();
        }
        s.maximized = v.value("maximized", false) == true;
        s.fullscreen = v.value("fullscreen", false) == true;
        out[label] = s;
    }
    return out;
}

bool save_window_states(const std::string& path, const std::map<std::string, WindowState>& states) {
    namespace fs = std::filesystem;
    nlohmann::json doc = nlohmann::json::object();
    for (auto& [label, s] : states) {
        nlohmann::json e = {{"width", s.width}, {"height", s.height}, {"maximized", s.maximized},
                            {"fullscreen", s.fullscreen}};
        if (s.x && s.y) {
            e["x"] = *s.x;
            e["y"] = *s.y;
        }
        doc[label] = e;
    }
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return false;
        out << doc.dump(2);
        if (!out) return false;
    }
    fs::rename(tmp, path, ec);
    return !ec;
}

}  // namespace zoduraz::app
