#pragma once
// Whether the page's web process still answers. A script that never yields,
// in the page or in a frame such as the news page (which share that
// process), leaves every call through the page waiting for good. WebKit says
// so (`is-web-process-responsive`) only while it waits on the process
// itself, for input for one, so the watch also asks the process a question
// of its own every second, one that runs no script (the shell asks whether
// "Copy" could run).
//
// What it promises: from a document's commit on, one question at a time,
// one a second. A question kUnanswered without an answer, or WebKit's word,
// makes the process not responding (logged once); an answer before the
// bound makes it respond again (logged). Not responding for kUnresponsive,
// counted from the question it did not answer, the process is ended
// (logged), once; from then on nothing it or WebKit says makes it respond
// again, and `process_ended` says whether the watch ended it. Each answer
// of a responding process tells the shell for how long it has answered
// every question. Nothing is asked of a process that is not there (from
// its end until the next commit) nor once the watch is stopped.
//
// The clock is given, so that the decisions are checked without waiting;
// the timer is the watch's own (GLib, one second). One thread (the shell's
// main thread).

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace zoduraz::app {

class ResponsivenessWatch {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Longer than a stall the program rides out (a page busy for 14 s
    // under a flood of events takes them up again as it is), short enough
    // that a page that hangs at start-up is back, reloaded and shown,
    // inside the start-up watchdog's 45 s.
    static constexpr std::chrono::seconds kUnresponsive{20};
    // A question this long without an answer: WebKit's own patience with
    // the process is about as long.
    static constexpr std::chrono::seconds kUnanswered{3};

    // What the watch does to the page's web process, through the shell.
    struct Process {
        // Asks question `number`; the answer comes back through `answered`.
        std::function<void(uint64_t number)> ask;
        // Ends the process; `process_ended` follows.
        std::function<void()> end;
        // The process has answered every question for this long.
        std::function<void(std::chrono::steady_clock::duration)> answering;
    };

    explicit ResponsivenessWatch(Process process, Clock clock = &std::chrono::steady_clock::now)
        : process_(std::move(process)), clock_(std::move(clock)) {}
    ~ResponsivenessWatch();
    ResponsivenessWatch(const ResponsivenessWatch&) = delete;
    ResponsivenessWatch& operator=(const ResponsivenessWatch&) = delete;

    // A document of the page committed, its process running: the watch
    // asks from here on (its timer starts with the first).
    void document_committed();
    // One second has passed (the timer's turn).
    void tick();
    // The answer to question `number`, and whether WebKit takes the
    // process for responsive then.
    void answered(uint64_t number, bool responsive);
    // WebKit's `is-web-process-responsive` changed.
    void responsive_changed(bool responsive);
    // The page's process ended: true when the watch ended it for not
    // responding (`by_api`: it was ended through the API). The watch asks
    // nothing until the next commit.
    bool process_ended(bool by_api);
    // The program exits, or the view is gone: no more questions, nor a
    // process noted as not responding.
    void stop() { stopped_ = true; }

private:
    void note_unresponsive(std::chrono::steady_clock::time_point since);
    void note_responsive();
    void end_unresponsive();

    Process process_;
    Clock clock_;
    guint timer_ = 0;
    bool stopped_ = false;
    bool live_ = false;  // a document committed, its process running
    uint64_t probes_sent_ = 0;
    uint64_t probe_number_ = 0;  // the question not yet answered, 0 none
    std::chrono::steady_clock::time_point probe_sent_at_{};
    std::optional<std::chrono::steady_clock::time_point> unresponsive_since_;  // none while it answers
    std::chrono::steady_clock::time_point answering_since_{};
    bool ended_unresponsive_ = false;  // the process was ended for it
};

}  // namespace zoduraz::app
