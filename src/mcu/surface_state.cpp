#include "mcu/surface_state.hpp"

#include <algorithm>
#include <iterator>

namespace zoduraz::mcu {
namespace {

constexpr uint8_t kSysexHead[] = {0xF0, 0x00, 0x00, 0x66, 0x14};
constexpr uint8_t kLcdText = 0x12;

// Writes `text` into a row from `offset` on; nothing runs past the row's end.
void lcd_write(std::string& row, std::size_t offset, const std::string& text) {
    if (offset >= row.size()) return;
    row.replace(offset, std::min(text.size(), row.size() - offset), text, 0, row.size() - offset);
}

void lcd_text(SurfaceState& s, const uint8_t* b, std::size_t n) {
    if (n < 8) return;
    const std::size_t offset = b[6];
    std::string text;
    text.reserve(n - 8);
    for (std::size_t i = 7; i + 1 < n; ++i) {
        const char c = static_cast<char>(b[i] & 0x7F);
        text.push_back(c < 32 ? ' ' : c);
    }
    if (offset >= SurfaceState::kLcdRow) lcd_write(s.lcd_lower, offset - SurfaceState::kLcdRow, text);
    else lcd_write(s.lcd_upper, offset, text);
}

}  // namespace

void SurfaceState::from_workstation(const uint8_t* b, std::size_t n) {
    if (b == nullptr || n == 0) return;
    if (b[0] == 0xF0) {
        if (n < 6 || !std::equal(std::begin(kSysexHead), std::end(kSysexHead), b)) return;
        if (b[5] == kLcdText) lcd_text(*this, b, n);
        return;
    }
    const uint8_t kind = b[0] & 0xF0, channel = b[0] & 0x0F;
    if (n < 3) return;
    if (kind == 0xE0) {
        if (channel < kFaders) faders[channel] = static_cast<uint16_t>((b[2] & 0x7F) << 7 | (b[1] & 0x7F));
    } else if (kind == 0x90 || kind == 0x80) {
        velocity[b[1] & 0x7F] = kind == 0x90 ? (b[2] & 0x7F) : 0;
    }
}

void SurfaceState::from_page(const uint8_t* b, std::size_t n) {
    if (b != nullptr && n >= 3 && (b[0] & 0xF0) == 0xE0) from_workstation(b, n);
}

nlohmann::ordered_json SurfaceState::to_json(const std::string& coreId) const {
    nlohmann::ordered_json leds = nlohmann::ordered_json::array();
    for (std::size_t note = 0; note < velocity.size(); ++note)
        if (velocity[note] != 0) leds.push_back({note, velocity[note]});
    nlohmann::ordered_json j;
    j["coreId"] = coreId;
    j["faders"] = faders;
    j["lcdLine0"] = lcd_lower;
    j["lcdLine1"] = lcd_upper;
    j["leds"] = std::move(leds);
    return j;
}

void SurfaceStates::open(const std::string& coreId) {
    std::lock_guard lock(mutex_);
    surfaces_.try_emplace(coreId);
}

void SurfaceStates::forget(const std::string& coreId) {
    std::lock_guard lock(mutex_);
    surfaces_.erase(coreId);
}

void SurfaceStates::clear(std::string_view coreId) {
    std::lock_guard lock(mutex_);
    if (auto it = surfaces_.find(coreId); it != surfaces_.end()) it->second = SurfaceState{};
}

void SurfaceStates::from_workstation(std::string_view coreId, const uint8_t* bytes, std::size_t length) {
    std::lock_guard lock(mutex_);
    if (auto it = surfaces_.find(coreId); it != surfaces_.end()) it->second.from_workstation(bytes, length);
}

void SurfaceStates::from_page(const std::string& coreId, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    if (auto it = surfaces_.find(coreId); it != surfaces_.end()) it->second.from_page(bytes.data(), bytes.size());
}

nlohmann::ordered_json SurfaceStates::snapshot() const {
    std::map<std::string, SurfaceState, std::less<>> copy;
    {
        std::lock_guard lock(mutex_);
        copy = surfaces_;
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [coreId, state] : copy) list.push_back(state.to_json(coreId));
    return list;
}

}  // namespace zoduraz::mcu
