#include "app/responsiveness_watch.hpp"

#include <utility>

#include "base/log.hpp"

namespace zoduraz::app {

ResponsivenessWatch::~ResponsivenessWatch() {
    if (timer_) g_source_remove(timer_);
}

void ResponsivenessWatch::document_committed() {
    live_ = true;
    answering_since_ = clock_();
    if (timer_) return;
    timer_ = g_timeout_add_seconds(
        1,
        +[](gpointer d) -> gboolean {
            static_cast<ResponsivenessWatch*>(d)->tick();
            return G_SOURCE_CONTINUE;
        },
        this);
}

void ResponsivenessWatch::tick() {
    if (stopped_ || !live_) return;
    const auto now = clock_();
    if (probe_number_ == 0) {
        const uint64_t number = ++probes_sent_;
        probe_number_ = number;
        probe_sent_at_ = now;
        process_.ask(number);
        return;
    }
    if (now - probe_sent_at_ >= kUnanswered) note_unresponsive(probe_sent_at_);
    if (unresponsive_since_ && now - *unresponsive_since_ >= kUnresponsive) end_unresponsive();
}

void ResponsivenessWatch::answered(uint64_t number, bool responsive) {
    // Of a process that was ended meanwhile, or is being ended: WebKit
    // gives up its question as it ends it.
    if (!live_ || number != probe_number_) return;
    probe_number_ = 0;
    if (!responsive) return;
    note_responsive();
    process_.answering(clock_() - answering_since_);
}

void ResponsivenessWatch::responsive_changed(bool responsive) {
    if (!live_) return;
    if (!responsive) note_unresponsive(clock_());
    else if (probe_number_ == 0) note_responsive();
}

bool ResponsivenessWatch::process_ended(bool by_api) {
    const bool ended_here = std::exchange(ended_unresponsive_, false) && by_api;
    // No question is asked of a process that is not there; the next
    // page's commit starts the watch again.
    live_ = false;
    probe_number_ = 0;
    unresponsive_since_.reset();
    return ended_here;
}

void ResponsivenessWatch::note_unresponsive(std::chrono::steady_clock::time_point since) {
    if (unresponsive_since_ || stopped_) return;
    unresponsive_since_ = since;
    log::get(log::kLib)->warn("the page's web process is not responding; it is ended if it does not within {} s",
                              kUnresponsive.count());
}

void ResponsivenessWatch::note_responsive() {
    if (!unresponsive_since_) return;
    unresponsive_since_.reset();
    answering_since_ = clock_();
    log::get(log::kLib)->info("the page's web process responds again");
}

void ResponsivenessWatch::end_unresponsive() {
    if (!live_) return;
    log::get(log::kLib)->error("the page's web process has not responded for {} s; ending it", kUnresponsive.count());
    ended_unresponsive_ = true;
    // From here on the process answers nothing: not the question it left,
    // which WebKit gives up as it ends the process, nor WebKit's word.
    live_ = false;
    probe_number_ = 0;
    process_.end();
}

}  // namespace zoduraz::app
