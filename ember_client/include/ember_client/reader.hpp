#pragma once
// The incremental BER reader: fed one byte at a time (across any number of
// S101 packets), it builds DOM elements and hands every complete top-level
// element (a root) to onRootReady.
//
// Peer input is bounded: a length above 16 MiB, nesting deeper than 64
// elements, or one root that decodes to more elements or more memory than
// its RootLimits (by default 512 Ki elements and 64 MiB, four times the
// length limit) raises DecodeError. The last bound is what holds a root of
// indefinite length that never ends, or a legal 16 MiB root of tiny
// elements, within a fixed amount of memory. The reader resets itself
// before raising (the partly decoded root is dropped), so the next byte
// starts a fresh top-level element.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "ember_client/dom.hpp"

namespace zoduraz::ember_client {

// How large one decoded root may grow: its elements (containers and values)
// and the memory it holds (its arena's blocks, and what its values keep
// outside them: long texts, octets, RELATIVE-OIDs).
struct RootLimits {
    std::size_t maxElements = 512u * 1024u;
    std::size_t maxBytes = 64u * 1024u * 1024u;
};

class AsyncDomReader {
public:
    static constexpr std::size_t kMaxLength = 16u * 1024u * 1024u;
    static constexpr std::size_t kMaxDepth = 64;

    explicit AsyncDomReader(const dom::NodeFactory& factory, RootLimits limits = {});
    virtual ~AsyncDomReader();
    AsyncDomReader(const AsyncDomReader&) = delete;
    AsyncDomReader& operator=(const AsyncDomReader&) = delete;

    // Feeds one byte; throws ber::DecodeError (after resetting) on bad input.
    void read(std::uint8_t byte);
    // Feeds a range; the same as feeding its bytes one by one, only faster.
    void read(const std::uint8_t* first, const std::uint8_t* last);
    // Drops any partly decoded element; the next byte starts a new one.
    virtual void reset();
    // True when no element is partly decoded.
    bool isIdle() const;

    const RootLimits& rootLimits() const { return limits_; }
    void setRootLimits(const RootLimits& limits) { limits_ = limits; }
    // What the root being decoded has taken so far (elements, bytes held).
    std::size_t rootElements() const { return rootElements_; }
    std::size_t rootBytes() const { return rootBytes_; }

protected:
    // Hooks: a complete element inside a container, a complete container.
    virtual void onItemReady(const dom::Node&) {}
    virtual void onContainerReady(const dom::Container&) {}
    // A complete top-level element; the reader no longer owns it. The tree
    // lives in its own arena, released when the root is deleted.
    virtual void onRootReady(std::unique_ptr<dom::Node> root) = 0;

private:
    struct Frame;
    enum class Phase : std::uint8_t { Tag, TagMore, Length, LengthMore, Content };

    [[noreturn]] void fail(const char* what);
    bool readHeader(const std::uint8_t*& first, const std::uint8_t* last);
    void headerDone();
    void primitiveDone(const std::uint8_t* data, std::size_t length);
    void deliver(dom::Node* node);
    void finishRoot(dom::Node* node);
    void closeFinishedFrames();
    void closeTop();
    std::uint64_t currentLimit() const;
    void countElement();
    void checkBytes();
    dom::Node* makeLeaf(ber::Tag tag, const std::uint8_t* data, std::size_t length);
    void dropArena();

    const dom::NodeFactory& factory_;
    RootLimits limits_;
    std::size_t rootElements_ = 0;
    std::size_t rootBytes_ = 0;
    // The arena of the root being decoded (null between roots).
    dom::Arena* arena_ = nullptr;
    // Open elements, innermost last: at most 64 containers and their wrappers.
    std::unique_ptr<Frame[]> frames_;
    std::size_t depth_ = 0;
    // Finished members of the open containers, innermost last; a container
    // takes its own run of them when it closes.
    std::vector<dom::Node*> pending_;
    std::size_t containerDepth_ = 0;
    std::uint64_t pos_ = 0;
    Phase phase_ = Phase::Tag;
    // Header being read.
    ber::Tag tag_;
    bool constructed_ = false;
    unsigned tagBytes_ = 0;
    std::uint64_t length_ = 0;
    unsigned lengthBytes_ = 0;
    bool indefinite_ = false;
    // Contents of a primitive that arrive in more than one piece.
    std::vector<std::uint8_t> content_;
    std::uint64_t contentRemaining_ = 0;
};

// The DOM reader: keeps decoded roots in a bounded FIFO queue.
class CapturingDomReader : public AsyncDomReader {
public:
    static constexpr std::size_t kMaxRoots = 8192;

    CapturingDomReader();
    explicit CapturingDomReader(RootLimits limits);
    ~CapturingDomReader() override;

    // The oldest queued root, or null.
    const dom::Node* front() const;
    // Removes (destroys) the oldest root, if any.
    void popFront();
    // Takes the oldest root out of the queue (null when empty).
    std::unique_ptr<dom::Node> takeFront();
    void clear();
    std::size_t size() const { return readyRoots_.size(); }
    bool empty() const { return readyRoots_.empty(); }
    // Estimated memory of the queued roots; besides the count, the queue
    // keeps at most four roots' worth (RootLimits::maxBytes each), dropping
    // the oldest first.
    std::size_t queuedBytes() const { return queuedBytes_; }

protected:
    void onRootReady(std::unique_ptr<dom::Node> root) override;

private:
    void dropOldest();

    std::deque<std::unique_ptr<dom::Node>> readyRoots_;
    std::deque<std::size_t> rootSizes_;
    std::size_t queuedBytes_ = 0;
};

}  // namespace zoduraz::ember_client
