#pragma once
// What the page has still to take: the events of the back end and the
// answers to its calls, from any thread, each kind in the order it was
// given.
//
// Two parts, one rule each. PageStream holds what waits and takes it as
// batches; PageHandOver, below, owns the whole cycle of a batch: it takes
// the batch from the stream, hands it to the page through the one sink the
// shell gives it, lets it go once the page has run it (or its document is
// gone) and says when the page is late. Only the hand-over takes from the
// stream or lets a batch go; the shell pushes and reads the backlog, and
// otherwise only reports to the hand-over.
// A slow page never has more than one batch in hand and the rest waits
// here. Answers go ahead of events: while any answer waits, the next batch
// is the answers alone, so that a call of the page (a save, a connect, a
// button's command) is answered once the batch in hand has run, never
// behind the events that a flood has queued since; the events follow in
// the batch after.
// A page that never runs its batch is never handed another; only a new
// document ends the wait (the hand-over then gives that batch up).
// Here the cost of a peer that talks faster than the page listens is
// bounded:
// - A snapshot (an event that holds the whole state of one thing, such as
//   a surface's state) takes the place of an earlier snapshot of the same
//   event, stream and kind that still waits: per kind at most one waits.
// - Ordered events (each one matters, such as a message of a core) are
//   never dropped; their producer asks for the backlog of its stream and
//   stops reading from its peer while it is over its bound.
// A stream is the name of one producer, such as "dhd:" and its surface id;
// the backlog of a stream counts what waits and what the page has in hand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/page_events.hpp"

namespace zoduraz::app {

using base::Backlog;
using base::EmitKey;
using base::kStreamBoundBytes;
using base::kStreamBoundEvents;

class PageStream {
public:
    struct Item {
        std::string script;  // an answer as the shell wrote it (event empty)
        std::string event;
        nlohmann::json payload;
        std::string stream;
        std::size_t bytes = 0;
    };

    // Each gives true when nothing waited before: the caller then makes
    // sure the hand-over is offered a batch.
    bool push_event(const std::string& event, nlohmann::json payload, const EmitKey& key);
    bool push_script(std::string script);

    // A batch is out: taken by the hand-over and not yet let go.
    bool batch_out() const;

    Backlog backlog(const std::string& stream) const;

private:
    // Only the hand-over takes a batch and lets it go.
    friend class PageHandOver;

    // The answers that wait, oldest first, when there are any; otherwise
    // every event that waits, oldest first. What it gives counts in the
    // backlog until `batch_done`. Only one batch is out at a time: while one
    // is, this gives nothing.
    std::vector<Item> take_batch();
    void batch_done();

    void count_in(const std::string& stream, std::size_t bytes);
    void count_out(const std::string& stream, std::size_t bytes);

    mutable std::mutex mutex_;
    std::deque<Item> answers_;
    std::deque<Item> waiting_;  // events
    // Where the waiting snapshot of each event, stream and kind stands in
    // `waiting_`.
    std::map<std::string, std::size_t> snapshots_;
    std::vector<std::pair<std::string, std::size_t>> out_;  // stream, bytes
    bool batch_out_ = false;
    std::map<std::string, Backlog> backlog_;
};

// The cycle of a batch, from the stream to the page and back. The page gets
// its next batch only once it has run the last one, however long that
// takes (a busy machine, a page in a long script), or once the document
// that had it is gone; what waits meanwhile is bounded in the stream. A
// page that has kept its batch for the patience is late: the hand-over
// says so in the log once per batch, and hands it nothing more.
// The shell gives the sink: it writes the batch's text for the listeners of
// the document and calls the page's function, and reports `ran` with the
// batch's number when the page has run it (at once, from inside the sink,
// when nothing of the batch is for the page). It calls `offer` when the
// stream says a batch is due, `replaced` with the new document's number
// when a new document comes, and `tick` from a one-second timer. Only a
// document that is not the one served gives up the batch in hand, so no
// call, early, late or repeated, hands the document that has a batch a
// second one. The clock is given, so that the rule is
// checked without waiting. One thread (the shell's main thread).
class PageHandOver {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::function<void(uint64_t number, std::vector<PageStream::Item> batch)>;
    static constexpr std::chrono::seconds kPatience{10};

    PageHandOver(PageStream& stream, Sink sink, Clock clock = &std::chrono::steady_clock::now)
        : stream_(stream), sink_(std::move(sink)), clock_(std::move(clock)) {}

    // What waits goes to the sink as the next batch, numbered from 1,
    // unless the page has a batch in hand.
    void offer();
    // The page has run batch `number`: true when that is the batch in hand,
    // which the stream then lets go, and what waits follows; the late
    // answer of a batch given up is ignored and lets nothing go.
    bool ran(uint64_t number);
    // Document `document` is the page's now: the shell numbers them up from
    // 1 as they commit, counting the end of the page's process as one (with
    // no page).
    // The document served until now is gone, and the batch it had in hand
    // with it: true when there was one. What waits goes to the new
    // document. A call for the document already served, or for one before
    // it, changes nothing.
    bool replaced(uint64_t document);
    // Once a second: a page that has kept its batch for the patience is
    // said to be late, once per batch ("the page has not taken its events
    // for 10 s; waiting for it").
    void tick();

private:
    PageStream& stream_;
    Sink sink_;
    Clock clock_;
    uint64_t number_ = 0;    // the last batch handed over
    uint64_t document_ = 0;  // the document served, 0 before the first
    bool in_hand_ = false;
    bool offering_ = false;  // in `offer`: a batch the sink runs at once is followed there
    std::chrono::steady_clock::time_point handed_at_{};
    uint64_t said_late_ = 0;  // the batch last said to be late
};

}  // namespace zoduraz::app
