#include "ember_client/tree_analysis.hpp"

#include <map>
#include <mutex>

#include "ember_client/glow.hpp"

namespace zoduraz::ember {

// --- A. names ---------------------------------------------------------------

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
        {"fader", {EmberParamRole::Fader, 100}},       {"motordbvalue", {EmberParamRole::Fader, 90}},
        {"manualdbvalue", {EmberParamRole::Fader, 50}}, {"channelon", {EmberParamRole::On, 100}},
        {"on", {EmberParamRole::On, 10}},               {"pfl1active", {EmberParamRole::Pfl, 100}},
        {"pfl1", {EmberParamRole::Pfl, 90}},            {"pfl", {EmberParamRole::Pfl, 80}},
        {"cue", {EmberParamRole::Pfl, 70}},             {"label", {EmberParamRole::Label, 100}},
        {"line1", {EmberParamRole::Label, 60}},
    };
    auto it = table.find(normalizeParamName(name));
    if (it == table.end()) return {EmberParamRole::None, 0};
    return it->second;
}

// --- paths ------------------------------------------------------------------

EmberOid toEmberOid(const ber::ObjectIdentifier& path) {
    EmberOid oid;
    oid.reserve(path.size());
    for (std::uint32_t v : path) oid.push_back(static_cast<std::int32_t>(v));
    return oid;
}

bool oidLiesBelow(const EmberOid& a, const EmberOid& b) {
    return a.size() > b.size() && std::equal(b.begin(), b.end(), a.begin());
}

bool oidIsDirectChild(const EmberOid& a, const EmberOid& b) { return a.size() == b.size() + 1 && oidLiesBelow(a, b); }

std::string formatOid(const EmberOid& oid) {
    if (oid.empty()) return "(none)";
    std::string s;
    for (std::int32_t v : oid) {
        s += '/';
        s += std::to_string(v);
    }
    return s;
}

std::string capText(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t n = maxBytes;
    auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    for (int k = 0; k < 3 && n > 0 && continuation(n); ++k) --n;
    return std::string(text.substr(0, n));
}

bool isWritable(const EmberParamInfo& p) { return !p.hasAccess || p.access == 2 || p.access == 3; }

namespace {
EmberOid parentOf(const EmberOid& oid) {
    return oid.empty() ? oid : EmberOid(oid.begin(), oid.end() - 1);
}
EmberOid childOf(const EmberOid& oid, std::int32_t n) {
    EmberOid c = oid;
    c.push_back(n);
    return c;
}
bool isAppType(const dom::Node& n, std::uint32_t t) { return n.typeTag().isApplication() && n.typeTag().number == t; }

const std::string* nameOf(const EmberNodeNames& names, const EmberOid& oid) {
    auto it = names.find(oid);
    return it == names.end() ? nullptr : &it->second;
}
bool nameIs(const EmberNodeNames& names, const EmberOid& oid, const std::string& normalized) {
    const std::string* n = nameOf(names, oid);
    return n && normalizeParamName(*n) == normalized;
}

template <class P>
void fillFrom(const P& p, EmberParamInfo& info) {
    // 1. identifier
    try {
        if (auto id = p.identifier()) info.identifier = *id;
    } catch (const std::exception&) {
    }
    // 2. value
    try {
        if (auto v = p.value()) {
            switch (v->kind()) {
            case ber::Value::Kind::Integer: {
                info.valueType = glow::parameter_type::kInteger;
                // The value as a signed 32-bit number, sign-extended.
                std::int64_t i = static_cast<std::int32_t>(static_cast<std::uint64_t>(v->asInteger()));
                info.intValue = i;
                info.realValue = static_cast<double>(i);
                break;
            }
            case ber::Value::Kind::Real: {
                info.valueType = glow::parameter_type::kReal;
                double r = v->asReal();
                info.realValue = r;
                if (r != r || r >= 9.2233720368547758e18 || r <= -9.2233720368547758e18) {
                    info.intValue = 0;
                } else {
                    info.intValue = static_cast<std::int64_t>(r);
                }
                break;
            }
            case ber::Value::Kind::String:
                info.valueType = glow::parameter_type::kString;
                info.stringValue = v->asString();
                break;
            case ber::Value::Kind::Boolean:
                info.valueType = glow::parameter_type::kBoolean;
                info.boolValue = v->asBoolean();
                break;
            case ber::Value::Kind::Octets:
                info.valueType = glow::parameter_type::kOctets;
                break;
            default:
                break;
            }
        }
    } catch (const std::exception&) {
    }
    // 3. access
    try {
        if (auto a = p.access()) {
            info.hasAccess = true;
            info.access = *a;
        }
    } catch (const std::exception&) {
        info.hasAccess = false;
    }
    // 4. range
    try {
        auto mn = p.minimum();
        auto mx = p.maximum();
        if (mn && mx) {
            double lo = 0, hi = 0;
            bool ok = false;
            if (mn->kind() == ber::Value::Kind::Real && mx->kind() == ber::Value::Kind::Real) {
                lo = mn->asReal();
                hi = mx->asReal();
                ok = true;
            } else if (mn->kind() == ber::Value::Kind::Integer && mx->kind() == ber::Value::Kind::Integer) {
                lo = static_cast<double>(static_cast<std::int32_t>(mn->asInteger()));
                hi = static_cast<double>(static_cast<std::int32_t>(mx->asInteger()));
                ok = true;
            }
            if (ok && hi > lo) {
                info.minimum = lo;
                info.maximum = hi;
                info.hasRange = true;
            }
        }
    } catch (const std::exception&) {
    }
}
}  // namespace

// --- B, C. walkers ------------------------------------------------------------

void fillParamInfo(const dom::Node& parameter, EmberParamInfo& info) {
    if (auto p = glow::asParameter(parameter)) {
        fillFrom(*p, info);
    } else if (auto q = glow::asQualifiedParameter(parameter)) {
        fillFrom(*q, info);
    }
}

void collectParameters(const dom::Node& element, std::vector<EmberParamInfo>& params, int depth,
                       const EmberOid& parentOid) {
    if (depth > kMaxWalkDepth) return;
    if (auto qp = glow::asQualifiedParameter(element)) {
        EmberParamInfo info;
        info.oid = toEmberOid(qp->path());
        fillParamInfo(element, info);
        params.push_back(std::move(info));
        return;
    }
    if (auto p = glow::asParameter(element)) {
        std::int32_t n = p->number();
        if (n < 0) return;
        EmberParamInfo info;
        info.oid = childOf(parentOid, n);
        fillParamInfo(element, info);
        params.push_back(std::move(info));
        return;
    }
    if (auto qn = glow::asQualifiedNode(element)) {
        EmberOid path = toEmberOid(qn->path());
        if (const dom::Container* kids = qn->children()) {
            for (const auto& k : *kids) collectParameters(*k, params, depth + 1, path);
        }
        return;
    }
    if (auto nd = glow::asNode(element)) {
        std::int32_t n = nd->number();
        if (n < 0) return;
        EmberOid path = childOf(parentOid, n);
        if (const dom::Container* kids = nd->children()) {
            for (const auto& k : *kids) collectParameters(*k, params, depth + 1, path);
        }
        return;
    }
    if (element.isContainer()) {
        for (const auto& m : static_cast<const dom::Container&>(element)) {
            collectParameters(*m, params, depth + 1, parentOid);
        }
    }
}

void collectNodes(const dom::Node& element, std::vector<EmberOid>& nodePaths, EmberNodeNames* nodeNames, int depth,
                  const EmberOid& parentOid) {
    if (depth > kMaxWalkDepth) return;
    const glow::GlowElement* node = nullptr;
    EmberOid path;
    std::optional<std::string> identifier;
    if (auto qn = glow::asQualifiedNode(element)) {
        path = toEmberOid(qn->path());
        node = qn;
        try {
            identifier = qn->identifier();
        } catch (const std::exception&) {
        }
    } else if (auto nd = glow::asNode(element)) {
        std::int32_t n = nd->number();
        if (n < 0) return;
        path = childOf(parentOid, n);
        node = nd;
        try {
            identifier = nd->identifier();
        } catch (const std::exception&) {
        }
    }
    if (node) {
        if (nodeNames && identifier && !identifier->empty()) (*nodeNames)[path] = *identifier;
        nodePaths.push_back(path);
        if (const dom::Container* kids = node->children()) {
            for (const auto& k : *kids) collectNodes(*k, nodePaths, nodeNames, depth + 1, path);
        }
        return;
    }
    // A parameter's own children are not walked.
    if (isAppType(element, glow::type::kParameter) || isAppType(element, glow::type::kQualifiedParameter)) return;
    if (element.isContainer()) {
        for (const auto& m : static_cast<const dom::Container&>(element)) {
            collectNodes(*m, nodePaths, nodeNames, depth + 1, parentOid);
        }
    }
}

// --- D. discovery -------------------------------------------------------------

bool shouldExpandNode(const EmberNodeNames& nodeNames, const EmberOid& oid) {
    if (oid.size() < 2) return true;
    const std::string* own = nameOf(nodeNames, oid);
    if (!own) return true;
    const std::string* parent = nameOf(nodeNames, parentOf(oid));
    if (!parent) return true;
    if (normalizeParamName(*parent) == "mfkeys") {
        std::string n = normalizeParamName(*own);
        return n == onMfKeyName() || n == pflMfKeyName();
    }
    return true;
}

void absorbDiscoveryReply(const dom::Node& root, std::vector<EmberParamInfo>& params, EmberNodeNames& nodeNames,
                          std::set<EmberOid>& pending, std::set<EmberOid>& visited,
                          std::vector<EmberOid>& nextLevel) {
    std::size_t n = params.size();
    collectParameters(root, params, 0, {});
    std::vector<EmberOid> replyNodes;
    collectNodes(root, replyNodes, &nodeNames, 0, {});
    for (auto it = pending.begin(); it != pending.end();) {
        const EmberOid& p = *it;
        bool answered = false;
        for (const auto& r : replyNodes) {
            if (r == p || oidLiesBelow(r, p)) {
                answered = true;
                break;
            }
        }
        for (std::size_t i = n; !answered && i < params.size(); ++i) {
            if (oidLiesBelow(params[i].oid, p)) answered = true;
        }
        it = answered ? pending.erase(it) : std::next(it);
    }
    for (const auto& r : replyNodes) {
        if (shouldExpandNode(nodeNames, r) && visited.insert(r).second) nextLevel.push_back(r);
    }
}

// --- E. identity --------------------------------------------------------------

DeviceIdentity readDeviceIdentity(const std::vector<EmberParamInfo>& params, const EmberNodeNames& nodeNames) {
    DeviceIdentity id;
    for (const auto& p : params) {
        if (p.oid.size() < 2) continue;
        if (!nameIs(nodeNames, parentOf(p.oid), "identity")) continue;
        std::string n = normalizeParamName(p.identifier);
        if (n == "company") {
            id.company = capText(p.stringValue, kMaxIdentityBytes);
        } else if (n == "product") {
            id.product = capText(p.stringValue, kMaxIdentityBytes);
        } else if (n == "version") {
            id.fwVersion = capText(p.stringValue, kMaxIdentityBytes);
        }
    }
    std::string company = normalizeParamName(id.company);
    if (company.find("dhd") != std::string::npos) {
        id.vendor = kVendorDhd;
    } else if (company.find("lawo") != std::string::npos) {
        id.vendor = kVendorLawo;
    } else {
        id.vendor = kVendorUnknown;
    }
    return id;
}

std::string vendorName(std::int32_t vendor) {
    switch (vendor) {
    case kVendorDhd: return "DHD";
    case kVendorLawo: return "Lawo";
    default: return "unknown";
    }
}

std::string describeDeviceIdentity(const DeviceIdentity& identity) {
    std::string s = vendorName(identity.vendor);
    if (!identity.company.empty()) s += " (" + identity.company + ")";
    if (!identity.product.empty()) s += " " + identity.product;
    if (!identity.fwVersion.empty()) s += " v" + identity.fwVersion;
    return s;
}

// --- F. channel mapping -------------------------------------------------------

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
                if (score > bestOn && (score >= 100 || oidIsDirectChild(q.oid, k))) {
                    st.onOid = q.oid;
                    st.on = q.boolValue;
                    st.onWritable = isWritable(q);
                    bestOn = score;
                }
                break;
            case EmberParamRole::Pfl:
                if (score > bestPfl) {
                    st.pflOid = q.oid;
                    st.pfl = q.boolValue;
                    st.pflWritable = isWritable(q);
                    bestPfl = score;
                }
                break;
            case EmberParamRole::Label:
                if (score > bestLabel && acceptsLabelParam(nodeNames, k, q.oid)) {
                    st.labelOid = q.oid;
                    if (!q.stringValue.empty()) {
                        st.label = capText(q.stringValue, kMaxLabelBytes);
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
            if (const std::string* n = nameOf(nodeNames, k)) st.label = capText(*n, kMaxLabelBytes);
        }
        result.push_back(std::move(st));
        ++id;
    }
    return result;
}

// --- G. MF-key names ----------------------------------------------------------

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

// --- H. dump ------------------------------------------------------------------

namespace {
const char* glowTypeName(std::uint32_t n) {
    switch (n) {
    case 1: return "Parameter";
    case 2: return "Command";
    case 3: return "Node";
    case 4: return "ElementCollection";
    case 9: return "QualifiedParameter";
    case 10: return "QualifiedNode";
    case 11: return "RootElementCollection";
    case 13: return "Matrix";
    case 19: return "Function";
    case 20: return "QualifiedFunction";
    default: return "?";
    }
}

void dumpInto(const dom::Node& element, const std::string& indent, int depth, const LogSink* sink) {
    if (depth > kMaxDumpDepth) return;
    std::string name = "?";
    long long tag = -1;
    if (element.typeTag().isApplication()) {
        tag = element.typeTag().number;
        name = glowTypeName(element.typeTag().number);
    }
    std::string detail;
    if (auto nd = glow::asNode(element)) {
        try {
            detail += " number=" + std::to_string(nd->number());
        } catch (const std::exception&) {
        }
        try {
            detail += " id='" + nd->identifier().value_or("") + "'";
        } catch (const std::exception&) {
        }
    } else if (auto qn = glow::asQualifiedNode(element)) {
        try {
            detail += " id='" + qn->identifier().value_or("") + "'";
        } catch (const std::exception&) {
        }
    }
    std::string line = indent + "<" + name + " tag=" + std::to_string(tag) + ">" + detail;
    if (sink) {
        try {
            if (*sink) (*sink)(kLogDebug, line);
        } catch (...) {
        }
    } else {
        emberLogLine(kLogDebug, line);
    }
    if (element.isContainer()) {
        for (const auto& m : static_cast<const dom::Container&>(element)) dumpInto(*m, indent + "  ", depth + 1, sink);
    }
}
}  // namespace

void dumpElementTree(const dom::Node& element, const std::string& indent, int depth) {
    dumpInto(element, indent, depth, nullptr);
}

void dumpElementTree(const dom::Node& element, const std::string& indent, int depth, const LogSink& sink) {
    dumpInto(element, indent, depth, &sink);
}

}  // namespace zoduraz::ember
