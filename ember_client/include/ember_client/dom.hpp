#pragma once
// The decoded tree: every element is an outer (usually context) tag wrapping
// one inner TLV, its type. A primitive type gives a Leaf holding the value; a
// constructed type gives a Container whose members are elements again.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "ember_client/ber.hpp"

namespace zoduraz::ember::dom {

class Node {
public:
    virtual ~Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // The tag the element is known by in its parent ([CTX n], [APP 0] at a root).
    ber::Tag tag() const { return tag_; }
    // The type tag: the Glow type for Glow elements (application class),
    // a universal tag for SET, SEQUENCE and values.
    ber::Tag typeTag() const { return typeTag_; }
    virtual bool isContainer() const { return false; }

protected:
    Node(ber::Tag tag, ber::Tag typeTag) : tag_(tag), typeTag_(typeTag) {}

private:
    ber::Tag tag_;
    ber::Tag typeTag_;
};

class Leaf final : public Node {
public:
    Leaf(ber::Tag tag, ber::Tag typeTag, ber::Value value)
        : Node(tag, typeTag), value_(std::move(value)) {}
    Leaf(ber::Tag tag, ber::Value value) : Node(tag, value.universalTag()), value_(std::move(value)) {}
    const ber::Value& value() const { return value_; }

private:
    ber::Value value_;
};

class Container : public Node {
public:
    Container(ber::Tag tag, ber::Tag typeTag) : Node(tag, typeTag) {}
    bool isContainer() const override { return true; }

    using Members = std::vector<std::unique_ptr<Node>>;
    const Members& members() const { return members_; }
    std::size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    Members::const_iterator begin() const { return members_.begin(); }
    Members::const_iterator end() const { return members_.end(); }

    // The first member with the given tag, or null.
    const Node* find(ber::Tag tag) const;
    const Leaf* findLeaf(ber::Tag tag) const;
    const Container* findContainer(ber::Tag tag) const;

    Node& append(std::unique_ptr<Node> member);
    // Appends a leaf with tag and value; returns it.
    Leaf& appendLeaf(ber::Tag tag, ber::Value value);

private:
    Members members_;
};

// Makes the container object for a constructed type; the Glow factory gives
// the Glow classes for their application tags.
class NodeFactory {
public:
    virtual ~NodeFactory() = default;
    virtual std::unique_ptr<Container> createContainer(ber::Tag tag, ber::Tag typeTag) const;
};

// BER encoding of an element (outer tag, definite lengths, minimal forms).
void encodeNode(Bytes& out, const Node& node);
Bytes encodeNode(const Node& node);

}  // namespace zoduraz::ember::dom
