#include <gtest/gtest.h>

#include <cmath>

#include "ember_client/flat.hpp"
#include "ember_client/glow.hpp"
#include "ember_client/tree_analysis.hpp"
#include "test_util.hpp"
#include "zoduraz_text/utf8.hpp"

using namespace zoduraz::ember_client;
using namespace zoduraz::ember_client::test;

namespace {

EmberParamInfo real(EmberOid oid, std::string id, double v) {
    EmberParamInfo p = info(std::move(oid), std::move(id));
    p.valueType = 2;
    p.realValue = v;
    p.intValue = static_cast<std::int64_t>(v);
    return p;
}
EmberParamInfo boolean(EmberOid oid, std::string id, bool v) {
    EmberParamInfo p = info(std::move(oid), std::move(id));
    p.valueType = 4;
    p.boolValue = v;
    return p;
}
EmberParamInfo text(EmberOid oid, std::string id, std::string v) {
    EmberParamInfo p = info(std::move(oid), std::move(id));
    p.valueType = 3;
    p.stringValue = std::move(v);
    return p;
}
EmberParamInfo withAccess(EmberParamInfo p, int a) {
    p.hasAccess = true;
    p.access = a;
    return p;
}

struct MfKeyReset {
    ~MfKeyReset() {
        setOnMfKeyName("MF3");
        setPflMfKeyName("MF4");
    }
};

// Collects what one decoded tree gives, the way discovery does for the root reply.
struct Collected {
    std::vector<EmberParamInfo> params;
    EmberNodeNames names;
    std::vector<EmberOid> nodes;
};
Collected collectTree(const glow::RootElementCollection& root) {
    auto roots = decodeRoots(dom::encodeNode(root));
    EXPECT_EQ(roots.size(), 1u);
    Collected c;
    collectParameters(*roots[0], c.params, 0, {});
    collectNodes(*roots[0], c.nodes, &c.names, 0, {});
    return c;
}

}  // namespace

TEST(Names, Normalisation) {
    EXPECT_EQ(normalizeParamName("Channel On"), "channelon");
    EXPECT_EQ(normalizeParamName("PFL1 active"), "pfl1active");
    EXPECT_EQ(normalizeParamName("MF Keys"), "mfkeys");
    EXPECT_EQ(normalizeParamName("Key"), "key");
    EXPECT_EQ(normalizeParamName("Motor_dB-Value"), "motordbvalue");
    EXPECT_EQ(normalizeParamName("\xC3\x84rger"), "\xC3\x84rger");  // only ASCII capitals change
}

TEST(Names, Classification) {
    auto c = [](const char* n) { return classifyParamName(n); };
    EXPECT_EQ(c("Fader"), std::make_pair(EmberParamRole::Fader, 100));
    EXPECT_EQ(c("Motor dB Value"), std::make_pair(EmberParamRole::Fader, 90));
    EXPECT_EQ(c("Manual dB Value"), std::make_pair(EmberParamRole::Fader, 50));
    EXPECT_EQ(c("Channel On"), std::make_pair(EmberParamRole::On, 100));
    EXPECT_EQ(c("ON"), std::make_pair(EmberParamRole::On, 10));
    EXPECT_EQ(c("PFL1 active"), std::make_pair(EmberParamRole::Pfl, 100));
    EXPECT_EQ(c("pfl1"), std::make_pair(EmberParamRole::Pfl, 90));
    EXPECT_EQ(c("PFL"), std::make_pair(EmberParamRole::Pfl, 80));
    EXPECT_EQ(c("Cue"), std::make_pair(EmberParamRole::Pfl, 70));
    EXPECT_EQ(c("Label"), std::make_pair(EmberParamRole::Label, 100));
    EXPECT_EQ(c("Line 1"), std::make_pair(EmberParamRole::Label, 60));
    EXPECT_EQ(c("Faders"), std::make_pair(EmberParamRole::None, 0));
    EXPECT_EQ(static_cast<int>(EmberParamRole::Pfl), 4);
}

TEST(Paths, OrderAndRelations) {
    EXPECT_LT((EmberOid{1, 2}), (EmberOid{1, 10}));
    EXPECT_LT((EmberOid{1, 2}), (EmberOid{1, 2, 0}));
    EXPECT_LT((EmberOid{1, -5}), (EmberOid{1, 2}));
    EXPECT_TRUE(oidLiesBelow({1, 2, 3}, {1, 2}));
    EXPECT_FALSE(oidLiesBelow({1, 2}, {1, 2}));
    EXPECT_TRUE(oidIsDirectChild({1, 2, 3}, {1, 2}));
    EXPECT_FALSE(oidIsDirectChild({1, 2, 3, 4}, {1, 2}));
    EXPECT_EQ(formatOid({1, 2, 13}), "/1/2/13");
    EXPECT_EQ(formatOid({}), "(none)");
    EXPECT_EQ(toEmberOid({1, 0xFFFFFFFFu}), (EmberOid{1, -1}));
}

// A provider's 15 MB label, node name or identity text becomes a text no
// console exceeds, whichever way it arrives.
TEST(Texts, LongLabelsAndIdentityAreCapped) {
    std::string euros;
    for (int i = 0; i < 5'000'000; ++i) euros += "\xE2\x82\xAC";  // 15 MB
    const std::string cut(zoduraz::text::utf8_cut(euros, kMaxLabelBytes));
    ASSERT_EQ(cut.size(), 255u);  // 85 whole euro signs
    EmberNodeNames names = {{{1}, "identity"}, {{2, 1}, euros}, {{2, 2}, "Strip"}};
    std::vector<EmberParamInfo> params = {
        text({1, 1}, "company", "DHD " + euros),
        text({1, 2}, "product", euros),
        text({1, 3}, "version", euros),
        real({2, 1, 1}, "Fader", 0),  // label: the node's 15 MB name
        real({2, 2, 1}, "Fader", 0),
        text({2, 2, 2}, "Label", euros),
    };
    auto channels = buildChannelStates(params, names, 0);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].label, cut);
    EXPECT_EQ(channels[1].label, cut);
    DeviceIdentity id = readDeviceIdentity(params, names);
    EXPECT_EQ(id.vendor, 1);
    EXPECT_EQ(id.company, zoduraz::text::utf8_cut("DHD " + euros, kMaxIdentityBytes));
    EXPECT_EQ(id.product, zoduraz::text::utf8_cut(euros, kMaxIdentityBytes));
    EXPECT_EQ(id.fwVersion, zoduraz::text::utf8_cut(euros, kMaxIdentityBytes));
    EXPECT_LE(id.company.size(), kMaxIdentityBytes);
}

TEST(FillParamInfo, ValuesAccessAndRange) {
    glow::RootElementCollection root;
    auto& n = addRootNode(root, 1, "N");
    addParam(n, 0, {"i", ber::Value(0xFFFFFFFFLL), 3, ber::Value(-6000), ber::Value(1000)});
    addParam(n, 1, {"r", ber::Value(-12.75), std::nullopt, ber::Value(-90.0), ber::Value(12.0)});
    addParam(n, 2, {"s", ber::Value("hello"), 1, ber::Value(0), ber::Value(1.0)});  // mixed range types
    addParam(n, 3, {"b", ber::Value(true), 0, ber::Value(5), ber::Value(5)});       // max not above min
    addParam(n, 4, {"none", ber::Value(), std::nullopt, std::nullopt, std::nullopt});
    auto c = collectTree(root);
    ASSERT_EQ(c.params.size(), 5u);
    const auto& i = c.params[0];
    EXPECT_EQ(i.oid, (EmberOid{1, 0}));
    EXPECT_EQ(i.valueType, 1);
    EXPECT_EQ(i.intValue, -1);  // a 32-bit number, sign-extended
    EXPECT_EQ(i.realValue, -1.0);
    EXPECT_TRUE(i.hasAccess);
    EXPECT_EQ(i.access, 3);
    EXPECT_TRUE(i.hasRange);
    EXPECT_EQ(i.minimum, -6000.0);
    EXPECT_EQ(i.maximum, 1000.0);
    const auto& r = c.params[1];
    EXPECT_EQ(r.valueType, 2);
    EXPECT_EQ(r.realValue, -12.75);
    EXPECT_EQ(r.intValue, -12);
    EXPECT_FALSE(r.hasAccess);
    EXPECT_EQ(r.access, 1);
    EXPECT_TRUE(r.hasRange);
    const auto& s = c.params[2];
    EXPECT_EQ(s.valueType, 3);
    EXPECT_EQ(s.stringValue, "hello");
    EXPECT_FALSE(s.hasRange);
    EXPECT_EQ(s.minimum, 0.0);
    const auto& b = c.params[3];
    EXPECT_EQ(b.valueType, 4);
    EXPECT_TRUE(b.boolValue);
    EXPECT_EQ(b.access, 0);
    EXPECT_FALSE(b.hasRange);
    EXPECT_EQ(c.params[4].valueType, 0);
    EXPECT_EQ(c.params[4].identifier, "none");
}

TEST(FillParamInfo, BadFieldTypesAreContained) {
    glow::RootElementCollection root;
    auto& qp = root.add<glow::QualifiedParameter>(ber::ObjectIdentifier{1, 2});
    auto& ct = qp.contentsForWrite();
    ct.appendLeaf(ber::Tag::context(0), ber::Value(7));  // identifier not a string
    ct.appendLeaf(ber::Tag::context(2), ber::Value(2.5));
    ct.appendLeaf(ber::Tag::context(5), ber::Value("x"));  // access not an integer
    auto c = collectTree(root);
    ASSERT_EQ(c.params.size(), 1u);
    EXPECT_EQ(c.params[0].oid, (EmberOid{1, 2}));
    EXPECT_EQ(c.params[0].identifier, "");
    EXPECT_EQ(c.params[0].realValue, 2.5);
    EXPECT_FALSE(c.params[0].hasAccess);
}

TEST(Walkers, NodesNamesNegativeNumbersAndDepth) {
    glow::RootElementCollection root;
    auto& a = addRootNode(root, 1, "A");
    auto& b = addNode(a, 2, "");
    addNode(b, 3, "C");
    auto& neg = addNode(a, -1, "Neg");
    addParam(neg, 0, {"hidden", ber::Value(1)});
    addParam(a, -4, {"negparam", ber::Value(1)});
    // A parameter's own children are not walked.
    auto& p = addParam(a, 9, {"p", ber::Value(1)});
    addNode(p, 1, "UnderParam");
    auto& qn = root.add<glow::QualifiedNode>(ber::ObjectIdentifier{7, 8});
    glow::setContentString(qn, 0, "Q");
    addParam(qn, 1, {"qchild", ber::Value(2.0)});
    auto c = collectTree(root);
    EXPECT_EQ(c.nodes, (std::vector<EmberOid>{{1}, {1, 2}, {1, 2, 3}, {7, 8}}));
    EXPECT_EQ(c.names.size(), 3u);
    EXPECT_EQ(c.names.at({1}), "A");
    EXPECT_EQ(c.names.at({1, 2, 3}), "C");
    EXPECT_EQ(c.names.at({7, 8}), "Q");
    ASSERT_EQ(c.params.size(), 2u);
    EXPECT_EQ(c.params[0].oid, (EmberOid{1, 9}));
    EXPECT_EQ(c.params[1].oid, (EmberOid{7, 8, 1}));
}

TEST(Walkers, DepthLimit32) {
    // Nodes nested so that a parameter sits deeper than 32 walk levels.
    glow::RootElementCollection root;
    glow::Node* n = &addRootNode(root, 1, "L1");
    for (int i = 2; i <= 20; ++i) n = &addNode(*n, 1, "L" + std::to_string(i));
    addParam(*n, 1, {"deep", ber::Value(1)});
    auto c = collectTree(root);
    // root 0, node1 at 1, each further node +1 (children members), so node k at depth k.
    EXPECT_EQ(c.nodes.size(), 20u);
    EXPECT_EQ(c.params.size(), 1u);
    std::vector<EmberParamInfo> params;
    auto roots = decodeRoots(dom::encodeNode(root));
    collectParameters(*roots[0], params, 12, {});  // starting deeper cuts the walk
    EXPECT_TRUE(params.empty());
    std::vector<EmberOid> nodes;
    collectNodes(*roots[0], nodes, nullptr, 14, {});
    EXPECT_EQ(nodes.size(), 18u);
}

TEST(Discovery, AbsorbReplyAnswersPendingAndQueuesNewNodes) {
    MfKeyReset guard;
    std::vector<EmberParamInfo> params;
    EmberParamIndex index;
    EmberNodeNames names;
    std::set<EmberOid> pending = {{1}, {2}, {3}};
    std::set<EmberOid> visited = {{1}, {2}, {3}};
    std::vector<EmberOid> next;
    // Reply for /1: QualifiedNode /1 with children nodes 1 and 2.
    glow::RootElementCollection r1;
    auto& q1 = r1.add<glow::QualifiedNode>(ber::ObjectIdentifier{1});
    glow::setContentString(q1, 0, "Ch");
    addNode(q1, 1, "MF Keys");
    addNode(q1, 2, "Fader");
    // Reply for /2: only a parameter below it.
    glow::RootElementCollection r2;
    auto& p2 = r2.add<glow::QualifiedParameter>(ber::ObjectIdentifier{2, 5});
    glow::setContentString(p2, 0, "Gain");
    for (auto* r : {&r1, &r2}) {
        auto roots = decodeRoots(dom::encodeNode(*r));
        ReplyTake take = absorbDiscoveryReply(*roots[0], params, index, names, pending, visited, next);
        EXPECT_EQ(take.answered, 1u);
        EXPECT_TRUE(take.newElements);
    }
    EXPECT_EQ(pending, (std::set<EmberOid>{{3}}));
    EXPECT_EQ(next, (std::vector<EmberOid>{{1, 1}, {1, 2}}));  // /1 itself is visited already
    EXPECT_EQ(params.size(), 1u);
    EXPECT_EQ(names.at({1, 1}), "MF Keys");
    // The MF keys: only the configured ones are expanded.
    names[{1, 1, 1}] = "MF1";
    names[{1, 1, 3}] = "MF3";
    names[{1, 1, 4}] = "mf 4";
    EXPECT_FALSE(shouldExpandNode(names, {1, 1, 1}));
    EXPECT_TRUE(shouldExpandNode(names, {1, 1, 3}));
    EXPECT_TRUE(shouldExpandNode(names, {1, 1, 4}));
    EXPECT_TRUE(shouldExpandNode(names, {1, 1, 9}));  // unnamed
    EXPECT_TRUE(shouldExpandNode(names, {5}));
    setOnMfKeyName("MF1");
    EXPECT_TRUE(shouldExpandNode(names, {1, 1, 1}));
    EXPECT_FALSE(shouldExpandNode(names, {1, 1, 3}));
    // The same node reported again is not queued twice.
    std::vector<EmberOid> next2;
    auto roots = decodeRoots(dom::encodeNode(r1));
    ReplyTake again = absorbDiscoveryReply(*roots[0], params, index, names, pending, visited, next2);
    EXPECT_TRUE(next2.empty());
    EXPECT_EQ(again.answered, 0u);
    EXPECT_FALSE(again.newElements);
    // An update of a listed parameter refreshes it: a value and no name
    // keeps the name; nothing is listed twice.
    glow::RootElementCollection u;
    u.add<glow::QualifiedParameter>(ber::ObjectIdentifier{2, 5})
        .contentsForWrite()
        .appendLeaf(ber::Tag::context(2), ber::Value(-6.5));
    roots = decodeRoots(dom::encodeNode(u));
    ReplyTake update = absorbDiscoveryReply(*roots[0], params, index, names, pending, visited, next2);
    EXPECT_FALSE(update.newElements);
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0].identifier, "Gain");
    EXPECT_EQ(params[0].realValue, -6.5);
}

TEST(Identity, VendorFromCompany) {
    EmberNodeNames names = {{{1}, "Device"}, {{1, 1}, "Identity"}};
    auto id = [&](std::string company) {
        std::vector<EmberParamInfo> params = {text({1, 1, 1}, "Company", company), text({1, 1, 2}, "Product", "52/XC"),
                                              text({1, 1, 3}, "Version", "9.1"), text({1, 2}, "Company", "ignored")};
        return readDeviceIdentity(params, names);
    };
    EXPECT_EQ(id("DHD audio GmbH").vendor, 1);
    EXPECT_EQ(id("d-h_d").vendor, 1);
    EXPECT_EQ(id("LAWO AG").vendor, 2);
    EXPECT_EQ(id("Lawo & DHD").vendor, 1);
    EXPECT_EQ(id("Acme").vendor, 0);
    DeviceIdentity d = id("DHD audio");
    EXPECT_EQ(d.product, "52/XC");
    EXPECT_EQ(d.fwVersion, "9.1");
    EXPECT_EQ(describeDeviceIdentity(d), "DHD (DHD audio) 52/XC v9.1");
    DeviceIdentity none = readDeviceIdentity({}, {});
    EXPECT_EQ(none, DeviceIdentity{});
    EXPECT_EQ(describeDeviceIdentity(none), "unknown");
    EXPECT_EQ(describeDeviceIdentity({2, "", "mc2", ""}), "Lawo mc2");
    EXPECT_EQ(describeDeviceIdentity({7, "", "", ""}), "unknown");
    // Several identity nodes: the last in list order wins; a non-string company reads empty.
    names[{2}] = "identity";
    std::vector<EmberParamInfo> two = {text({1, 1, 1}, "company", "DHD"), text({2, 1}, "company", "Lawo")};
    EXPECT_EQ(readDeviceIdentity(two, names).vendor, 2);
    std::vector<EmberParamInfo> nonString = {real({1, 1, 1}, "company", 3.0)};
    EXPECT_EQ(readDeviceIdentity(nonString, names).company, "");
}

TEST(Mapping, FaderScoresAndTies) {
    std::vector<EmberParamInfo> params = {real({1, 1, 3}, "Manual dB Value", -1),
                                          real({1, 1, 2}, "Motor dB Value", -2),
                                          real({1, 1, 1}, "Fader", -3),
                                          real({1, 2, 9}, "Motor dB Value", -4),
                                          real({1, 2, 1}, "manualdbvalue", -5),
                                          real({1, 3, 9}, "Fader", -6),
                                          real({1, 3, 1}, "Fader", -7)};
    auto ch = buildChannelStates(params, {}, 0);
    ASSERT_EQ(ch.size(), 3u);
    EXPECT_EQ(ch[0].faderOid, (EmberOid{1, 1, 1}));
    EXPECT_EQ(ch[0].fader, -3);
    EXPECT_EQ(ch[1].faderOid, (EmberOid{1, 2, 9}));
    EXPECT_EQ(ch[2].faderOid, (EmberOid{1, 3, 9}));  // tie: the earlier in list order
    EXPECT_EQ(ch[0].label, "Ch 1");
    EXPECT_EQ(ch[2].id, 2);
    EXPECT_EQ(ch[0].faderType, "real");
}

TEST(Mapping, OnSelection) {
    // Direct "on" taken.
    std::vector<EmberParamInfo> a = {real({1, 1, 1}, "Fader", 0), boolean({1, 1, 2}, "On", true)};
    auto ca = buildChannelStates(a, {}, 0);
    ASSERT_EQ(ca.size(), 1u);
    EXPECT_EQ(ca[0].onOid, (EmberOid{1, 1, 2}));
    EXPECT_TRUE(ca[0].on);
    // "on" one level deeper ignored; "Channel On" deeper taken and beats a direct "on".
    std::vector<EmberParamInfo> b = {real({1, 1, 1}, "Fader", 0), boolean({1, 1, 5, 1}, "on", true)};
    auto cb = buildChannelStates(b, {}, 0);
    EXPECT_TRUE(cb[0].onOid.empty());
    EXPECT_FALSE(cb[0].onWritable);
    std::vector<EmberParamInfo> c = {real({1, 1, 1}, "Fader", 0), boolean({1, 1, 2}, "on", false),
                                     boolean({1, 1, 5, 1}, "Channel On", true)};
    auto cc = buildChannelStates(c, {}, 0);
    EXPECT_EQ(cc[0].onOid, (EmberOid{1, 1, 5, 1}));
    EXPECT_TRUE(cc[0].on);
    // A non-boolean ON reads as false.
    std::vector<EmberParamInfo> d = {real({1, 1, 1}, "Fader", 0), real({1, 1, 2}, "Channel On", 1.0)};
    EXPECT_FALSE(buildChannelStates(d, {}, 0)[0].on);
}

TEST(Mapping, PflSelection) {
    std::vector<EmberParamInfo> a = {real({1, 1, 1}, "Fader", 0), boolean({1, 1, 2}, "Cue", false),
                                     boolean({1, 1, 3}, "PFL", false), boolean({1, 1, 4}, "PFL1 active", true),
                                     boolean({1, 1, 5}, "pfl1", false)};
    auto ca = buildChannelStates(a, {}, 0);
    EXPECT_EQ(ca[0].pflOid, (EmberOid{1, 1, 4}));
    EXPECT_TRUE(ca[0].pfl);
    std::vector<EmberParamInfo> b = {real({1, 1, 1}, "Fader", 0), boolean({1, 1, 2}, "Cue", true)};
    auto cb = buildChannelStates(b, {}, 0);
    EXPECT_EQ(cb[0].pflOid, (EmberOid{1, 1, 2}));
    EXPECT_TRUE(cb[0].pflWritable);
}

TEST(Mapping, Labels) {
    EmberNodeNames names = {{{1, 1}, "Strip"}, {{1, 1, 7}, "User Label"}, {{1, 1, 8}, "Other"}};
    std::vector<EmberParamInfo> direct = {real({1, 1, 1}, "Fader", 0), text({1, 1, 2}, "Label", "VOX")};
    EXPECT_EQ(buildChannelStates(direct, names, 0)[0].label, "VOX");
    std::vector<EmberParamInfo> line = {real({1, 1, 1}, "Fader", 0), text({1, 1, 7, 1}, "Line 1", "Guest")};
    auto cl = buildChannelStates(line, names, 0);
    EXPECT_EQ(cl[0].label, "Guest");
    EXPECT_EQ(cl[0].labelOid, (EmberOid{1, 1, 7, 1}));
    std::vector<EmberParamInfo> other = {real({1, 1, 1}, "Fader", 0), text({1, 1, 8, 1}, "Line 1", "Nope")};
    auto co = buildChannelStates(other, names, 0);
    EXPECT_EQ(co[0].label, "Strip");  // the channel node's own name
    EXPECT_TRUE(co[0].labelOid.empty());
    EXPECT_TRUE(acceptsLabelParam(names, {1, 1}, {1, 1, 2}));
    EXPECT_TRUE(acceptsLabelParam(names, {1, 1}, {1, 1, 7, 1}));
    EXPECT_FALSE(acceptsLabelParam(names, {1, 1}, {1, 1, 8, 1}));
    // An empty label sets labelOid, not the text.
    std::vector<EmberParamInfo> empty = {real({1, 1, 1}, "Fader", 0), text({1, 1, 2}, "Label", "")};
    auto ce = buildChannelStates(empty, names, 0);
    EXPECT_EQ(ce[0].labelOid, (EmberOid{1, 1, 2}));
    EXPECT_EQ(ce[0].label, "Strip");
    std::vector<EmberParamInfo> three = {real({1, 1, 1}, "Fader", 0), real({1, 2, 1}, "Fader", 0),
                                         real({1, 3, 1}, "Fader", 0), text({1, 3, 2}, "Label", "")};
    auto c3 = buildChannelStates(three, {}, 0);
    ASSERT_EQ(c3.size(), 3u);
    EXPECT_EQ(c3[2].label, "Ch 3");
    EXPECT_EQ(c3[2].labelOid, (EmberOid{1, 3, 2}));
}

TEST(Mapping, FaderTypesAndRanges) {
    EmberParamInfo i = info({1, 1, 1}, "Fader");
    i.valueType = 1;
    i.intValue = -1200;
    i.realValue = -1200;
    i.hasRange = true;
    i.minimum = -6000;
    i.maximum = 1000;
    auto ci = buildChannelStates({i}, {}, 0);
    EXPECT_EQ(ci[0].faderType, "integer");
    EXPECT_EQ(ci[0].fader, -12);
    EXPECT_EQ(ci[0].faderMin, -60);
    EXPECT_EQ(ci[0].faderMax, 10);
    EmberParamInfo r = real({1, 1, 1}, "Fader", -3.5);
    auto cr = buildChannelStates({r}, {}, 0);
    EXPECT_EQ(cr[0].faderMin, -60);
    EXPECT_EQ(cr[0].faderMax, 10);
    r.hasRange = true;
    r.minimum = -90;
    r.maximum = 12;
    auto cr2 = buildChannelStates({r}, {}, 0);
    EXPECT_EQ(cr2[0].faderMin, -90);
    EXPECT_EQ(cr2[0].faderMax, 12);
    EXPECT_EQ(cr2[0].fader, -3.5);
    // Not a number at all: "real" and 0.
    EmberParamInfo s = text({1, 1, 1}, "Fader", "x");
    auto cs = buildChannelStates({s}, {}, 0);
    EXPECT_EQ(cs[0].faderType, "real");
    EXPECT_EQ(cs[0].fader, 0);
    // And from a decoded tree: min 0 max 0 keeps the default range.
    glow::RootElementCollection root;
    auto& n = addRootNode(root, 1, "Ch");
    addParam(n, 1, {"Fader", ber::Value(-5.0), std::nullopt, ber::Value(0.0), ber::Value(0.0)});
    auto c = collectTree(root);
    auto ct = buildChannelStates(c.params, c.names, 0);
    ASSERT_EQ(ct.size(), 1u);
    EXPECT_EQ(ct[0].faderMin, -60);
    EXPECT_EQ(ct[0].faderMax, 10);
}

TEST(Mapping, Access) {
    auto w = [](EmberParamInfo p) { return buildChannelStates({p}, {}, 0)[0].faderWritable; };
    EXPECT_TRUE(w(real({1, 1, 1}, "Fader", 0)));
    EXPECT_FALSE(w(withAccess(real({1, 1, 1}, "Fader", 0), 1)));
    EXPECT_TRUE(w(withAccess(real({1, 1, 1}, "Fader", 0), 2)));
    EXPECT_TRUE(w(withAccess(real({1, 1, 1}, "Fader", 0), 3)));
    EXPECT_FALSE(w(withAccess(real({1, 1, 1}, "Fader", 0), 0)));
}

TEST(Mapping, NumberingInPathOrder) {
    std::vector<EmberParamInfo> params = {real({1, 10, 1}, "Fader", 0), real({1, 2, 1}, "Fader", 0)};
    auto ch = buildChannelStates(params, {}, 0);
    ASSERT_EQ(ch.size(), 2u);
    EXPECT_EQ(ch[0].faderOid, (EmberOid{1, 2, 1}));
    EXPECT_EQ(ch[1].faderOid, (EmberOid{1, 10, 1}));
    // A channel node /1 sorts before /1/2.
    std::vector<EmberParamInfo> p2 = {real({1, 1}, "Fader", 0), real({1, 2, 1}, "Fader", 0),
                                      boolean({1, 5}, "Channel On", true)};
    auto c2 = buildChannelStates(p2, {}, 0);
    ASSERT_EQ(c2.size(), 2u);
    EXPECT_EQ(c2[0].faderOid, (EmberOid{1, 1}));
    EXPECT_EQ(c2[0].id, 0);
    EXPECT_EQ(c2[1].faderOid, (EmberOid{1, 2, 1}));
}

TEST(Mapping, ChannelNodeClimb) {
    std::vector<EmberParamInfo> params = {real({1, 5, 3, 1}, "Fader", 0), boolean({1, 5, 7, 1}, "PFL", true)};
    auto ch = buildChannelStates(params, {}, 0);
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0].pflOid, (EmberOid{1, 5, 7, 1}));
    std::vector<std::size_t> kept = {0}, switches = {1};
    EXPECT_EQ(findChannelNode(params, kept, switches, 0), (EmberOid{1, 5}));
    // With a second fader in /1/5/4 the climb stops before /1/5.
    params.push_back(real({1, 5, 4, 1}, "Fader", 0));
    auto ch2 = buildChannelStates(params, {}, 0);
    ASSERT_EQ(ch2.size(), 2u);
    EXPECT_EQ(ch2[0].faderOid, (EmberOid{1, 5, 3, 1}));
    EXPECT_TRUE(ch2[0].pflOid.empty());
    EXPECT_FALSE(ch2[0].pflWritable);
    EXPECT_EQ(ch2[1].faderOid, (EmberOid{1, 5, 4, 1}));
    // Only a plain "on" in a sibling node: no climb, no ON.
    std::vector<EmberParamInfo> p3 = {real({1, 5, 3, 1}, "Fader", 0), boolean({1, 5, 7, 1}, "on", true)};
    auto ch3 = buildChannelStates(p3, {}, 0);
    ASSERT_EQ(ch3.size(), 1u);
    EXPECT_TRUE(ch3[0].onOid.empty());
    EXPECT_FALSE(ch3[0].onWritable);
    EXPECT_EQ(findChannelNode(p3, {0}, {1}, 0), (EmberOid{1, 5, 3}));
}

TEST(Mapping, LostNodesKeepTheirPlacesAmongTheChannels) {
    // Channels /1/2/0, /1/2/2 and /1/2/3 (its fader in a sub-node, its
    // switch beside it); what each lost node does to the ids.
    const std::vector<EmberParamInfo> params = {
        real({1, 2, 0, 1}, "Fader", -1),         text({1, 2, 0, 2}, "Label", "A"),
        real({1, 2, 2, 1}, "Fader", -2),         text({1, 2, 2, 2}, "Label", "C"),
        real({1, 2, 3, 5, 1}, "Fader", -3),      boolean({1, 2, 3, 6, 1}, "Channel On", true),
        text({1, 1, 1}, "Company", "DHD audio"),
    };
    const EmberNodeNames names = {{{1, 2, 1}, "MIC 2"}, {{1, 2, 4}, "MIC 5"}};
    struct Case {
        const char* what;
        std::vector<EmberOid> lost;
        std::vector<std::string> labels;  // "-" marks an unavailable place
    } cases[] = {
        {"none", {}, {"A", "C", "Ch 3"}},
        {"a channel node between two", {{1, 2, 1}}, {"A", "-MIC 2", "C", "Ch 4"}},
        {"one after the last, and one twice", {{1, 2, 4}, {1, 2, 4}}, {"A", "C", "Ch 3", "-MIC 5"}},
        {"a sub-node of a sibling that made no channel", {{1, 2, 7, 5}}, {"A", "C", "Ch 3", "-Ch 4"}},
        {"a node inside a channel", {{1, 2, 3, 6}, {1, 2, 0, 9}}, {"A", "C", "Ch 3"}},
        {"a node beside the channels node", {{1, 1}, {1, 3}}, {"A", "C", "Ch 3"}},
        {"the channels node itself", {{1, 2}}, {"A", "C", "Ch 3"}},
    };
    for (const Case& c : cases) {
        auto ch = buildChannelStates(params, names, 0, c.lost);
        std::vector<std::string> labels;
        for (std::size_t i = 0; i < ch.size(); ++i) {
            EXPECT_EQ(ch[i].id, static_cast<int>(i)) << c.what;
            labels.push_back((ch[i].available ? "" : "-") + ch[i].label);
            if (!ch[i].available) {
                EXPECT_TRUE(ch[i].faderOid.empty() && ch[i].onOid.empty() && ch[i].labelOid.empty()) << c.what;
                EXPECT_FALSE(ch[i].faderWritable || ch[i].onWritable || ch[i].pflWritable) << c.what;
            }
        }
        EXPECT_EQ(labels, c.labels) << c.what;
    }
}

TEST(Mapping, NoFadersNoChannels) {
    std::vector<EmberParamInfo> params = {boolean({1, 1, 1}, "Channel On", true), text({1, 1, 2}, "Label", "x"),
                                          real({1}, "Fader", 0)};  // a fader path of one element is skipped
    EXPECT_TRUE(buildChannelStates(params, {}, 0).empty());
}

namespace {
// A Lawo-like channel /1/3 with Fader, Channel On (read-only), PFL and MF keys MF1..MF4.
struct LawoFixture {
    std::vector<EmberParamInfo> params;
    EmberNodeNames names;
    LawoFixture() {
        glow::RootElementCollection root;
        auto& console = addRootNode(root, 1, "Sources");
        auto& ch = addNode(console, 3, "MIC 1");
        auto& fader = addNode(ch, 1, "Fader");
        addParam(fader, 1, {"Motor dB Value", ber::Value(-10.0), 3, ber::Value(-128.0), ber::Value(15.0)});
        auto& dsp = addNode(ch, 2, "DSP");
        addParam(dsp, 1, {"Channel On", ber::Value(true), 1});
        addParam(dsp, 2, {"PFL", ber::Value(false), 3});
        auto& keys = addNode(ch, 4, "MF Keys");
        for (int k = 1; k <= 4; ++k) {
            auto& key = addNode(keys, k, "MF" + std::to_string(k));
            addParam(key, 1, {"Name", ber::Value("k")});
            addParam(key, 2, {"Key", ber::Value(false), 3});
        }
        auto& id = addRootNode(root, 2, "Identity");
        addParam(id, 1, {"Company", ber::Value("LAWO AG")});
        addParam(id, 2, {"Product", ber::Value("Ruby")});
        auto c = collectTree(root);
        params = c.params;
        names = c.names;
    }
};
}  // namespace

TEST(Mapping, LawoMfKeys) {
    MfKeyReset guard;
    LawoFixture f;
    DeviceIdentity id = readDeviceIdentity(f.params, f.names);
    EXPECT_EQ(id.vendor, 2);
    auto ch = buildChannelStates(f.params, f.names, id.vendor);
    ASSERT_EQ(ch.size(), 1u);
    const auto& c = ch[0];
    EXPECT_EQ(c.label, "MIC 1");
    EXPECT_EQ(c.faderOid, (EmberOid{1, 3, 1, 1}));
    EXPECT_EQ(c.faderMin, -128);
    EXPECT_EQ(c.faderMax, 15);
    EXPECT_EQ(c.onOid, (EmberOid{1, 3, 2, 1}));
    EXPECT_TRUE(c.on);
    EXPECT_EQ(c.onWriteOid, (EmberOid{1, 3, 4, 3, 2}));   // MF3's Key
    EXPECT_EQ(c.pflWriteOid, (EmberOid{1, 3, 4, 4, 2}));  // MF4's Key
    EXPECT_TRUE(c.onWritable);                            // although Channel On is read-only
    EXPECT_TRUE(c.pflWritable);
    // Discovery asks for MF3 and MF4 only.
    EXPECT_FALSE(shouldExpandNode(f.names, {1, 3, 4, 1}));
    EXPECT_FALSE(shouldExpandNode(f.names, {1, 3, 4, 2}));
    EXPECT_TRUE(shouldExpandNode(f.names, {1, 3, 4, 3}));
    EXPECT_TRUE(shouldExpandNode(f.names, {1, 3, 4, 4}));
    // An unknown vendor is treated like Lawo; DHD never gets MF-key targets.
    EXPECT_EQ(buildChannelStates(f.params, f.names, 0)[0].onWriteOid, (EmberOid{1, 3, 4, 3, 2}));
    auto dhd = buildChannelStates(f.params, f.names, 1);
    EXPECT_TRUE(dhd[0].onWriteOid.empty());
    EXPECT_TRUE(dhd[0].pflWriteOid.empty());
    EXPECT_FALSE(dhd[0].onWritable);  // the read-only Channel On decides
    // Configured key names.
    setOnMfKeyName("MF1");
    setPflMfKeyName("");
    EXPECT_EQ(pflMfKeyName(), "mf4");
    auto ch1 = buildChannelStates(f.params, f.names, 2);
    EXPECT_EQ(ch1[0].onWriteOid, (EmberOid{1, 3, 4, 1, 2}));
    setOnMfKeyName("MF1a");
    EXPECT_EQ(onMfKeyName(), "mf1a");
    EXPECT_TRUE(buildChannelStates(f.params, f.names, 2)[0].onWriteOid.empty());
    EXPECT_EQ(resolveMfKeyTarget(f.params, f.names, 2, {1, 3}, ""), EmberOid{});
}

TEST(Mapping, DhdLikeTree) {
    // A DHD-like tree: channels under /1/1 with Fader (integer hundredths), Channel On, PFL1, Label.
    glow::RootElementCollection root;
    auto& dev = addRootNode(root, 1, "DHD");
    auto& id = addNode(dev, 9, "identity");
    addParam(id, 1, {"company", ber::Value("DHD audio")});
    addParam(id, 2, {"product", ber::Value("52/SX")});
    addParam(id, 3, {"version", ber::Value("10.3.1")});
    auto& faders = addNode(dev, 1, "Faders");
    for (int i = 0; i < 4; ++i) {
        auto& ch = addNode(faders, i, "Fader " + std::to_string(i + 1));
        addParam(ch, 1, {"Fader", ber::Value(-1200 + i), 3, ber::Value(-10000), ber::Value(1000)});
        addParam(ch, 2, {"Channel On", ber::Value(i % 2 == 0), 3});
        addParam(ch, 3, {"PFL1", ber::Value(i == 3), 3});
        addParam(ch, 4, {"Label", ber::Value(i == 1 ? "" : "Mic " + std::to_string(i + 1)), 1});
        auto& keys = addNode(ch, 5, "MF Keys");
        auto& mf3 = addNode(keys, 3, "MF3");
        addParam(mf3, 1, {"Key", ber::Value(false)});
    }
    auto c = collectTree(root);
    DeviceIdentity ident = readDeviceIdentity(c.params, c.names);
    EXPECT_EQ(ident.vendor, 1);
    EXPECT_EQ(describeDeviceIdentity(ident), "DHD (DHD audio) 52/SX v10.3.1");
    auto ch = buildChannelStates(c.params, c.names, ident.vendor);
    ASSERT_EQ(ch.size(), 4u);
    EXPECT_EQ(ch[0].label, "Mic 1");
    EXPECT_EQ(ch[1].label, "Fader 2");
    EXPECT_EQ(ch[3].fader, -11.97);
    EXPECT_EQ(ch[3].faderMin, -100);
    EXPECT_EQ(ch[3].faderMax, 10);
    EXPECT_EQ(ch[3].faderType, "integer");
    EXPECT_TRUE(ch[0].on);
    EXPECT_FALSE(ch[1].on);
    EXPECT_TRUE(ch[3].pfl);
    EXPECT_EQ(ch[2].onOid, (EmberOid{1, 1, 2, 2}));
    EXPECT_TRUE(ch[2].onWriteOid.empty());
    EXPECT_EQ(ch[2].id, 2);
}

TEST(Dump, LinesAndLimits) {
    glow::RootElementCollection root;
    auto& n = addRootNode(root, 4, "Top");
    addParam(n, 1, {"p", ber::Value(1)});
    auto& qn = root.add<glow::QualifiedNode>(ber::ObjectIdentifier{1, 2});
    glow::setContentString(qn, 0, "Q");
    auto roots = decodeRoots(dom::encodeNode(root));
    std::vector<std::string> lines;
    LogSink sink = [&](int level, const std::string& t) {
        EXPECT_EQ(level, 4);
        lines.push_back(t);
    };
    dumpElementTree(*roots[0], "", 0, sink);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "<RootElementCollection tag=11>");
    EXPECT_EQ(lines[1], "  <Node tag=3> number=4 id='Top'");
    EXPECT_EQ(lines[2], "    <? tag=-1>");
    bool sawParam = false, sawQn = false;
    for (const auto& l : lines) {
        if (l == "      <Parameter tag=1>") sawParam = true;
        if (l == "  <QualifiedNode tag=10> id='Q'") sawQn = true;
    }
    EXPECT_TRUE(sawParam);
    EXPECT_TRUE(sawQn);
    // Nothing below depth 12.
    lines.clear();
    dumpElementTree(*roots[0], "", 13, sink);
    EXPECT_TRUE(lines.empty());
    // Through the consumer's log callback.
    static std::vector<std::string>* logged;
    logged = &lines;
    emberSetLogCallback([](std::int32_t level, const char* t) {
        EXPECT_EQ(level, 4);
        logged->push_back(t);
    });
    dumpElementTree(*roots[0], ">", 12, LogSink{});  // an empty sink given: nothing, no throw
    dumpElementTree(*roots[0], ">", 12);
    emberSetLogCallback(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "><RootElementCollection tag=11>");
}
