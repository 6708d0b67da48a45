#include <gtest/gtest.h>

#include <thread>

#include "commands/dispatcher.hpp"

using namespace zoduraz::commands;
namespace version = zoduraz::version;
using nlohmann::json;

namespace {

struct Answer {
    bool answered = false;
    CommandResult result;
};

Call make_call(const std::string& name, json payload, Answer& answer) {
    Call c;
    c.name = name;
    c.payload = Payload::of(std::move(payload));
    c.respond = [&answer](const CommandResult& r) {
        EXPECT_FALSE(answer.answered) << "answered twice";
        answer.answered = true;
        answer.result = r;
    };
    return c;
}

Dispatcher table_dispatcher() {
    ShellServices shell;
    shell.show_main_window = [](const zoduraz::AppHandle&) { return CommandResult::unit(); };
    return Dispatcher(command_table(shell), [](std::function<void()> f) { std::thread(std::move(f)).join(); });
}

}  // namespace

TEST(Dispatcher, NamesAreMatchedWholeAndCaseSensitive) {
    auto d = table_dispatcher();
    for (const char* name : {"App_version", "app_versio", "app_versionx", "", "plugin:event|listen"}) {
        Answer a;
        auto call = make_call(name, json::object(), a);
        EXPECT_FALSE(d.invoke_handler(call)) << name;
        EXPECT_FALSE(a.answered);
    }
    EXPECT_EQ(not_found_text("App_version"), "Command App_version not found");
}

TEST(Dispatcher, AnswersFromTheDispatcherItself) {
    auto d = table_dispatcher();
    struct {
        const char* name;
        json expect;
    } cases[] = {{"app_version", version::kText}, {"mcu_status", nullptr}, {"show_main_window", nullptr}};
    for (auto& c : cases) {
        Answer a;
        auto call = make_call(c.name, {{"ignored", 1}}, a);
        ASSERT_TRUE(d.invoke_handler(call));
        ASSERT_TRUE(a.answered);
        EXPECT_TRUE(a.result.ok);
        EXPECT_EQ(a.result.value, c.expect) << c.name;
    }
    // Commands that read nothing answer a bytes payload as usual.
    Answer a;
    Call call = make_call("app_version", nullptr, a);
    call.payload = Payload::bytes();
    ASSERT_TRUE(d.invoke_handler(call));
    EXPECT_EQ(a.result.value, version::kText);
}

TEST(Dispatcher, FirstFailingArgumentRejectsAndTheBodyDoesNotRun) {
    int ran = 0;
    std::vector<Command> table = {{"two", RunOn::DeliveringThread, [&ran](const ArgReader& r, const zoduraz::AppHandle&) {
                                       auto a = r.text("url");
                                       auto b = r.text("sha256");
                                       ++ran;
                                       return CommandResult::of(a + b);
                                   }}};
    Dispatcher d(table, nullptr);
    Answer a;
    auto call = make_call("two", json::object(), a);
    ASSERT_TRUE(d.invoke_handler(call));
    EXPECT_FALSE(a.result.ok);
    EXPECT_EQ(a.result.error, "invalid args `url` for command `two`: command two missing required key url");
    EXPECT_EQ(ran, 0);
}

TEST(Dispatcher, TasksRunOffTheDeliveringThreadAndAnswerOnce) {
    std::thread::id body_thread;
    std::vector<Command> table = {{"slow", RunOn::Task, [&](const ArgReader&, const zoduraz::AppHandle&) {
                                       body_thread = std::this_thread::get_id();
                                       return CommandResult::fail("busy");
                                   }}};
    Dispatcher d(table, [](std::function<void()> f) { std::thread(std::move(f)).join(); });
    Answer a;
    auto call = make_call("slow", json::object(), a);
    ASSERT_TRUE(d.invoke_handler(call));
    EXPECT_TRUE(a.answered);
    EXPECT_FALSE(a.result.ok);
    EXPECT_EQ(a.result.error, "busy");
    EXPECT_NE(body_thread, std::this_thread::get_id());
}
