#pragma once
// The decoded tree: every element is an outer (usually context) tag wrapping
// one inner TLV, its type. A primitive type gives a Leaf holding the value; a
// constructed type gives a Container whose members are elements again.
//
// Memory. A tree that the reader decodes lives in one Arena: its nodes and
// member lists are carved out of a few large blocks, and deleting the root
// releases the whole tree at once (no node is freed on its own). Only values
// that do not fit inside their leaf (texts longer than the string's own
// buffer, octets, RELATIVE-OIDs) keep memory of their own; the arena frees it
// when it is released. A tree built in code (requests, tests) lives on the
// heap node by node. Both kinds are owned and deleted the same way, through
// std::unique_ptr<Node>; a decoded root stays valid after its reader is reset
// or destroyed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "ember_client/ber.hpp"

namespace zoduraz::ember_client {
class AsyncDomReader;
}

namespace zoduraz::ember_client::dom {

class Arena;
class Container;
class Leaf;

class Node {
public:
    virtual ~Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Deleting a node: one on the heap is destroyed and freed; the root of a
    // decoded tree releases its arena (and so the whole tree); any other node
    // of a decoded tree belongs to its arena and is left to it.
    void operator delete(Node* node, std::destroying_delete_t) noexcept;

    // The tag the element is known by in its parent ([CTX n], [APP 0] at a root).
    ber::Tag tag() const { return {tagClass_, tagNumber_}; }
    // The type tag: the Glow type for Glow elements (application class),
    // a universal tag for SET, SEQUENCE and values.
    ber::Tag typeTag() const { return {typeClass_, typeNumber_}; }
    bool isContainer() const { return container_; }
    // True for a node of a decoded tree (it lives in its root's arena).
    bool inArena() const { return inArena_; }

protected:
    Node(ber::Tag tag, ber::Tag typeTag, bool container)
        : tagNumber_(tag.number),
          typeNumber_(typeTag.number),
          tagClass_(tag.cls),
          typeClass_(typeTag.cls),
          container_(container) {}

private:
    friend class Arena;
    std::uint32_t tagNumber_;
    std::uint32_t typeNumber_;
    ber::TagClass tagClass_;
    ber::TagClass typeClass_;
    bool container_;
    bool inArena_ = false;
};

class Leaf final : public Node {
public:
    Leaf(ber::Tag tag, ber::Tag typeTag, ber::Value value) : Node(tag, typeTag, false), value_(std::move(value)) {}
    Leaf(ber::Tag tag, ber::Value value) : Node(tag, value.universalTag(), false), value_(std::move(value)) {}
    // Decodes the contents octets of a primitive of type typeTag into the
    // leaf (ber::decodePrimitive; throws ber::DecodeError).
    Leaf(ber::Tag tag, ber::Tag typeTag, const std::uint8_t* data, std::size_t length)
        : Node(tag, typeTag, false), value_(ber::decodePrimitive(typeTag, data, length)) {}
    const ber::Value& value() const { return value_; }

private:
    ber::Value value_;
};

// The members of a container in order: a view of node pointers (the
// container owns the nodes).
class Members {
public:
    using value_type = Node*;
    using size_type = std::size_t;
    using const_iterator = Node* const*;
    using iterator = const_iterator;

    const_iterator begin() const { return data_; }
    const_iterator end() const { return data_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Node* operator[](std::size_t i) const { return data_[i]; }
    // Throws std::out_of_range past the end.
    Node* at(std::size_t i) const;
    Node* front() const { return data_[0]; }
    Node* back() const { return data_[size_ - 1]; }

private:
    friend class Container;
    friend class zoduraz::ember_client::AsyncDomReader;
    Node** data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

class Container : public Node {
public:
    Container(ber::Tag tag, ber::Tag typeTag) : Node(tag, typeTag, true) {}
    ~Container() override;

    const Members& members() const { return members_; }
    std::size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    Members::const_iterator begin() const { return members_.begin(); }
    Members::const_iterator end() const { return members_.end(); }

    // The first member with the given tag, or null.
    const Node* find(ber::Tag tag) const;
    const Leaf* findLeaf(ber::Tag tag) const;
    const Container* findContainer(ber::Tag tag) const;

    // Takes the member over (a heap node, or the root of another decoded tree).
    Node& append(std::unique_ptr<Node> member);
    // Appends a leaf with tag and value (in this container's arena, if it
    // has one); returns it.
    Leaf& appendLeaf(ber::Tag tag, ber::Value value);

private:
    friend class Node;
    friend class Arena;
    friend class zoduraz::ember_client::AsyncDomReader;
    void reserveOne();
    void attachTo(Arena& arena);

    Members members_;
    Arena* arena_ = nullptr;  // the arena of a decoded tree; null on the heap
};

// The memory of one decoded tree: blocks taken from the heap as the tree
// grows (each twice the last, up to 4 MiB), nothing given back before the
// whole arena is. Values that keep memory of their own register a finalizer,
// run (newest first) when the arena is released.
class Arena {
public:
    static constexpr std::size_t kMaxBlock = 4u * 1024u * 1024u;

    // A new arena whose first block holds about `firstBlock` bytes. Blocks
    // are kept within `limit` bytes in all; only a single request larger than
    // what is left goes past it (the caller compares bytes() with its limit).
    static Arena* create(std::size_t firstBlock, std::size_t limit = SIZE_MAX);
    // Runs the finalizers and frees every block (the arena's own object too).
    static void destroy(Arena* arena) noexcept;

    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    void* allocate(std::size_t bytes, std::size_t align) {
        std::uintptr_t p = (reinterpret_cast<std::uintptr_t>(cur_) + (align - 1)) & ~(std::uintptr_t{align} - 1);
        if (p + bytes > reinterpret_cast<std::uintptr_t>(end_)) return grow(bytes, align);
        cur_ = reinterpret_cast<char*>(p + bytes);
        return reinterpret_cast<void*>(p);
    }
    // Constructs a node in the arena.
    template <class T, class... Args>
    T* make(Args&&... args) {
        static_assert(std::is_base_of_v<Node, T>);
        T* node = ::new (allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
        static_cast<Node*>(node)->inArena_ = true;
        if constexpr (std::is_base_of_v<Container, T>) {
            auto* c = static_cast<Container*>(node);
            if (c->members_.empty()) {
                c->arena_ = this;
            } else {
                c->attachTo(*this);
            }
        } else if constexpr (std::is_same_v<T, Leaf>) {
            // Numbers, booleans, NULL and no value keep nothing outside the leaf.
            auto k = node->value().kind();
            if (k >= ber::Value::Kind::String && k != ber::Value::Kind::Null) adoptValue(*node);
        }
        return node;
    }
    // Registers fn(object), run when the arena is released.
    void addFinalizer(void (*fn)(void*), void* object);

    // Memory of the tree: the blocks, and what its values keep outside them.
    std::size_t bytes() const { return held_ + outside_; }
    // The root whose deletion releases the arena (null while it is decoded).
    const Container* owner() const { return owner_; }
    void setOwner(const Container* root) { owner_ = root; }

private:
    struct Block {
        Block* next;
        std::size_t size;
    };
    struct Finalizer {
        void (*fn)(void*);
        void* object;
        Finalizer* next;
    };
    Arena() = default;
    ~Arena() = default;
    void* grow(std::size_t bytes, std::size_t align);
    void adoptValue(Leaf& leaf);

    char* cur_ = nullptr;
    char* end_ = nullptr;
    Block* blocks_ = nullptr;
    Finalizer* finalizers_ = nullptr;
    std::size_t held_ = 0;
    std::size_t outside_ = 0;
    std::size_t limit_ = SIZE_MAX;
    std::size_t nextBlock_ = 0;
    const Container* owner_ = nullptr;
};

// Heap memory a value keeps outside its own object (0 for numbers, texts
// that fit the string's own buffer, NULL and empty values).
std::size_t outsideBytes(const ber::Value& value);

// Makes the container object for a constructed type in the arena of the tree
// being decoded; the Glow factory gives the Glow classes for their
// application tags.
class NodeFactory {
public:
    virtual ~NodeFactory() = default;
    virtual Container* createContainer(Arena& arena, ber::Tag tag, ber::Tag typeTag) const;
};

// BER encoding of an element (outer tag, definite lengths, minimal forms).
void encodeNode(Bytes& out, const Node& node);
Bytes encodeNode(const Node& node);

}  // namespace zoduraz::ember_client::dom
