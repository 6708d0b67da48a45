#include "app/page_stream.hpp"

#include "base/log.hpp"

namespace zoduraz::app {

namespace {
std::size_t size_of(const nlohmann::json& payload) {
    return payload.is_string() ? payload.get_ref<const std::string&>().size() : 64;
}
}  // namespace

void PageStream::count_in(const std::string& stream, std::size_t bytes) {
    if (stream.empty()) return;
    auto& b = backlog_[stream];
    ++b.count;
    b.bytes += bytes;
}

void PageStream::count_out(const std::string& stream, std::size_t bytes) {
    if (stream.empty()) return;
    auto it = backlog_.find(stream);
    if (it == backlog_.end()) return;
    --it->second.count;
    it->second.bytes -= bytes;
    if (it->second.count == 0) backlog_.erase(it);
}

bool PageStream::push_event(const std::string& event, nlohmann::json payload, const EmitKey& key) {
    const std::size_t bytes = size_of(payload);
    std::lock_guard lock(mutex_);
    const bool was_empty = waiting_.empty() && answers_.empty();
    if (!key.snapshot.empty()) {
        std::string slot = event + '\n' + key.stream + '\n' + key.snapshot;
        auto it = snapshots_.find(slot);
        if (it != snapshots_.end()) {
            Item& older = waiting_[it->second];
            count_out(older.stream, older.bytes);
            older.payload = std::move(payload);
            older.bytes = bytes;
            count_in(older.stream, bytes);
            return was_empty;
        }
        snapshots_.emplace(std::move(slot), waiting_.size());
    }
    waiting_.push_back(Item{{}, event, std::move(payload), key.stream, bytes});
    count_in(key.stream, bytes);
    return was_empty;
}

bool PageStream::push_script(std::string script) {
    std::lock_guard lock(mutex_);
    const bool was_empty = waiting_.empty() && answers_.empty();
    answers_.push_back(Item{std::move(script), {}, nullptr, {}, 0});
    return was_empty;
}

std::vector<PageStream::Item> PageStream::take_batch() {
    std::lock_guard lock(mutex_);
    if (batch_out_ || (waiting_.empty() && answers_.empty())) return {};
    if (!answers_.empty()) {
        std::vector<Item> answers(std::make_move_iterator(answers_.begin()), std::make_move_iterator(answers_.end()));
        answers_.clear();
        batch_out_ = true;
        return answers;
    }
    std::vector<Item> batch(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
    waiting_.clear();
    snapshots_.clear();
    for (const auto& item : batch)
        if (!item.stream.empty()) out_.emplace_back(item.stream, item.bytes);
    batch_out_ = true;
    return batch;
}

void PageStream::batch_done() {
    std::lock_guard lock(mutex_);
    for (const auto& [stream, bytes] : out_) count_out(stream, bytes);
    out_.clear();
    batch_out_ = false;
}

bool PageStream::batch_out() const {
    std::lock_guard lock(mutex_);
    return batch_out_;
}

Backlog PageStream::backlog(const std::string& stream) const {
    std::lock_guard lock(mutex_);
    auto it = backlog_.find(stream);
    return it == backlog_.end() ? Backlog{} : it->second;
}

void PageHandOver::offer() {
    // A sink that reports its batch run at once comes back here through
    // `ran`: the loop hands over what waits then, instead of a call within
    // a call.
    if (offering_) return;
    offering_ = true;
    while (!in_hand_) {
        auto batch = stream_.take_batch();
        if (batch.empty()) break;
        in_hand_ = true;
        handed_at_ = clock_();
        sink_(++number_, std::move(batch));
    }
    offering_ = false;
}

bool PageHandOver::ran(uint64_t number) {
    if (!in_hand_ || number != number_) return false;
    in_hand_ = false;
    stream_.batch_done();
    offer();
    return true;
}

bool PageHandOver::replaced(uint64_t document) {
    if (document <= document_) return false;  // the one served, or one before it
    document_ = document;
    if (!in_hand_) return false;
    in_hand_ = false;
    stream_.batch_done();
    offer();
    return true;
}

void PageHandOver::tick() {
    if (!in_hand_ || said_late_ == number_ || clock_() - handed_at_ < kPatience) return;
    said_late_ = number_;
    log::get(log::kLib)->warn("the page has not taken its events for {} s; waiting for it", kPatience.count());
}

}  // namespace zoduraz::app
