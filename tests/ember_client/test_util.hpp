#pragma once
// Helpers shared by the ember_client tests: tree builders and decoding.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ember_client/glow.hpp"
#include "ember_client/reader.hpp"
#include "ember_client/s101.hpp"
#include "ember_client/tree_analysis.hpp"

namespace zoduraz::ember_client::test {

inline std::string hex(const Bytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

inline Bytes fromHex(const std::string& text) {
    Bytes out;
    int nib = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (nib < 0) nib = v;
        else {
            out.push_back(static_cast<std::uint8_t>(nib * 16 + v));
            nib = -1;
        }
    }
    return out;
}

// Decodes a BER stream into its roots (throws on error).
inline std::vector<std::unique_ptr<dom::Node>> decodeRoots(const Bytes& ber) {
    CapturingDomReader reader;
    reader.read(ber.data(), ber.data() + ber.size());
    std::vector<std::unique_ptr<dom::Node>> roots;
    while (auto r = reader.takeFront()) roots.push_back(std::move(r));
    return roots;
}

struct ParamSpec {
    std::string identifier;
    ber::Value value;
    std::optional<std::int32_t> access = std::nullopt;
    std::optional<ber::Value> minimum = std::nullopt;
    std::optional<ber::Value> maximum = std::nullopt;
};

template <class Parent>
glow::Parameter& addParam(Parent& parent, std::int32_t number, const ParamSpec& spec) {
    auto& p = parent.childrenForWrite().template add<glow::Parameter>(number);
    auto& c = p.contentsForWrite();
    c.appendLeaf(ber::Tag::context(0), ber::Value(spec.identifier));
    if (!spec.value.isNone()) c.appendLeaf(ber::Tag::context(2), spec.value);
    if (spec.minimum) c.appendLeaf(ber::Tag::context(3), *spec.minimum);
    if (spec.maximum) c.appendLeaf(ber::Tag::context(4), *spec.maximum);
    if (spec.access) c.appendLeaf(ber::Tag::context(5), ber::Value(*spec.access));
    return p;
}

template <class Parent>
glow::Node& addNode(Parent& parent, std::int32_t number, const std::string& identifier) {
    auto& n = parent.childrenForWrite().template add<glow::Node>(number);
    if (!identifier.empty()) glow::setContentString(n, 0, identifier);
    return n;
}

inline glow::Node& addRootNode(glow::RootElementCollection& root, std::int32_t number, const std::string& identifier) {
    auto& n = root.add<glow::Node>(number);
    if (!identifier.empty()) glow::setContentString(n, 0, identifier);
    return n;
}

inline EmberParamInfo info(EmberOid oid, std::string identifier) {
    EmberParamInfo p;
    p.oid = std::move(oid);
    p.identifier = std::move(identifier);
    return p;
}

}  // namespace zoduraz::ember_client::test
