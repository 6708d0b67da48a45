#include "ember_client/reader.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "ember_client/glow.hpp"

namespace zoduraz::ember {

struct AsyncDomReader::Frame {
    enum class Kind : std::uint8_t { Outer, Inner };
    Kind kind = Kind::Outer;
    bool indefinite = false;
    std::uint64_t end = 0;    // definite frames: position where the contents end
    std::uint64_t limit = 0;  // no byte of this frame lies at or beyond this position
    ber::Tag tag;             // Outer: the element's tag
    std::unique_ptr<dom::Node> result;           // Outer: its type TLV, once complete
    std::unique_ptr<dom::Container> container;   // Inner: the container being filled
};

namespace {
// Estimated heap cost of one element beyond its own object: the allocator's
// header and the element's slot in its parent's member list (with the
// list's spare room).
constexpr std::size_t kElementOverhead = 16 + 2 * sizeof(std::unique_ptr<dom::Node>);
constexpr std::size_t kLeafCost = sizeof(dom::Leaf) + kElementOverhead;
constexpr std::size_t kContainerCost = sizeof(glow::Parameter) + kElementOverhead;
}  // namespace

AsyncDomReader::AsyncDomReader(const dom::NodeFactory& factory, RootLimits limits)
    : factory_(factory), limits_(limits) {}
AsyncDomReader::~AsyncDomReader() = default;

bool AsyncDomReader::isIdle() const { return stack_.empty() && phase_ == Phase::Tag; }

void AsyncDomReader::reset() {
    stack_.clear();
    containerDepth_ = 0;
    pos_ = 0;
    phase_ = Phase::Tag;
    content_.clear();
    if (content_.capacity() > 64 * 1024) std::vector<std::uint8_t>().swap(content_);
    contentRemaining_ = 0;
    rootElements_ = 0;
    rootBytes_ = 0;
}

void AsyncDomReader::account(std::size_t bytes) {
    ++rootElements_;
    rootBytes_ += bytes;
    if (rootElements_ > limits_.maxElements) fail("root with more elements than its limit");
    if (rootBytes_ > limits_.maxBytes) fail("root larger than its memory limit");
}

void AsyncDomReader::fail(const char* what) {
    reset();
    throw ber::DecodeError(what);
}

std::uint64_t AsyncDomReader::currentLimit() const {
    return stack_.empty() ? std::numeric_limits<std::uint64_t>::max() : stack_.back().limit;
}

void AsyncDomReader::read(const std::uint8_t* first, const std::uint8_t* last) {
    while (first != last) {
        if (phase_ == Phase::Content) {
            // The contents of a primitive are taken in one piece.
            std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(contentRemaining_, static_cast<std::uint64_t>(last - first)));
            content_.insert(content_.end(), first, first + n);
            first += n;
            pos_ += n;
            contentRemaining_ -= n;
            if (contentRemaining_ == 0) primitiveDone();
        } else {
            read(*first++);
        }
    }
}

void AsyncDomReader::read(std::uint8_t b) {
    if (phase_ == Phase::Content) {
        ++pos_;
        content_.push_back(b);
        if (--contentRemaining_ == 0) primitiveDone();
        return;
    }
    if (pos_ >= currentLimit()) fail("element runs past the end of its container");
    ++pos_;
    switch (phase_) {
    case Phase::Tag: {
        tag_.cls = static_cast<ber::TagClass>(b >> 6);
        constructed_ = (b & 0x20) != 0;
        unsigned n = b & 0x1F;
        if (n == 0x1F) {
            tag_.number = 0;
            tagBytes_ = 0;
            phase_ = Phase::TagMore;
        } else {
            tag_.number = n;
            phase_ = Phase::Length;
        }
        return;
    }
    case Phase::TagMore:
        if (++tagBytes_ > 10 || tag_.number > (std::numeric_limits<std::uint32_t>::max() >> 7)) {
            fail("tag number too large");
        }
        tag_.number = (tag_.number << 7) | (b & 0x7Fu);
        if (!(b & 0x80)) phase_ = Phase::Length;
        return;
    case Phase::Length:
        if (b < 0x80) {
            length_ = b;
            indefinite_ = false;
            headerDone();
        } else if (b == 0x80) {
            length_ = 0;
            indefinite_ = true;
            headerDone();
        } else if (b == 0xFF) {
            fail("reserved length form");
        } else {
            lengthBytes_ = b & 0x7Fu;
            length_ = 0;
            indefinite_ = false;
            phase_ = Phase::LengthMore;
        }
        return;
    case Phase::LengthMore:
        length_ = (length_ << 8) | b;
        if (length_ > kMaxLength) fail("length above 16 MiB");
        if (--lengthBytes_ == 0) headerDone();
        return;
    case Phase::Content:
        return;  // handled above
    }
}

void AsyncDomReader::headerDone() {
    phase_ = Phase::Tag;
    if (tag_.cls == ber::TagClass::Universal && tag_.number == ber::universal::kEndOfContents && !constructed_) {
        if (indefinite_ || length_ != 0) fail("malformed end-of-contents");
        if (stack_.empty() || !stack_.back().indefinite) fail("end-of-contents outside an indefinite length");
        closeTop();
        closeFinishedFrames();
        return;
    }
    if (indefinite_ && !constructed_) fail("indefinite length on a primitive");
    std::uint64_t parentLimit = currentLimit();
    if (!indefinite_ && pos_ + length_ > parentLimit) fail("element runs past the end of its container");
    bool innerPosition = !stack_.empty() && stack_.back().kind == Frame::Kind::Outer;

    if (!constructed_) {
        contentRemaining_ = length_;
        content_.clear();
        if (length_ == 0) {
            primitiveDone();
        } else {
            content_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length_, 4096)));
            phase_ = Phase::Content;
        }
        return;
    }

    if (innerPosition) account(kContainerCost);
    Frame f;
    f.indefinite = indefinite_;
    f.end = indefinite_ ? 0 : pos_ + length_;
    f.limit = indefinite_ ? parentLimit : f.end;
    if (innerPosition) {
        if (containerDepth_ >= kMaxDepth) fail("nesting deeper than 64 elements");
        f.kind = Frame::Kind::Inner;
        f.container = factory_.createContainer(stack_.back().tag, tag_);
        ++containerDepth_;
    } else {
        f.kind = Frame::Kind::Outer;
        f.tag = tag_;
    }
    stack_.push_back(std::move(f));
    closeFinishedFrames();
}

void AsyncDomReader::primitiveDone() {
    phase_ = Phase::Tag;
    // Values of up to 15 bytes live inside the leaf; longer ones on the heap.
    account(kLeafCost + (content_.size() > 15 ? content_.size() : 0));
    ber::Value v;
    try {
        v = ber::decodePrimitive(tag_, content_.data(), content_.size());
    } catch (const ber::DecodeError&) {
        reset();
        throw;
    }
    content_.clear();
    bool innerPosition = !stack_.empty() && stack_.back().kind == Frame::Kind::Outer;
    if (innerPosition) {
        Frame& o = stack_.back();
        if (!o.result) o.result = std::make_unique<dom::Leaf>(o.tag, tag_, std::move(v));
    } else {
        deliver(std::make_unique<dom::Leaf>(tag_, tag_, std::move(v)));
    }
    closeFinishedFrames();
}

void AsyncDomReader::deliver(std::unique_ptr<dom::Node> node) {
    if (stack_.empty()) {
        pos_ = 0;  // positions count from each top-level element
        if (node->isContainer()) onRootReady(std::move(node));
        rootElements_ = 0;
        rootBytes_ = 0;
        return;
    }
    Frame& f = stack_.back();
    // Only Inner frames take members (an Outer frame's child is its type TLV).
    onItemReady(*node);
    f.container->append(std::move(node));
}

void AsyncDomReader::closeTop() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.kind == Frame::Kind::Inner) {
        --containerDepth_;
        onContainerReady(*f.container);
        Frame& o = stack_.back();
        if (!o.result) o.result = std::move(f.container);
        return;
    }
    if (!f.result) account(kLeafCost);  // an empty wrapper still becomes a leaf
    std::unique_ptr<dom::Node> n = f.result ? std::move(f.result)
                                            : std::make_unique<dom::Leaf>(f.tag, ber::Tag::none(), ber::Value());
    deliver(std::move(n));
}

void AsyncDomReader::closeFinishedFrames() {
    while (!stack_.empty() && !stack_.back().indefinite && pos_ == stack_.back().end) closeTop();
}

// --- CapturingDomReader -----------------------------------------------------

CapturingDomReader::CapturingDomReader() : AsyncDomReader(glow::GlowNodeFactory::instance()) {}
CapturingDomReader::CapturingDomReader(RootLimits limits)
    : AsyncDomReader(glow::GlowNodeFactory::instance(), limits) {}
CapturingDomReader::~CapturingDomReader() { clear(); }

const dom::Node* CapturingDomReader::front() const {
    return readyRoots_.empty() ? nullptr : readyRoots_.front().get();
}

void CapturingDomReader::popFront() { dropOldest(); }

void CapturingDomReader::dropOldest() {
    if (readyRoots_.empty()) return;
    readyRoots_.pop_front();
    queuedBytes_ -= rootSizes_.front();
    rootSizes_.pop_front();
}

std::unique_ptr<dom::Node> CapturingDomReader::takeFront() {
    if (readyRoots_.empty()) return nullptr;
    auto p = std::move(readyRoots_.front());
    dropOldest();
    return p;
}

void CapturingDomReader::clear() {
    readyRoots_.clear();
    rootSizes_.clear();
    queuedBytes_ = 0;
}

void CapturingDomReader::onRootReady(std::unique_ptr<dom::Node> root) {
    std::size_t size = rootBytes();
    if (readyRoots_.size() > kMaxRoots - 1) dropOldest();
    const std::size_t budget = 4 * rootLimits().maxBytes;
    while (!readyRoots_.empty() && queuedBytes_ + size > budget) dropOldest();
    try {
        rootSizes_.push_back(size);
        try {
            readyRoots_.push_back(std::move(root));
        } catch (...) {
            rootSizes_.pop_back();
            throw;
        }
        queuedBytes_ += size;
    } catch (const std::bad_alloc&) {
        // the root is destroyed with its holder
    }
}

}  // namespace zoduraz::ember
