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
        {R"({"main":{"width":1300,"height":800,"maximized":"yes","fullscreen":1}})", 1},
    };
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::trunc) << c.text;
        EXPECT_EQ(load_window_states(path).size(), c.entries) << c.text;
    }
    EXPECT_TRUE(load_window_states((dir / "missing.json").string()).empty());
    fs::remove_all(dir);
}

TEST(WindowState, SavesNeverWriteThroughALinkAndLeaveNoTemporaryFile) {
    fs::path dir = fs::temp_directory_path() / ("kvz-ws3-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path path = dir / ".window-state.json";
    fs::path victim = dir / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, dir / ".window-state.json.tmp");  // the old fixed name
    WindowState s;
    s.width = 800;
    s.height = 600;
    ASSERT_TRUE(save_window_states(path.string(), {{"main", s}}));
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(load_window_states(path.string()).at("main").width, 800);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir))
        files += e.path() != victim && e.path().filename() != ".window-state.json.tmp";
    EXPECT_EQ(files, 1u);
    fs::remove_all(dir);
}
