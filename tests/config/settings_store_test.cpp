#include "config/settings_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>
#include <functional>
#include <sstream>

#include "commands/dispatcher.hpp"
#include "config/file_io.hpp"
#include "platform/token_protect.hpp"
#include "support/temp_dir.hpp"

namespace zoduraz::config {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ProgramData", tmp.path().c_str(), 1);
        use_machine_id("3f1c0e9a5b7d4e2f8a6c1b0d9e8f7a6b");
        set_rename_for_testing(nullptr);
    }
    void TearDown() override {
        platform::set_machine_id_files_for_testing(std::nullopt);
        set_rename_for_testing(nullptr);
        ::unsetenv("ProgramData");
    }
    void use_machine_id(const std::string& id) {
        fs::path f = tmp.path() / ("machine-id-" + id);
        put(f, id + "\n");
        platform::set_machine_id_files_for_testing(std::vector<fs::path>{f});
    }
    fs::path dir() const { return tmp.path() / "Ostraval" / "Korvane" / "Zoduraz"; }
    fs::path file() const { return dir() / "settings.json"; }

    testing::TempDir tmp;
};

TEST_F(SettingsStore, DataFolderFollowsProgramData) {
    EXPECT_EQ(config_dir(), dir());
    ::setenv("ProgramData", "", 1);
    EXPECT_EQ(config_dir(), fs::path("Ostraval/Korvane/Zoduraz"));
}

TEST_F(SettingsStore, SavesTheExactTextAndLoadsItBack) {
    json doc = json::parse(R"({"theme":"dark","coresList":[],"desktopMix":{"gain":-3.5,"ids":[1,2]}})");
    ASSERT_EQ(save_settings(doc), std::nullopt);
    EXPECT_EQ(slurp(file()),
              "{\n  \"coresList\": [],\n  \"desktopMix\": {\n    \"gain\": -3.5,\n    \"ids\": [\n      1,\n      2\n"
              "    ]\n  },\n  \"theme\": \"dark\"\n}");
    EXPECT_EQ(load_settings(), doc);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"settings.json"});  // no temporary file left
}

TEST_F(SettingsStore, MissingFileLoadsAsEmptyObjectWithoutCreatingAnything) {
    EXPECT_EQ(load_settings(), json::object());
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(SettingsStore, TokenIsNeverWrittenInTheClearAndComesBackUnchanged) {
    json doc = json::parse(R"({"coresList":[
        {"id":"dhd-1","type":"dhd","label":"Studio A","connMode":"dhd","host":"10.0.0.5","token":"s3cret-T0ken/äö"},
        {"id":"desktop-1","type":"desktop","label":"PC","connMode":"desktop","host":"","token":""}],"theme":"dark"})");
    ASSERT_EQ(save_settings(doc), std::nullopt);
    std::string text = slurp(file());
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    json stored = json::parse(text);
    std::string protected_token = stored["coresList"][0]["token"];
    EXPECT_TRUE(platform::is_protected(protected_token));
    EXPECT_EQ(stored["coresList"][1]["token"], "");
    stored["coresList"][0]["token"] = "";
    json expected = doc;
    expected["coresList"][0]["token"] = "";
    EXPECT_EQ(stored, expected);  // nothing else touched
    EXPECT_EQ(load_settings(), doc);

    // A fresh nonce per save: the same token never gives the same text twice.
    ASSERT_EQ(save_settings(doc), std::nullopt);
    EXPECT_NE(json::parse(slurp(file()))["coresList"][0]["token"], protected_token);
}

TEST_F(SettingsStore, ClearTokenLoadsUnchangedAndIsProtectedByTheNextSave) {
    put(file(), R"({"coresList":[{"id":"dhd-2","token":"plain-token"},{"id":"x"},"odd",{"token":5}],"z":1})");
    json loaded = load_settings();
    EXPECT_EQ(
        loaded,
        json::parse(R"({"coresList":[{"id":"dhd-2","token":"plain-token"},{"id":"x"},"odd",{"token":5}],"z":1})"));
    ASSERT_EQ(save_settings(loaded), std::nullopt);
    EXPECT_EQ(slurp(file()).find("plain-token"), std::string::npos);
    EXPECT_EQ(load_settings(), loaded);
}

TEST_F(SettingsStore, TokenFromAnotherMachineOrDamagedLoadsEmpty) {
    ASSERT_EQ(save_settings(json::parse(R"({"coresList":[{"id":"a","token":"one"}]})")), std::nullopt);
    use_machine_id("ffffffffffffffffffffffffffffffff");
    EXPECT_EQ(load_settings(), json::parse(R"({"coresList":[{"id":"a","token":""}]})"));

    put(file(), std::string(R"({"coresList":[{"id":"b","token":")") + std::string(platform::kProtectedPrefix) +
                    R"(AAAA!!"}],"k":"v"})");
    EXPECT_EQ(load_settings(), json::parse(R"({"coresList":[{"id":"b","token":""}],"k":"v"})"));
}

TEST_F(SettingsStore, WithoutMachineIdATokenIsLeftOutAndEverythingElseIsSaved) {
    ASSERT_EQ(save_settings(json::parse(R"({"coresList":[{"id":"dhd-7","token":"old-secret"}],"theme":"old"})")),
              std::nullopt);
    platform::set_machine_id_files_for_testing(std::vector<fs::path>{tmp.path() / "absent"});
    json doc =
        json::parse(R"({"coresList":[{"id":"a","token":""},{"id":"dhd-7","token":"keep-me-secret"}],"theme":"x"})");
    SaveNotes notes;
    EXPECT_EQ(save_settings(doc, {}, &notes), std::nullopt);
    EXPECT_EQ(notes.tokens_not_kept, std::vector<std::string>{"dhd-7"});
    // Neither in the clear nor the token it replaced.
    EXPECT_EQ(json::parse(slurp(file())),
              json::parse(R"({"coresList":[{"id":"a","token":""},{"id":"dhd-7","token":""}],"theme":"x"})"));
    // Documents without a token tell nothing.
    SaveNotes none;
    EXPECT_EQ(save_settings(json::parse(R"({"coresList":[{"id":"a","token":""}]})"), {}, &none), std::nullopt);
    EXPECT_TRUE(none.tokens_not_kept.empty());
}

TEST_F(SettingsStore, ATokenThatCannotBeRestoredStaysStoredUntilTheOperatorSetsANewOne) {
    json doc = json::parse(R"({"coresList":[
        {"id":"dhd-1","label":"Studio A","token":"one"},
        {"id":"dhd-2","label":"","token":"two"},
        {"id":"dhd-3","label":"Studio C","token":""}],"theme":"dark"})");
    ASSERT_EQ(save_settings(doc), std::nullopt);
    const json first = json::parse(slurp(file()));
    auto stored_token = [&](size_t i) {
        return json::parse(slurp(file()))["coresList"][i]["token"].get<std::string>();
    };
    json handed = doc;
    for (auto& e : handed["coresList"]) e["token"] = "";

    // A start without a machine id: the page gets "" and saves it back.
    platform::set_machine_id_files_for_testing(std::vector<fs::path>{tmp.path() / "absent"});
    LoadNotes notes;
    json loaded = load_settings(&notes);
    EXPECT_EQ(loaded, handed);
    EXPECT_EQ(notes.tokens_not_restored, (std::vector<std::string>{"Studio A", "dhd-2"}));
    ASSERT_EQ(save_settings(loaded), std::nullopt);
    ASSERT_EQ(save_settings(loaded), std::nullopt);
    EXPECT_EQ(json::parse(slurp(file())), first);
    // The next normal start has them back.
    use_machine_id("3f1c0e9a5b7d4e2f8a6c1b0d9e8f7a6b");
    EXPECT_EQ(load_settings(), doc);

    // A file from another machine: a new token replaces the stored one, and
    // once replaced, clearing it on purpose clears it; the other stays.
    use_machine_id("ffffffffffffffffffffffffffffffff");
    loaded = load_settings();
    loaded["coresList"][0]["token"] = "new";
    ASSERT_EQ(save_settings(loaded), std::nullopt);
    EXPECT_EQ(platform::unprotect_secret(stored_token(0)), "new");
    EXPECT_EQ(stored_token(1), first["coresList"][1]["token"]);
    loaded["coresList"][0]["token"] = "";
    ASSERT_EQ(save_settings(loaded), std::nullopt);
    EXPECT_EQ(stored_token(0), "");
    EXPECT_EQ(stored_token(1), first["coresList"][1]["token"]);
    // A field the operator cleared is cleared, also while the stored token
    // cannot be restored; a surface that was not edited keeps its own.
    put(file(), first.dump());
    loaded = load_settings();
    ASSERT_EQ(loaded, handed);
    ASSERT_EQ(save_settings(loaded, {"dhd-1"}), std::nullopt);
    EXPECT_EQ(stored_token(0), "");
    EXPECT_EQ(stored_token(1), first["coresList"][1]["token"]);
    // A removed surface takes its stored token with it.
    loaded["coresList"].erase(1);
    ASSERT_EQ(save_settings(loaded), std::nullopt);
    loaded["coresList"].push_back(json{{"id", "dhd-2"}, {"label", ""}, {"token", ""}});
    ASSERT_EQ(save_settings(loaded), std::nullopt);
    EXPECT_EQ(stored_token(2), "");
}

TEST_F(SettingsStore, ASaveLargerThanALoadReadsIsRefusedAndTheFileStays) {
    // {"big": "..."} as written: 12 bytes before the text, 3 after it.
    auto doc_of_size = [](size_t bytes) { return json{{"big", std::string(bytes - 15, 'x')}}; };
    ASSERT_EQ(save_settings(doc_of_size(kMaxReadBytes)), std::nullopt);
    EXPECT_EQ(fs::file_size(file()), kMaxReadBytes);
    EXPECT_EQ(load_settings(), doc_of_size(kMaxReadBytes));

    json old_doc = json::parse(R"({"coresList":[{"id":"a","label":"Studio A"}]})");
    ASSERT_EQ(save_settings(old_doc), std::nullopt);
    const std::string before = slurp(file());
    auto error = save_settings(doc_of_size(kMaxReadBytes + 1));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "write " + file().string() +
                          ": the settings text is 16777217 bytes, more than the 16 MiB "
                          "a start reads back; nothing was saved");
    EXPECT_EQ(slurp(file()), before);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(load_settings(), old_doc);
}

json surfaces(size_t first, size_t count) {
    json list = json::array();
    for (size_t i = first; i < first + count; ++i)
        list.push_back({{"id", "dhd-" + std::to_string(i)},
                        {"type", "dhd"},
                        {"label", "S" + std::to_string(i)},
                        {"connMode", "dhd"},
                        {"host", ""},
                        {"token", ""}});
    return list;
}

std::vector<std::string> surface_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& n : names_in(dir))
        if (n.rfind("settings.json.surfaces-", 0) == 0) out.push_back(n);
    return out;
}

TEST_F(SettingsStore, SurfacesPastTheBoundAreKeptInAFileOfTheirOwn) {
    const char* old_home = std::getenv("HOME");
    std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", tmp.path().c_str(), 1);
    json doc = {{"coresList", surfaces(0, 100000)}, {"theme", "dark"}};
    doc["coresList"][3]["token"] = "within";
    doc["coresList"][70000]["token"] = "beyond";
    ASSERT_EQ(save_settings(doc), std::nullopt);  // tokens protected at rest
    const json as_stored = json::parse(slurp(file()));

    LoadNotes notes;
    json loaded = load_settings(&notes);
    json expected = doc;
    expected["coresList"].erase(expected["coresList"].begin() + kMaxSurfaces, expected["coresList"].end());
    EXPECT_EQ(loaded, expected);
    EXPECT_EQ(notes.surfaces_set_aside, 100000 - kMaxSurfaces);
    auto kept = surface_files(dir());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(notes.surfaces_kept_in, dir() / kept[0]);
    EXPECT_EQ(fs::status(dir() / kept[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The rest as stored (tokens still protected), and settings.json without them.
    json rest(as_stored["coresList"].begin() + kMaxSurfaces, as_stored["coresList"].end());
    EXPECT_EQ(json::parse(slurp(dir() / kept[0])), (json{{"coresList", rest}}));
    EXPECT_EQ(slurp(dir() / kept[0]).find("beyond"), std::string::npos);
    EXPECT_EQ(json::parse(slurp(file()))["coresList"].size(), kMaxSurfaces);

    // The next save keeps the 256 and adds nothing; the next load sets nothing aside.
    ASSERT_EQ(save_settings(loaded), std::nullopt);
    LoadNotes again;
    EXPECT_EQ(load_settings(&again), expected);
    EXPECT_EQ(again.surfaces_set_aside, 0u);

    // A later, smaller set-aside in the same second gets a file of its own.
    json more = {{"coresList", surfaces(0, kMaxSurfaces + 3)}};
    put(file(), more.dump());
    LoadNotes later;
    EXPECT_EQ(load_settings(&later)["coresList"].size(), kMaxSurfaces);
    EXPECT_EQ(later.surfaces_set_aside, 3u);
    EXPECT_EQ(surface_files(dir()).size(), 2u);
    EXPECT_EQ(json::parse(slurp(dir() / kept[0])), (json{{"coresList", rest}}));
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
    else ::unsetenv("HOME");
}

TEST_F(SettingsStore, SurfacesThatCannotBeSetAsideStayInEverySave) {
    json doc = {{"coresList", surfaces(0, 100000)}};
    put(file(), doc.dump());
    const std::string before = slurp(file());
    // A nearly full disk: the rest (megabytes) cannot be written, settings of
    // 256 surfaces could.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 1u << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    LoadNotes notes;
    json loaded = load_settings(&notes);
    EXPECT_EQ(loaded["coresList"].size(), kMaxSurfaces);
    EXPECT_EQ(notes.surfaces_set_aside, 100000 - kMaxSurfaces);
    EXPECT_EQ(notes.surfaces_kept_in, file());
    EXPECT_EQ(slurp(file()), before);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"settings.json"});
    // A save that cannot keep them is refused.
    loaded["coresList"][0]["label"] = "Studio A";
    auto error = save_settings(loaded);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(slurp(file()), before);
    // Nor is a document without a surface list to keep them in.
    EXPECT_TRUE(save_settings(json::array()).has_value());
    EXPECT_TRUE(save_settings(json{{"coresList", "none"}}).has_value());
    EXPECT_EQ(slurp(file()), before);
    // Once there is room, the save keeps the page's 256 and then the rest.
    ASSERT_EQ(save_settings(loaded), std::nullopt);
    json expected = doc;
    expected["coresList"][0]["label"] = "Studio A";
    EXPECT_EQ(json::parse(slurp(file())), expected);
}

TEST_F(SettingsStore, FilesThatAreNotRegularOrTooLargeAreSetAsideWithoutBlocking) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"folder", [](const fs::path& f) { fs::create_directory(f); }},
        {"17 MiB",
         [](const fs::path& f) {
             put(f, "{}");
             fs::resize_file(f, 17u << 20);
         }},
        {"nested 100000 levels",
         [](const fs::path& f) { put(f, std::string(100000, '[') + std::string(100000, ']')); }},
        {"lone surrogate", [](const fs::path& f) { put(f, R"({"coresList":[{"label":"\ud83d"}]})"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::create_directories(dir());
        c.make(file());
        LoadNotes notes;
        EXPECT_EQ(load_settings(&notes), json::object());
        const auto& aside = notes.set_aside;
        ASSERT_TRUE(aside.has_value());
        EXPECT_EQ(aside->parent_path(), dir());
        EXPECT_EQ(aside->filename().string().rfind("settings.json.bad-", 0), 0u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
        EXPECT_TRUE(fs::exists(fs::symlink_status(*aside)));
        // The next save writes a fresh file and leaves the one set aside alone.
        ASSERT_EQ(save_settings(json{{"theme", "x"}}), std::nullopt);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
    }
}

TEST_F(SettingsStore, InTheHomeTheFolderAndFileAreTheOwnersOnly) {
    const char* old_home = std::getenv("HOME");
    std::string saved = old_home ? old_home : "";
    ::setenv("HOME", tmp.path().c_str(), 1);
    ASSERT_EQ(save_settings(json::object()), std::nullopt);
    for (const fs::path& p : {tmp.path() / "Ostraval", tmp.path() / "Ostraval" / "Korvane", dir()})
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    if (old_home) ::setenv("HOME", saved.c_str(), 1);
    else ::unsetenv("HOME");
}

TEST_F(SettingsStore, TemporaryFilesOfAKilledSaveAreRemovedAtTheNextStart) {
    ASSERT_EQ(save_settings(json::object()), std::nullopt);
    for (const char* name : {"settings.json.Ab12Cd.tmp", "zoduraz.cfg.x9Y8z7.tmp"}) put(dir() / name, "{\"half");
    put(dir() / "settings.json.keep.tmp", "not one of ours");
    remove_orphan_temp_files();
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"settings.json", "settings.json.keep.tmp"}));
}

TEST_F(SettingsStore, UnreadableFilesAreSetAsideAndLoadAsEmptyObject) {
    struct Case {
        const char* name;
        std::string content;
    };
    for (const Case& c : {Case{"not json", "{\"theme\": "}, Case{"byte order mark", "\xEF\xBB\xBF{}"},
                          Case{"text after the value", "{} {}"}, Case{"not UTF-8", "{\"a\":\"\xC3\x28\"}"}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        put(file(), c.content);
        EXPECT_EQ(load_settings(), json::object());
        auto names = names_in(dir());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind("settings.json.bad-", 0), 0u) << names[0];
        EXPECT_EQ(slurp(dir() / names[0]), c.content);
        // A second bad file in the same second does not replace the first.
        put(file(), c.content);
        EXPECT_EQ(load_settings(), json::object());
        EXPECT_EQ(names_in(dir()).size(), 2u);
    }
}

TEST_F(SettingsStore, EmptyFileLoadsAsEmptyObject) {
    put(file(), "");
    EXPECT_EQ(load_settings(), json::object());
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsStore, ValuesThatAreNotObjectsComeBackUnchanged) {
    for (const char* text : {"[1,2]", "\"x\"", "null", "42"}) {
        put(file(), text);
        EXPECT_EQ(load_settings(), json::parse(text));
    }
}

TEST_F(SettingsStore, FailedRenameKeepsThePreviousDocument) {
    json old_doc = {{"theme", "old"}};
    ASSERT_EQ(save_settings(old_doc), std::nullopt);
    set_rename_for_testing([](const char*, const char*) {
        errno = EXDEV;
        return -1;
    });
    auto error = save_settings(json{{"theme", "new"}});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "rename to " + file().string() + ": Invalid cross-device link");
    set_rename_for_testing(nullptr);
    EXPECT_EQ(load_settings(), old_doc);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsStore, UncreatableFolderGivesTheCreateText) {
    put(tmp.path() / "plain-file", "x");
    ::setenv("ProgramData", (tmp.path() / "plain-file").c_str(), 1);
    auto error = save_settings(json::object());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "create " + (tmp.path() / "plain-file" / "Ostraval" / "Korvane" / "Zoduraz").string() +
                          ": Not a directory");
}

TEST_F(SettingsStore, CommandsRoundTripThroughTheDispatcher) {
    commands::Dispatcher dispatcher(commands::command_table({}), [](std::function<void()> f) { f(); });
    auto call = [&](const std::string& name, json args) {
        commands::CommandResult result;
        commands::Call c{
            name, commands::Payload::of(std::move(args)), [&](const commands::CommandResult& r) { result = r; }, {}};
        EXPECT_TRUE(dispatcher.invoke_handler(c));
        return result;
    };
    json doc = json::parse(R"({"theme":"dark","coresList":[{"id":"dhd-1","token":"tok"}],"lang":"de"})");
    auto saved = call("save_settings", {{"settings", doc}});
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_TRUE(saved.value.is_null());
    EXPECT_EQ(slurp(file()).find("tok\""), std::string::npos);
    auto loaded = call("load_settings", json::object());
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.value, doc);

    auto missing = call("save_settings", json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.error.empty());
    auto unfit = call("save_settings", {{"settings", doc}, {"tokensEdited", json::array({"dhd-1", 5})}});
    EXPECT_EQ(unfit.error,
              "invalid args `tokensEdited` for command `save_settings`: invalid type: integer `5`, expected a string");

    // Without a machine id the answer names the surface whose token is left out.
    platform::set_machine_id_files_for_testing(std::vector<fs::path>{tmp.path() / "absent"});
    auto unkept = call("save_settings", {{"settings", doc}, {"tokensEdited", json::array({"dhd-1"})}});
    ASSERT_TRUE(unkept.ok) << unkept.error;
    EXPECT_EQ(unkept.value, nlohmann::ordered_json::parse(R"({"tokensNotKept":["dhd-1"]})"));
    use_machine_id("3f1c0e9a5b7d4e2f8a6c1b0d9e8f7a6b");

    auto serial = call("machine_serial", json::object());
    ASSERT_TRUE(serial.ok);
    EXPECT_EQ(serial.value.get<std::string>().size(), 28u);
}

}  // namespace
}  // namespace zoduraz::config
