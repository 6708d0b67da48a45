/*
 * Sends calls through a Dispatcher and checks who answers, on which thread and when. A call
 * carries a name, a payload and a respond callback; invoke_handler looks the name up, and the
 * command's body runs either on the calling thread or through the task runner given to the
 * constructor. Most tests use a runner that joins its thread, so the answer is there when
 * invoke_handler returns. The last test detaches its threads instead, and shares state with them
 * under a mutex.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <map>
#include <thread>

#include "commands/dispatcher.hpp"
#include "zoduraz/version.hpp"
#include "support/command_kinds.hpp"
#include "support/slack.hpp"

using namespace zoduraz::commands;
namespace version = zoduraz::version;
using nlohmann::json;
using zoduraz::testing::limit_with_margin;

namespace {

// What respond delivered. The answered flag tells a call that got no answer from one whose result
// is a default value.
struct Answer {
    bool answered = false;
    CommandResult result;
};

// Builds a call whose respond writes into the given Answer. The callback keeps a reference, so the
// Answer has to outlive the call.
Call make_call(const std::string& name, json payload, Answer& answer) {
    Call c;
    c.name = name;
    c.payload = Payload::of(std::move(payload));
    c.respond = [&answer](const CommandResult& r) {
        // A second answer to the same call fails the test here, which gives each test that uses
        // make_call this check for free.
        EXPECT_FALSE(answer.answered) << "answered twice";
        answer.answered = true;
        answer.result = r;
    };
    return c;
}

Dispatcher table_dispatcher() {
    ShellServices shell;
    shell.show_main_window = [](const zoduraz::AppHandle&) { return CommandResult::unit(); };
    // Joining at once keeps a task's body off the calling thread and still finishes it before the
    // runner returns, so tests can read the Answer without waiting.
    return Dispatcher(command_table(shell), [](std::function<void()> f) { std::thread(std::move(f)).join(); });
}

}  // namespace

// For an unknown name invoke_handler returns false and does not call respond, which leaves the
// answer to its caller. The names differ from a real one by case, by a letter less or by a letter
// more.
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

// The whole table as the page knows it: every command once; the services'
// commands each on the thread kind its body needs, and every other one a
// link's (named after a link the build names), whose own tests pin its kinds.
TEST(Dispatcher, TableHoldsEveryCommandOnceAndEachServiceOnItsThreadKind) {
    const std::map<std::string, RunOn> services = {
        {"app_version", RunOn::DeliveringThread},      {"page_takes_over", RunOn::DeliveringThread},
        {"show_main_window", RunOn::DeliveringThread}, {"load_settings", RunOn::DeliveringThread},
        {"save_settings", RunOn::DeliveringThread},    {"machine_serial", RunOn::Task},
        {"check_update", RunOn::NetworkTask},          {"run_update", RunOn::NetworkTask},
        {"open_url", RunOn::DeliveringThread},         {"probe_url", RunOn::NetworkTask},
        {"update_base", RunOn::DeliveringThread},      {"send_feedback", RunOn::NetworkTask},
    };
    const std::vector<std::string> links = zoduraz::testing::link_words(ZODURAZ_LINK_WORDS);
    // With no link words, each link command would be counted as a service and the comparison below
    // would fail with a misleading list.
    ASSERT_FALSE(links.empty());
    const auto is_links = [&links](const std::string& name) {
        // The underscore is part of the prefix: a word mcu claims mcu_status, but not a name that
        // merely begins with the same letters.
        return std::any_of(links.begin(), links.end(),
                           [&name](const std::string& word) { return name.rfind(word + "_", 0) == 0; });
    };
    std::map<std::string, RunOn> table_services;
    // Empty shell services are enough, as names and thread kinds are read and no body runs.
    for (const auto& [name, run_on] : zoduraz::testing::thread_kinds(command_table({}))) {
        if (is_links(name)) continue;
        table_services.emplace(name, run_on);
    }
    // Comparing whole maps catches a service that is missing, one too many, or one on another
    // thread kind.
    EXPECT_EQ(table_services, services) << "a command neither a service's nor named after a link the build names";
}

// These commands read no arguments, so the extra key in the payload does no harm. A command
// without a value to return answers with JSON null, which is what nullptr stands for in the rows.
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
    // The bytes payload is refused when an argument is read, not when the call arrives, so a
    // command that reads none still succeeds.
    call.payload = Payload::bytes();
    ASSERT_TRUE(d.invoke_handler(call));
    EXPECT_EQ(a.result.value, version::kText);
}

TEST(Dispatcher, FirstFailingArgumentRejectsAndTheBodyDoesNotRun) {
    int ran = 0;
    std::vector<Command> table = {
        {"two", RunOn::DeliveringThread, [&ran](const ArgReader& r, const zoduraz::AppHandle&) {
             // Arguments are read in order and the first failing read throws out of the body. With
             // both keys absent the error therefore names url, and the counter after the two reads
             // stays at 0.
             auto a = r.text("url");
             auto b = r.text("sha256");
             ++ran;
             return CommandResult::of(a + b);
         }}};
    // No task runner is needed, since the one command runs on the delivering thread.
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
    // The join also makes it sound to read body_thread and the Answer below without a lock.
    Dispatcher d(table, [](std::function<void()> f) { std::thread(std::move(f)).join(); });
    Answer a;
    auto call = make_call("slow", json::object(), a);
    ASSERT_TRUE(d.invoke_handler(call));
    EXPECT_TRUE(a.answered);
    EXPECT_FALSE(a.result.ok);
    EXPECT_EQ(a.result.error, "busy");
    EXPECT_NE(body_thread, std::this_thread::get_id());
}

TEST(Dispatcher, NetworkLimitsRunFromTheCallTheWaitForATurnIncluded) {
    // Two calls hold both network turns until released; then a call with a
    // limit and one without. Rows: when the turns come free (never: both
    // held past the limits), and what each of the two waiting calls sees.
    using namespace std::chrono_literals;
    using Clock = ArgReader::Clock;
    struct Case {
        const char* name;
        // Counted from the moment both turns are known to be held; no value means that they stay
        // held until the limited call has run.
        std::optional<std::chrono::milliseconds> release_after;
        bool limited_had_a_turn;
    } cases[] = {
        {"turns free after 300 ms: the limited call runs with its turn", 300ms, true},
        {"turns held past the limit: the limited call runs at its limit without one", std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
        int holding = 0;
        std::optional<double> limited_waited, unlimited_waited;  // seconds from the call to the body
        bool limited_with_turn = false;
        // Body of the hold command: it reports that it has a turn, then keeps it until released is
        // set. The count drops before the body returns, so before its turn can pass to another
        // call.
        auto wait_released = [&] {
            std::unique_lock lock(m);
            ++holding;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
            --holding;
        };
        auto since = [](const ArgReader& a) { return std::chrono::duration<double>(Clock::now() - a.made()).count(); };
        std::vector<Command> table = {
            {"hold", RunOn::NetworkTask,
             [&](const ArgReader&, const zoduraz::AppHandle&) {
                 wait_released();
                 return CommandResult::unit();
             }},
            {"limited", RunOn::NetworkTask,
             [&](const ArgReader& a, const zoduraz::AppHandle&) {
                 std::lock_guard lock(m);
                 limited_waited = since(a);
                 // Both turns are still taken while holding is 2, so running at that moment means
                 // running without a turn. A call that got a freed turn sees 1 or 0.
                 limited_with_turn = holding < 2;
                 cv.notify_all();
                 return CommandResult::unit();
             },
             1500ms},
            {"unlimited", RunOn::NetworkTask,
             [&](const ArgReader& a, const zoduraz::AppHandle&) {
                 std::lock_guard lock(m);
                 unlimited_waited = since(a);
                 cv.notify_all();
                 return CommandResult::unit();
             }},
        };
        // Atomic because the answers come in on several detached threads.
        std::atomic<int> answered{0};
        // However the case ends, an ASSERT that returns early included, the
        // held calls are let go and answer before the locals they use go.
        struct LetGo {
            // Runs its function when the scope is left by whatever way. It is declared after the
            // mutex, the condition variable and the flags, so it is destroyed before them while
            // the threads may still use them.
            std::function<void()> go;
            ~LetGo() { go(); }
        } let_go{[&] {
            {
                std::lock_guard lock(m);
                released = true;
                cv.notify_all();
            }
            // Waits at most 500 times 10 ms, 5 seconds, with the mutex already free so that the
            // held bodies can wake up and finish.
            for (int i = 0; i < 500 && answered < 4; ++i) std::this_thread::sleep_for(10ms);
        }};
        {
            // A joining runner would block on the first hold call before the others could be made,
            // so the threads are detached.
            Dispatcher d(table, [](std::function<void()> f) { std::thread(std::move(f)).detach(); });
            for (const char* name : {"hold", "hold", "limited", "unlimited"}) {
                Call call{name, Payload::of(json::object()), [&](const CommandResult&) { ++answered; }, {}};
                ASSERT_TRUE(d.invoke_handler(call));
            }
            {
                std::unique_lock lock(m);
                // Starts the clock of the case only once both turns are really taken; otherwise a
                // slow thread start could let the limited call through early.
                ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return holding == 2; }));
            }
            if (c.release_after) {
                // All four calls have been made by now, so the limited one waits for at least
                // these 300 ms. The sleep is done without the lock.
                std::this_thread::sleep_for(*c.release_after);
                std::lock_guard lock(m);
                released = true;
                cv.notify_all();
            }
            std::unique_lock lock(m);
            // The wait gives up the mutex while it sleeps, which the limited body needs to store
            // its time.
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return limited_waited.has_value(); })) << c.name;
            // The two rows differ here: a turn freed at 0.3 s comes well before the limit of 1.5
            // s, while turns that stay held leave the call to run at its limit.
            EXPECT_EQ(limited_with_turn, c.limited_had_a_turn) << c.name;
            if (c.limited_had_a_turn) {
                EXPECT_GT(*limited_waited, 0.25) << c.name << ": made() is the call's moment";
                EXPECT_LT(*limited_waited, limit_with_margin(0.3, 1.1)) << c.name << ": the turns came free at 0.3 s";
            } else {
                // The lower bound shows that the call did not run ahead of its limit, with 0.1 s
                // allowed for timing.
                EXPECT_GT(*limited_waited, 1.4) << c.name;
                EXPECT_LT(*limited_waited, limit_with_margin(1.5, 1.5)) << c.name << ": its limit is 1.5 s";
                // Without a limit a call waits for its turn, however long.
                EXPECT_FALSE(unlimited_waited) << c.name;
                // Set under the lock that is still held from above. In the other row the turns
                // were released earlier.
                released = true;
                cv.notify_all();
            }
            // Once the turns are free the call without a limit must run too, and both hold bodies
            // must have left their wait.
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return unlimited_waited.has_value() && holding == 0; })) << c.name;
            lock.unlock();
            // A body finishes before its answer is delivered, so the last answers may still be on
            // their way.
            for (int i = 0; i < 500 && answered < 4; ++i) std::this_thread::sleep_for(10ms);
            // Exactly 4, one for each call: a lost answer gives fewer, a double one more.
            EXPECT_EQ(answered, 4) << c.name;
        }
    }
}
