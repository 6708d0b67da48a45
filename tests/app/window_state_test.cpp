#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/window_state.hpp"

using namespace zoduraz::app;
namespace fs = std::filesystem;

TEST(WindowState, RoundTripKeepsGeometryAndFlags) {
    fs::path dir = fs::temp_directory_path() / ("kvz-ws-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string path = (dir / ".window-state.json").string();
    WindowState s;
    s.width = 1400;
    s.height = 900;
    s.x = 10;
    s.y = -20;
    s.maximized = true;
    ASSERT_TRUE(save_window_states(path, {{"main", s}}));
    auto back = load_window_states(path);
    ASSERT_EQ(back.count("main"), 1u);
    EXPECT_EQ(back["main"].width, 1400);
    EXPECT_EQ(back["main"].height, 900);
    EXPECT_EQ(*back["main"].x, 10);
    EXPECT_EQ(*back["main"].y, -20);
    EXPECT_TRUE(back["main"].maximized);
    EXPECT_FALSE(back["main"].fullscreen);
    fs::remove_all(dir);
}

TEST(WindowState, MalformedFilesAndEntriesAreSkipped) {
    fs::path dir = fs::temp_directory_path() / ("kvz-ws2-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string path = (dir / "state.json").string();
    struct {
        const char* text;
        size_t entries;
    } cases[] = {
        {"not json", 0},
        {"[]", 0},
        {R"({"main":{"width":"1","height":2}})", 0},
        {R"({"main":{"width":-5,"height":800}})", 0},
        {R"({"main":{"width":1300,"height":800,"x":"a"},"other":7})", 1},
    };
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::trunc) << c.text;
        EXPECT_EQ(load_window_states(path).size(), c.entries) << c.text;
    }
    EXPECT_TRUE(load_window_states((dir / "missing.json").string()).empty());
    fs::remove_all(dir);
}
