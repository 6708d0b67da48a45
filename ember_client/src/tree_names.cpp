// Parameter names (normalised and classified) and the process-wide names of
// the Lawo MF keys.

#include "ember_client/tree_analysis.hpp"

#include <map>
#include <mutex>

namespace zoduraz::ember_client {

std::string normalizeParamName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == ' ' || c == '-' || c == '_') continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
    }
    return out;
}

std::pair<EmberParamRole, int> classifyParamName(const std::string& name) {
    static const std::map<std::string, std::pair<EmberParamRole, int>> table = {
        {"fader", {EmberParamRole::Fader, 100}},
        {"motordbvalue", {EmberParamRole::Fader, 90}},
        {"manualdbvalue", {EmberParamRole::Fader, 50}},
        {"channelon", {EmberParamRole::On, 100}},
        {"on", {EmberParamRole::On, 10}},
        {"pfl1active", {EmberParamRole::Pfl, 100}},
        {"pfl1", {EmberParamRole::Pfl, 90}},
        {"pfl", {EmberParamRole::Pfl, 80}},
        {"cue", {EmberParamRole::Pfl, 70}},
        {"label", {EmberParamRole::Label, 100}},
        {"line1", {EmberParamRole::Label, 60}},
    };
    auto it = table.find(normalizeParamName(name));
    if (it == table.end()) return {EmberParamRole::None, 0};
    return it->second;
}

namespace {
struct MfKeys {
    std::mutex mutex;
    std::string on = "mf3";
    std::string pfl = "mf4";
};
MfKeys& mfKeys() {
    static MfKeys k;
    return k;
}
}  // namespace

void setOnMfKeyName(const std::string& name) {
    std::string n = normalizeParamName(name);
    std::lock_guard<std::mutex> lock(mfKeys().mutex);
    mfKeys().on = n.empty() ? "mf3" : n;
}

void setPflMfKeyName(const std::string& name) {
    std::string n = normalizeParamName(name);
    std::lock_guard<std::mutex> lock(mfKeys().mutex);
    mfKeys().pfl = n.empty() ? "mf4" : n;
}

std::string onMfKeyName() {
    std::lock_guard<std::mutex> lock(mfKeys().mutex);
    return mfKeys().on;
}

std::string pflMfKeyName() {
    std::lock_guard<std::mutex> lock(mfKeys().mutex);
    return mfKeys().pfl;
}

}  // namespace zoduraz::ember_client
