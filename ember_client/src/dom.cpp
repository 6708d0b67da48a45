#include "ember_client/dom.hpp"

namespace zoduraz::ember::dom {

const Node* Container::find(ber::Tag tag) const {
    for (const auto& m : members_) {
        if (m->tag() == tag) return m.get();
    }
    return nullptr;
}

const Leaf* Container::findLeaf(ber::Tag tag) const {
    for (const auto& m : members_) {
        if (m->tag() == tag && !m->isContainer()) return static_cast<const Leaf*>(m.get());
    }
    return nullptr;
}

const Container* Container::findContainer(ber::Tag tag) const {
    for (const auto& m : members_) {
        if (m->tag() == tag && m->isContainer()) return static_cast<const Container*>(m.get());
    }
    return nullptr;
}

Node& Container::append(std::unique_ptr<Node> member) {
    members_.push_back(std::move(member));
    return *members_.back();
}

Leaf& Container::appendLeaf(ber::Tag tag, ber::Value value) {
    auto leaf = std::make_unique<Leaf>(tag, std::move(value));
    Leaf& ref = *leaf;
    members_.push_back(std::move(leaf));
    return ref;
}

std::unique_ptr<Container> NodeFactory::createContainer(ber::Tag tag, ber::Tag typeTag) const {
    return std::make_unique<Container>(tag, typeTag);
}

namespace {
// Writes tag and a placeholder, then the contents, then patches the length in.
void encodeInto(Bytes& out, const Node& node);

void encodeWrapped(Bytes& out, ber::Tag tag, bool constructed, const std::function<void(Bytes&)>& body) {
    ber::encodeTag(out, tag, constructed);
    std::size_t at = out.size();
    body(out);
    std::size_t len = out.size() - at;
    Bytes lenBytes;
    ber::encodeLength(lenBytes, len);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), lenBytes.begin(), lenBytes.end());
}

void encodeInto(Bytes& out, const Node& node) {
    encodeWrapped(out, node.tag(), true, [&](Bytes& o) {
        if (node.isContainer()) {
            const auto& c = static_cast<const Container&>(node);
            encodeWrapped(o, c.typeTag(), true, [&](Bytes& oo) {
                for (const auto& m : c.members()) encodeInto(oo, *m);
            });
        } else {
            ber::encodeValue(o, static_cast<const Leaf&>(node).value());
        }
    });
}
}  // namespace

void encodeNode(Bytes& out, const Node& node) { encodeInto(out, node); }

Bytes encodeNode(const Node& node) {
    Bytes out;
    encodeInto(out, node);
    return out;
}

}  // namespace zoduraz::ember::dom
