#include "app/main_queue.hpp"

#include <glib.h>

namespace zoduraz::app {

void MainQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lock(state_->mutex);
        state_->items.push_back(std::move(fn));
        if (state_->flush_scheduled) return;
        state_->flush_scheduled = true;
    }
    auto* weak = new std::weak_ptr<State>(state_);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) flush(*state);
            return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
}

void MainQueue::flush(State& state) {
    std::deque<std::function<void()>> items;
    {
        std::lock_guard lock(state.mutex);
        items.swap(state.items);
        state.flush_scheduled = false;
    }
    for (auto& item : items) item();
}

}  // namespace zoduraz::app
