// The channel mapping: faders, ON and PFL switches and labels grouped into
// channel nodes, the MF-key write targets and the writable flags.

#include "ember_client/tree_analysis.hpp"

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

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

namespace {

using OidSet = std::unordered_set<EmberOid, EmberOidHash>;

// Calls f for each strict prefix of a path at least minLength elements
// long, shortest first.
template <class F>
void forEachPrefix(const EmberOid& oid, std::size_t minLength, F&& f) {
    EmberOid prefix;
    prefix.reserve(oid.size());
    for (std::size_t len = 0; len + 1 < oid.size(); ++len) {
        prefix.push_back(oid[len]);
        if (prefix.size() >= minLength) f(prefix);
    }
}

// What findChannelNode asks of the lists, looked up instead of searched:
// the nodes with a switch below them (any, and those scoring 70 or more)
// and how many kept faders lie below each node.
struct ChannelNodeIndex {
    OidSet switchAbove;
    OidSet strongSwitchAbove;
    std::unordered_map<EmberOid, int, EmberOidHash> fadersBelow;

    ChannelNodeIndex(const std::vector<EmberParamInfo>& params, const std::vector<std::size_t>& keptFaders,
                     const std::vector<std::size_t>& switches, const std::vector<int>& scores) {
        for (std::size_t s : switches) {
            const bool strong = scores[s] >= 70;
            forEachPrefix(params[s].oid, 0, [&](const EmberOid& p) {
                switchAbove.insert(p);
                if (strong) strongSwitchAbove.insert(p);
            });
        }
        for (std::size_t f : keptFaders) forEachPrefix(params[f].oid, 0, [&](const EmberOid& p) { ++fadersBelow[p]; });
    }

    EmberOid channelNodeOf(const EmberOid& faderOid) const {
        const EmberOid p = parentOf(faderOid);
        if (switchAbove.count(p)) return p;
        EmberOid c = p;
        for (int step = 0; step < 4 && c.size() >= 2; ++step) {
            EmberOid u = parentOf(c);
            auto it = fadersBelow.find(u);
            if (it != fadersBelow.end() && it->second > 1) break;
            c = std::move(u);
            if (strongSwitchAbove.count(c)) return c;
        }
        return p;
    }
};

// The MF-key write targets of every channel node, found in one pass over
// the node names and one over the parameters: for each channel node, the
// key nodes named keyName two levels below it, under a node named
// "MF Keys", in path order, and the first "Key" parameter of each.
class MfKeyTargets {
public:
    MfKeyTargets(const std::vector<EmberParamInfo>& params, const EmberNodeNames& nodeNames,
                 const std::vector<std::string>& normalizedNames, const std::string& keyName) {
        if (keyName.empty()) return;
        for (const auto& [m, ident] : nodeNames) {
            if (m.size() < 2 || normalizeParamName(ident) != keyName) continue;
            const EmberOid parent = parentOf(m);
            if (!nameIs(nodeNames, parent, "mfkeys")) continue;
            keyNodes_[parentOf(parent)].push_back(m);
            wanted_.insert(m);
        }
        if (wanted_.empty()) return;
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (normalizedNames[i] != "key" || params[i].oid.size() < 2) continue;
            EmberOid m = parentOf(params[i].oid);
            if (wanted_.count(m)) keyOf_.try_emplace(std::move(m), i);
        }
    }
    EmberOid targetOf(const std::vector<EmberParamInfo>& params, const EmberOid& channel) const {
        auto it = keyNodes_.find(channel);
        if (it == keyNodes_.end()) return {};
        for (const EmberOid& m : it->second) {
            auto k = keyOf_.find(m);
            if (k != keyOf_.end()) return params[k->second].oid;
        }
        return {};
    }

private:
    std::unordered_map<EmberOid, std::vector<EmberOid>, EmberOidHash> keyNodes_;
    OidSet wanted_;
    std::unordered_map<EmberOid, std::size_t, EmberOidHash> keyOf_;
};

// A channel being mapped: its state and the best scores so far.
struct ChannelDraft {
    EmberChannelState st;
    int bestFader = -1, bestOn = -1, bestPfl = -1, bestLabel = -1;
    bool labelTaken = false;
};

void takeParameter(ChannelDraft& d, const EmberOid& k, const EmberParamInfo& q, EmberParamRole role, int score,
                   const EmberNodeNames& nodeNames) {
    EmberChannelState& st = d.st;
    switch (role) {
        case EmberParamRole::Fader:
            if (score > d.bestFader) {
                st.faderMin = -60.0;
                st.faderMax = 10.0;
                st.faderOid = q.oid;
                bool integer = q.valueType == glow::parameter_type::kInteger;
                st.faderType = integer ? "integer" : "real";
                st.fader = integer ? static_cast<double>(q.intValue) / 100.0 : q.realValue;
                st.faderWritable = isWritable(q);
                if (q.hasRange) {
                    double dv = integer ? 100.0 : 1.0;
                    st.faderMin = q.minimum / dv;
                    st.faderMax = q.maximum / dv;
                }
                d.bestFader = score;
            }
            break;
        case EmberParamRole::On:
            if (score > d.bestOn && (score >= 100 || oidIsDirectChild(q.oid, k)))
                takeSwitch(q, score, st.onOid, st.on, st.onWritable, d.bestOn);
            break;
        case EmberParamRole::Pfl:
            if (score > d.bestPfl) takeSwitch(q, score, st.pflOid, st.pfl, st.pflWritable, d.bestPfl);
            break;
        case EmberParamRole::Label:
            if (score > d.bestLabel && acceptsLabelParam(nodeNames, k, q.oid)) {
                st.labelOid = q.oid;
                if (!q.stringValue.empty()) {
                    st.label = std::string(text::utf8_cut(q.stringValue, kMaxLabelBytes));
                    d.labelTaken = true;
                }
                d.bestLabel = score;
            }
            break;
        case EmberParamRole::None:
            break;
    }
}

// The place a lost node keeps among the channels: the node at the channel
// nodes' level that holds it (itself, or the ancestor that is a sibling of
// a channel node); none when it lies in a channel, or where no channel is.
std::optional<EmberOid> lostChannelPlace(const EmberOid& lost, const std::set<EmberOid>& channelNodes,
                                         const std::set<EmberOid>& channelParents) {
    EmberOid prefix;
    std::optional<EmberOid> place;
    for (std::int32_t v : lost) {
        prefix.push_back(v);
        if (channelNodes.count(prefix)) return std::nullopt;
        if (!place && channelParents.count(parentOf(prefix))) place = prefix;
    }
    return place;
}

}  // namespace

std::vector<EmberChannelState> buildChannelStates(const std::vector<EmberParamInfo>& params,
                                                  const EmberNodeNames& nodeNames, std::int32_t vendor,
                                                  const std::vector<EmberOid>& lost) {
    // Each identifier normalised and classified once.
    std::vector<std::string> normalized(params.size());
    std::vector<EmberParamRole> roles(params.size(), EmberParamRole::None);
    std::vector<int> scores(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
        normalized[i] = normalizeParamName(params[i].identifier);
        std::tie(roles[i], scores[i]) = classifyParamName(normalized[i]);
    }
    // 1. candidates
    std::vector<std::size_t> faders, switches;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].oid.size() < 2) continue;
        if (roles[i] == EmberParamRole::Fader) {
            faders.push_back(i);
        } else if (roles[i] == EmberParamRole::On || roles[i] == EmberParamRole::Pfl) {
            switches.push_back(i);
        }
    }
    // 2. one fader per node: highest score, earliest on a tie; in parent-path order
    std::map<EmberOid, std::pair<int, std::size_t>> best;
    for (std::size_t i : faders) {
        auto [it, inserted] = best.try_emplace(parentOf(params[i].oid), scores[i], i);
        if (!inserted && scores[i] > it->second.first) it->second = {scores[i], i};
    }
    std::vector<std::size_t> kept;
    kept.reserve(best.size());
    for (const auto& [parent, v] : best) kept.push_back(v.second);
    // 3. channel nodes, 4. numbering (with the places of lost channel nodes)
    std::set<EmberOid> channelNodes;
    {
        const ChannelNodeIndex index(params, kept, switches, scores);
        for (std::size_t f : kept) channelNodes.insert(index.channelNodeOf(params[f].oid));
    }
    std::set<EmberOid> places;
    if (!lost.empty()) {
        std::set<EmberOid> channelParents;
        for (const EmberOid& k : channelNodes) channelParents.insert(parentOf(k));
        for (const EmberOid& l : lost) {
            if (auto place = lostChannelPlace(l, channelNodes, channelParents)) places.insert(std::move(*place));
        }
    }
    std::set<EmberOid> numbered = channelNodes;
    numbered.insert(places.begin(), places.end());

    std::vector<ChannelDraft> drafts(numbered.size());
    std::unordered_map<EmberOid, std::size_t, EmberOidHash> draftOf;
    std::vector<const EmberOid*> nodeOf(numbered.size());
    {
        std::int32_t id = 0;
        for (const EmberOid& k : numbered) {
            ChannelDraft& d = drafts[static_cast<std::size_t>(id)];
            d.st.id = id;
            d.st.label = "Ch " + std::to_string(id + 1);
            nodeOf[static_cast<std::size_t>(id)] = &k;
            if (channelNodes.count(k)) draftOf.emplace(k, static_cast<std::size_t>(id));
            ++id;
        }
    }
    // 5. every parameter, in list order, for each channel node above it
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (roles[i] == EmberParamRole::None) continue;
        const EmberParamInfo& q = params[i];
        forEachPrefix(q.oid, 1, [&](const EmberOid& k) {
            auto it = draftOf.find(k);
            if (it != draftOf.end()) takeParameter(drafts[it->second], k, q, roles[i], scores[i], nodeNames);
        });
    }
    const bool dhd = vendor == kVendorDhd;
    const MfKeyTargets onKeys(params, nodeNames, normalized, dhd ? std::string() : onMfKeyName());
    const MfKeyTargets pflKeys(params, nodeNames, normalized, dhd ? std::string() : pflMfKeyName());
    std::vector<EmberChannelState> result;
    result.reserve(drafts.size());
    for (std::size_t n = 0; n < drafts.size(); ++n) {
        const EmberOid& k = *nodeOf[n];
        EmberChannelState& st = drafts[n].st;
        if (!channelNodes.count(k)) {
            // A lost node's place: no parameters, nothing to write.
            st.available = false;
            st.fader = -std::numeric_limits<double>::infinity();
            st.faderWritable = st.onWritable = st.pflWritable = false;
            if (const std::string* name = nameOf(nodeNames, k))
                st.label = std::string(text::utf8_cut(*name, kMaxLabelBytes));
            result.push_back(std::move(st));
            continue;
        }
        // 6. MF-key write targets
        st.onWriteOid = onKeys.targetOf(params, k);
        st.pflWriteOid = pflKeys.targetOf(params, k);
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
        if (!drafts[n].labelTaken) {
            if (const std::string* name = nameOf(nodeNames, k))
                st.label = std::string(text::utf8_cut(*name, kMaxLabelBytes));
        }
        result.push_back(std::move(st));
    }
    return result;
}

}  // namespace zoduraz::ember_client
