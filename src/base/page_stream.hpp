#pragma once
// What the page has still to take: the events of the back end and the
// answers to its calls, in the order they were given, from any thread.
//
// The shell takes everything that waits as one batch, hands it to the page
// and takes the next batch only when the page has run the last one, so a
// slow page never has more than one batch in hand and the rest waits here.
// A page that never runs its batch is never handed another; only a new
// document ends the wait (the shell then gives that batch up).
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

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zoduraz::base {

struct EmitKey {
    std::string stream;
    // Empty: an ordered event. Otherwise the kind of snapshot ("state").
    std::string snapshot;
};

// The bound a producer of ordered events keeps its stream within.
inline constexpr std::size_t kStreamBoundEvents = 1024;
inline constexpr std::size_t kStreamBoundBytes = std::size_t{16} << 20;

struct Backlog {
    std::size_t count = 0;
    std::size_t bytes = 0;
    // Over the bound, the producer reads nothing more from its peer until
    // the page has taken enough. A producer of small events the page is slow
    // to run may keep its stream within fewer of them.
    bool over_bound(std::size_t events = kStreamBoundEvents) const {
        return count > events || bytes > kStreamBoundBytes;
    }
};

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
    // sure a batch is taken.
    bool push_event(const std::string& event, nlohmann::json payload, const EmitKey& key);
    bool push_script(std::string script);

    // Everything that waits, oldest first; it counts in the backlog until
    // `batch_done`. Only one batch is out at a time: while one is, this
    // gives nothing.
    std::vector<Item> take_batch();
    void batch_done();
    bool batch_out() const;

    Backlog backlog(const std::string& stream) const;

private:
    void count_in(const std::string& stream, std::size_t bytes);
    void count_out(const std::string& stream, std::size_t bytes);

    mutable std::mutex mutex_;
    std::deque<Item> waiting_;
    // Where the waiting snapshot of each event, stream and kind stands in
    // `waiting_`.
    std::map<std::string, std::size_t> snapshots_;
    std::vector<std::pair<std::string, std::size_t>> out_;  // stream, bytes
    bool batch_out_ = false;
    std::map<std::string, Backlog> backlog_;
};

// The text of an event that the links hand to the page as a JSON string
// value: `event` as compact JSON, members in the order the value keeps them
// (nlohmann::json: the byte order of their names), numbers as nlohmann
// writes them (-60.0, -0.0), non-ASCII characters as they are, ill-formed
// UTF-8 replaced by U+FFFD by the rule of zoduraz_text/utf8.hpp.
std::string event_text(const nlohmann::json& event);

}  // namespace zoduraz::base
