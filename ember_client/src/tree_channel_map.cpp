// The channel mapping: faders, ON and PFL switches and labels grouped into
// channel nodes, the MF-key write targets and the writable flags.

#include "ember_client/tree_analysis.hpp"

#include <map>
#include <set>

#include "ember_client/glow.hpp"
#include "tree_internal.hpp"
#include "zoduraz_text/utf8.hpp"

namespace zoduraz::ember_client {

using tree_detail::nameIs;
using tree_detail::nameOf;
using tree_detail::parentOf;

bool isWritable(const EmberParamInfo& p) { return !p.hasAccess || p.access == 2 || p.access == 3; }

namespace {

// A switch parameter (ON, PFL) that scored better than the one held so far.
void takeSwitch(const EmberParamInfo& q, int score, EmberOid& oid, bool& value, bool& writable, int& best) {
    oid = q.oid;
    value = q.boolValue;
    writable = isWritable(q);
    best = score;
}

}  // namespace

EmberOid findChannelNode(const std::vector<EmberParamInfo>& params, const std::vector<std::size_t>& keptFaders,
                         const std::vector<std::size_t>& switches, std::size_t fader) {
    const EmberOid p = parentOf(params[fader].oid);
    for (std::size_t s : switches) {
        if (oidLiesBelow(params[s].oid, p)) return p;
    }
    EmberOid c = p;
    for (int step = 0; step < 4 && c.size() >= 2; ++step) {
        EmberOid u = parentOf(c);
        int below = 0;
        for (std::size_t f : keptFaders) {
            if (oidLiesBelow(params[f].oid, u)) ++below;
        }
        if (below > 1) break;
        c = u;
        for (std::size_t s : switches) {
            if (classifyParamName(params[s].identifier).second >= 70 && oidLiesBelow(params[s].oid, c)) return c;
        }
    }
    return p;
}

bool acceptsLabelParam(const EmberNodeNames& nodeNames, const EmberOid& channel, const EmberOid& param) {
    if (oidIsDirectChild(param, channel)) return true;
    if (!oidLiesBelow(param, channel)) return false;
    for (std::size_t len = channel.size() + 1; len < param.size(); ++len) {
        EmberOid mid(param.begin(), param.begin() + static_cast<std::ptrdiff_t>(len));
        if (nameIs(nodeNames, mid, "userlabel")) return true;
    }
    return false;
}

EmberOid resolveMfKeyTarget(const std::vector<EmberParamInfo>& params, const EmberNodeNames& nodeNames,
                            std::int32_t vendor, const EmberOid& channel, const std::string& keyName) {
    if (keyName.empty() || vendor == kVendorDhd) return {};
    for (const auto& [m, ident] : nodeNames) {
        if (m.size() != channel.size() + 2 || !oidLiesBelow(m, channel)) continue;
        if (normalizeParamName(ident) != keyName) continue;
        if (!nameIs(nodeNames, parentOf(m), "mfkeys")) continue;
        for (const auto& p : params) {
            if (oidIsDirectChild(p.oid, m) && normalizeParamName(p.identifier) == "key") return p.oid;
        }
    }
    return {};
}

std::vector<EmberChannelState> buildChannelStates(const std::vector<EmberParamInfo>& params,
                                                  const EmberNodeNames& nodeNames, std::int32_t vendor) {
    // 1. candidates
    std::vector<std::size_t> faders, switches;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].oid.size() < 2) continue;
        auto role = classifyParamName(params[i].identifier).first;
        if (role == EmberParamRole::Fader) {
            faders.push_back(i);
        } else if (role == EmberParamRole::On || role == EmberParamRole::Pfl) {
            switches.push_back(i);
        }
    }
    // 2. one fader per node: highest score, earliest on a tie; in parent-path order
    std::map<EmberOid, std::pair<int, std::size_t>> best;
    for (std::size_t i : faders) {
        int score = classifyParamName(params[i].identifier).second;
        auto [it, inserted] = best.try_emplace(parentOf(params[i].oid), score, i);
        if (!inserted && score > it->second.first) it->second = {score, i};
    }
    std::vector<std::size_t> kept;
    kept.reserve(best.size());
    for (const auto& [parent, v] : best) kept.push_back(v.second);
    // 3. channel nodes, 4. numbering
    std::set<EmberOid> channelNodes;
    for (std::size_t f : kept) channelNodes.insert(findChannelNode(params, kept, switches, f));

    const std::string onKey = onMfKeyName();
    const std::string pflKey = pflMfKeyName();
    std::vector<EmberChannelState> result;
    result.reserve(channelNodes.size());
    std::int32_t id = 0;
    for (const EmberOid& k : channelNodes) {
        EmberChannelState st;
        st.id = id;
        st.label = "Ch " + std::to_string(id + 1);
        int bestFader = -1, bestOn = -1, bestPfl = -1, bestLabel = -1;
        bool labelTaken = false;
        for (const auto& q : params) {
            if (!oidLiesBelow(q.oid, k)) continue;
            auto [role, score] = classifyParamName(q.identifier);
            switch (role) {
                case EmberParamRole::Fader:
                    if (score > bestFader) {
                        st.faderMin = -60.0;
                        st.faderMax = 10.0;
                        st.faderOid = q.oid;
                        bool integer = q.valueType == glow::parameter_type::kInteger;
                        st.faderType = integer ? "integer" : "real";
                        st.fader = integer ? static_cast<double>(q.intValue) / 100.0 : q.realValue;
                        st.faderWritable = isWritable(q);
                        if (q.hasRange) {
                            double d = integer ? 100.0 : 1.0;
                            st.faderMin = q.minimum / d;
                            st.faderMax = q.maximum / d;
                        }
                        bestFader = score;
                    }
                    break;
                case EmberParamRole::On:
                    if (score > bestOn && (score >= 100 || oidIsDirectChild(q.oid, k)))
                        takeSwitch(q, score, st.onOid, st.on, st.onWritable, bestOn);
                    break;
                case EmberParamRole::Pfl:
                    if (score > bestPfl) takeSwitch(q, score, st.pflOid, st.pfl, st.pflWritable, bestPfl);
                    break;
                case EmberParamRole::Label:
                    if (score > bestLabel && acceptsLabelParam(nodeNames, k, q.oid)) {
                        st.labelOid = q.oid;
                        if (!q.stringValue.empty()) {
                            st.label = std::string(text::utf8_cut(q.stringValue, kMaxLabelBytes));
                            labelTaken = true;
                        }
                        bestLabel = score;
                    }
                    break;
                case EmberParamRole::None:
                    break;
            }
        }
        // 6. MF-key write targets
        st.onWriteOid = resolveMfKeyTarget(params, nodeNames, vendor, k, onKey);
        st.pflWriteOid = resolveMfKeyTarget(params, nodeNames, vendor, k, pflKey);
        // 7. writable flags
        if (!st.onWriteOid.empty()) {
            st.onWritable = true;
        } else if (st.onOid.empty()) {
            st.onWritable = false;
        }
        if (!st.pflWriteOid.empty()) {
            st.pflWritable = true;
        } else if (st.pflOid.empty()) {
            st.pflWritable = false;
        }
        if (st.faderOid.empty()) st.faderWritable = false;
        // 8. label fallback
        if (!labelTaken) {
            if (const std::string* n = nameOf(nodeNames, k)) st.label = std::string(text::utf8_cut(*n, kMaxLabelBytes));
        }
        result.push_back(std::move(st));
        ++id;
    }
    return result;
}

}  // namespace zoduraz::ember_client
