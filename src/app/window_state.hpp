#pragma once
// The saved size, position, maximized and full-screen state of each window
// (never its visibility), kept in ".window-state.json" in the per-user
// configuration folder of the application.

#include <map>
#include <optional>
#include <string>

namespace zoduraz::app {

struct WindowState {
    int width = 0;
    int height = 0;
    std::optional<int> x;
    std::optional<int> y;
    bool maximized = false;
    bool fullscreen = false;
};

std::string window_state_path();

// Missing or malformed entries are left out.
std::map<std::string, WindowState> load_window_states(const std::string& path);
bool save_window_states(const std::string& path, const std::map<std::string, WindowState>& states);

// Removes temporary files that a save ended by a kill left beside the file.
void remove_orphan_window_state_files();

}  // namespace zoduraz::app
