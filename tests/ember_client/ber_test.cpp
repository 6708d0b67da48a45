/*
 * Checks BER encoding and decoding against fixed byte strings written as hex, then the incremental
 * reader that turns a byte stream into trees of nodes, and finally the memory those trees hold.
 * The small helpers work on contents bytes alone, without tag or length. The reader tests pass
 * bytes to decodeRoots or to a CapturingDomReader, whose finished roots wait in a queue. After a
 * refusal they also look at the state left behind, because the same reader must be idle and able
 * to decode the next root. The memory tests compare heap counters of the whole process, so they
 * take a baseline first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <malloc.h>
#include <random>

#include "ember_client/ber.hpp"
#include "ember_client/glow.hpp"
#include "ember_client/reader.hpp"
#include "test_util.hpp"

using namespace zoduraz::ember_client;
using zoduraz::ember_client::test::decodeRoots;
using zoduraz::ember_client::test::fromHex;
using zoduraz::ember_client::test::hex;

namespace {
// Gives the contents bytes alone, which is why 0.0 can come back as an empty string of bytes.
Bytes realBytes(double v) {
    Bytes c;
    ber::encodeRealContents(c, v);
    return c;
}
double realOf(const std::string& h) {
    Bytes b = fromHex(h);
    return ber::decodeReal(b.data(), b.size());
}
std::int64_t intOf(const std::string& h) {
    Bytes b = fromHex(h);
    return ber::decodeInteger(b.data(), b.size());
}
Bytes intBytes(std::int64_t v) {
    Bytes c;
    ber::encodeIntegerContents(c, v);
    return c;
}
}  // namespace

// Lengths up to 127 take one byte. From 128 on, the first byte is 80 plus the number of length
// bytes that follow: 256 becomes 82 01 00, and 0x123456 becomes 83 12 34 56.
TEST(BerLength, Forms) {
    Bytes b;
    ber::encodeLength(b, 0);
    ber::encodeLength(b, 127);
    ber::encodeLength(b, 128);
    ber::encodeLength(b, 256);
    ber::encodeLength(b, 0x123456);
    EXPECT_EQ(hex(b), "00 7F 81 80 82 01 00 83 12 34 56");
}

// Numbers up to 30 fit in the first byte: context 30, constructed, is 80 + 20 + 1E = BE. From 31
// on, the low five bits are all ones and the number follows in groups of seven bits: 200 = 1 * 128
// + 72 gives 81 48.
TEST(BerTag, HighNumbers) {
    Bytes b;
    ber::encodeTag(b, ber::Tag::context(30), true);
    ber::encodeTag(b, ber::Tag::context(31), true);
    ber::encodeTag(b, ber::Tag::application(200), false);
    EXPECT_EQ(hex(b), "BE BF 1F 5F 81 48");
}

TEST(BerInteger, SignExtendedAndMinimal) {
    EXPECT_EQ(intOf("FF"), -1);
    EXPECT_EQ(intOf("00 FF"), 255);
    EXPECT_EQ(intOf("80"), -128);
    EXPECT_EQ(intOf("FF FF 80"), -128);  // non-minimal
    EXPECT_EQ(intOf("00 00 00 05"), 5);  // non-minimal
    // Nine bytes are accepted here because the first only repeats the sign. What counts is whether
    // the value fits 64 bits, not how many bytes carry it.
    EXPECT_EQ(intOf("FF FF FF FF FF FF FF FF FF"), -1);
    EXPECT_EQ(intOf("7F FF FF FF FF FF FF FF"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(intOf("80 00 00 00 00 00 00 00"), std::numeric_limits<std::int64_t>::min());
    // This is 2 to the power of 64, which no longer fits, so it must be refused rather than cut to
    // 0.
    EXPECT_THROW(intOf("01 00 00 00 00 00 00 00 00"), ber::DecodeError);
    EXPECT_THROW(intOf(""), ber::DecodeError);
    EXPECT_EQ(hex(intBytes(0)), "00");
    EXPECT_EQ(hex(intBytes(127)), "7F");
    // The leading 00 is needed: 80 alone would read back as -128. For the same reason -129 takes
    // two bytes, FF 7F.
    EXPECT_EQ(hex(intBytes(128)), "00 80");
    EXPECT_EQ(hex(intBytes(-128)), "80");
    EXPECT_EQ(hex(intBytes(-129)), "FF 7F");
    EXPECT_EQ(hex(intBytes(-1200)), "FB 50");
    // The values sit at the edges where the byte count or the sign byte changes, up to both ends
    // of the 64-bit range.
    for (std::int64_t v : {0LL, 1LL, -1LL, 255LL, 256LL, -256LL, 65535LL, -6000LL, 2147483647LL, -2147483648LL,
                           std::numeric_limits<long long>::max(), std::numeric_limits<long long>::min()}) {
        Bytes c = intBytes(v);
        EXPECT_EQ(ber::decodeInteger(c.data(), c.size()), v);
    }
}

TEST(BerReal, FieldLayout) {
    // Mantissa read as 1.xxx, exponent the IEEE unbiased one.
    EXPECT_EQ(hex(realBytes(1.0)), "80 00 01");
    // 80 is the preamble, 00 the exponent, and 03 the mantissa: binary 11, read as 1.1, is 1.5.
    EXPECT_EQ(hex(realBytes(1.5)), "80 00 03");
    EXPECT_EQ(hex(realBytes(-2.0)), "C0 01 01");
    // The exponent -4 is the single byte FC. Trailing zero bits of the mantissa are dropped, so
    // the 53-bit 1999999999999A is halved to 0CCCCCCCCCCCCD.
    EXPECT_EQ(hex(realBytes(0.1)), "80 FC 0C CC CC CC CC CC CD");
    // -12 is -1.5 * 2^3: the sign bit turns 80 into C0, the exponent is 03, and the mantissa is 03
    // as for 1.5.
    EXPECT_EQ(hex(realBytes(-12.0)), "C0 03 03");
    // Zero has no contents at all, and the decoder must read empty contents back as 0.0.
    EXPECT_EQ(hex(realBytes(0.0)), "");
    EXPECT_EQ(hex(realBytes(std::numeric_limits<double>::infinity())), "40");
    EXPECT_EQ(hex(realBytes(-std::numeric_limits<double>::infinity())), "41");
    EXPECT_EQ(hex(realBytes(std::nan(""))), "42");
    // Two exponent bytes are announced in the preamble.
    EXPECT_EQ(hex(realBytes(1e300)).substr(0, 8), "81 03 E4");
    // A textbook X.690 reading of 80 00 03 would give 3.0; the field's layout gives 1.5.
    EXPECT_EQ(realOf("80 00 03"), 1.5);
    EXPECT_EQ(realOf("C0 03 03"), -12.0);
    EXPECT_EQ(realOf(""), 0.0);
    // 43 is minus zero. It compares equal to 0.0, so only the sign bit can tell the two apart; NaN
    // in turn equals nothing, hence isnan.
    EXPECT_TRUE(std::signbit(realOf("43")));
    EXPECT_TRUE(std::isnan(realOf("42")));
    EXPECT_EQ(realOf("40"), std::numeric_limits<double>::infinity());
    // Leading zero mantissa bytes and a scale factor change nothing in this layout.
    EXPECT_EQ(realOf("80 00 00 03"), 1.5);
    // 84 is the preamble 80 with the scale bits set to 1. The result must stay 1.5 and not double.
    EXPECT_EQ(realOf("84 00 03"), 1.5);
    // Decimal form.
    EXPECT_EQ(realOf("03 31 32 2E 35 45 30"), 12.5);
    // A binary preamble with no exponent after it is refused, and so is B0, whose base bits hold
    // the reserved value 11.
    EXPECT_THROW(realOf("80"), ber::DecodeError);
    EXPECT_THROW(realOf("B0 00 01"), ber::DecodeError);
}

TEST(BerReal, RoundTripsExactly) {
    std::mt19937_64 rng(42);
    std::vector<double> values = {1.0,
                                  -1.0,
                                  0.5,
                                  3.0,
                                  -12.345,
                                  1.0 / 3.0,
                                  100.0,
                                  -60.0,
                                  10.0,
                                  1e-300,
                                  1e300,
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::denorm_min(),
                                  5e-320,
                                  123456789.123};
    // Random bit patterns reach exponents and mantissas that the list above does not. The fixed
    // seed repeats the same values in each run, so a failure can be reproduced.
    for (int i = 0; i < 2000; ++i) {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // NaN would fail the comparison below even after a correct round trip, since it is unequal
        // to itself; infinities are checked in the layout test.
        if (std::isfinite(d)) values.push_back(d);
    }
    for (double v : values) {
        Bytes c = realBytes(v);
        double back = ber::decodeReal(c.data(), c.size());
        EXPECT_EQ(back, v) << hex(c);
    }
}

// Each number stands alone in groups of seven bits, with the high bit set on all but its last
// byte: 128 is 81 00 and 16384 is 81 80 00. The first two numbers are not merged into one byte as
// in an absolute OID.
TEST(BerOid, RelativeOid) {
    Bytes c;
    ber::encodeOidContents(c, {1, 127, 128, 16384, 0xFFFFFFFFu});
    EXPECT_EQ(hex(c), "01 7F 81 00 81 80 00 8F FF FF FF 7F");
    EXPECT_EQ(ber::decodeOid(c.data(), c.size()), (ber::ObjectIdentifier{1, 127, 128, 16384, 0xFFFFFFFFu}));
    // The two 80 bytes are leading groups of zero, so 80 80 05 is simply 5.
    Bytes nonMinimal = fromHex("80 80 05 02");
    EXPECT_EQ(ber::decodeOid(nonMinimal.data(), nonMinimal.size()), (ber::ObjectIdentifier{5, 2}));
    // 82 announces another byte and the input ends there, so the number is incomplete and must not
    // be returned as 2.
    Bytes open = fromHex("01 82");
    EXPECT_THROW(ber::decodeOid(open.data(), open.size()), ber::DecodeError);
}

TEST(BerValue, PrimitivesDecode) {
    // Decodes contents under a universal tag number, so the cases below differ only in the type
    // and the bytes.
    auto dec = [](std::uint32_t t, const std::string& h) {
        Bytes b = fromHex(h);
        return ber::decodePrimitive(ber::Tag::universal(t), b.data(), b.size());
    };
    EXPECT_EQ(dec(1, "FF").asBoolean(), true);
    EXPECT_EQ(dec(1, "01").asBoolean(), true);
    EXPECT_EQ(dec(1, "00").asBoolean(), false);
    EXPECT_THROW(dec(1, ""), ber::DecodeError);
    EXPECT_EQ(dec(12, "48 C3 A9").asString(), "H\xC3\xA9");
    EXPECT_EQ(dec(12, "").asString(), "");
    EXPECT_EQ(dec(4, "01 02").kind(), ber::Value::Kind::Octets);
    EXPECT_EQ(dec(5, "").kind(), ber::Value::Kind::Null);
    EXPECT_EQ(dec(13, "01 02").asOid(), (ber::ObjectIdentifier{1, 2}));
    EXPECT_EQ(dec(10, "03").asInteger(), 3);
    // A type that has no kind of its own is kept as Raw instead of being refused.
    EXPECT_EQ(dec(30, "00 41").kind(), ber::Value::Kind::Raw);
}

// The kind held by the Value picks the tag. In order: 01 01 FF, 02 02 FB 50, 0C 02 61 62, 05 00,
// 0D 02 01 02 and 09 03 80 00 03. Text goes out as a UTF-8 string, and an identifier as a relative
// OID.
TEST(BerValue, EncodeTlv) {
    Bytes b;
    ber::encodeValue(b, ber::Value(true));
    ber::encodeValue(b, ber::Value(-1200));
    ber::encodeValue(b, ber::Value(std::string("ab")));
    ber::encodeValue(b, ber::Value(ber::Null{}));
    ber::encodeValue(b, ber::Value(ber::ObjectIdentifier{1, 2}));
    ber::encodeValue(b, ber::Value(1.5));
    EXPECT_EQ(hex(b), "01 01 FF 02 02 FB 50 0C 02 61 62 05 00 0D 02 01 02 09 03 80 00 03");
}

// --- the incremental reader --------------------------------------------------

TEST(BerReader, DefiniteTree) {
    glow::RootElementCollection root;
    auto& n = root.add<glow::Node>(5);
    glow::setContentString(n, 0, "Channels");
    Bytes ber = dom::encodeNode(root);
    // Eleven characters are the first four bytes. The text "Channels" takes 10 bytes with its
    // header; its three wrappers make that 16, the number adds 5, and the two headers around the
    // node add 4. That gives 25 (19), and 27 (1B) with the header of the collection.
    EXPECT_EQ(hex(ber).substr(0, 11), "60 1B 6B 19");
    auto roots = decodeRoots(ber);
    ASSERT_EQ(roots.size(), 1u);
    const auto& r = static_cast<const dom::Container&>(*roots[0]);
    EXPECT_EQ(r.tag(), ber::Tag::application(0));
    EXPECT_EQ(r.typeTag(), ber::Tag::application(11));
    ASSERT_EQ(r.size(), 1u);
    const glow::Node* node = glow::asNode(*r.members()[0]);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->number(), 5);
    EXPECT_EQ(node->identifier().value(), "Channels");
    // Encoding the decoded tree again must give the same bytes, so nothing was lost or reordered
    // on the way.
    EXPECT_EQ(dom::encodeNode(*roots[0]), ber);
}

// Seven containers open with length 80, and seven pairs of 00 00 close them from the inside out.
// The number keeps a definite wrapper, A0 03, so both forms occur in one tree.
TEST(BerReader, IndefiniteLengths) {
    auto roots =
        decodeRoots(fromHex("60 80 6B 80 A0 80 63 80 A0 03 02 01 05 A1 80 31 80 A0 80 0C 01 78 00 00"
                            " 00 00 00 00 00 00 00 00 00 00 00 00"));
    ASSERT_EQ(roots.size(), 1u);
    const auto& r = static_cast<const dom::Container&>(*roots[0]);
    const glow::Node* node = glow::asNode(*r.members().at(0));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->number(), 5);
    EXPECT_EQ(node->identifier().value(), "x");
}

// The outer length 0A covers the 3 bytes 6B 81 07 and the 7 bytes of the member. Padded lengths
// must be read by their value, not refused.
TEST(BerReader, NonMinimalLengthsAndHighTags) {
    // [APP 0] with a 4-byte length, [APP 11] with 0x81, a member [CTX 200] holding INTEGER 7.
    auto roots = decodeRoots(fromHex("60 84 00 00 00 0A 6B 81 07 BF 81 48 03 02 01 07"));
    ASSERT_EQ(roots.size(), 1u);
    const auto& r = static_cast<const dom::Container&>(*roots[0]);
    const dom::Leaf* leaf = r.findLeaf(ber::Tag::context(200));
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->value().asInteger(), 7);
}

// Two messages back to back in one buffer: the reader must end the first root exactly at its
// length and start a new one with the next byte.
TEST(BerReader, ManyRootsInOneStream) {
    glow::RootElementCollection a, b;
    a.add<glow::Command>(32, -1);
    b.add<glow::Node>(1);
    Bytes s = dom::encodeNode(a);
    Bytes t = dom::encodeNode(b);
    s.insert(s.end(), t.begin(), t.end());
    auto roots = decodeRoots(s);
    ASSERT_EQ(roots.size(), 2u);
    const auto& r0 = static_cast<const dom::Container&>(*roots[0]);
    const glow::Command* cmd = glow::asCommand(*r0.members()[0]);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->number(), 32);
    EXPECT_EQ(cmd->dirFieldMask().value(), -1);
}

TEST(BerReader, LengthAbove16MiBRefusedAndReset) {
    CapturingDomReader r;
    // The length 01 00 00 01 is 16,777,217, one more than 16 MiB. No contents follow, so the
    // refusal has to come from the header alone, before the reader waits for or stores anything.
    Bytes bad = fromHex("60 84 01 00 00 01");
    EXPECT_THROW(r.read(bad.data(), bad.data() + bad.size()), ber::DecodeError);
    EXPECT_TRUE(r.isIdle());
    glow::RootElementCollection ok;
    ok.add<glow::Node>(1);
    Bytes good = dom::encodeNode(ok);
    r.read(good.data(), good.data() + good.size());
    EXPECT_EQ(r.size(), 1u);
}

TEST(BerReader, NestingDeeperThan64Refused) {
    auto nested = [](int levels) {
        // levels times [CTX 0] { [UNIVERSAL SEQUENCE] { ... } } with indefinite lengths.
        Bytes b;
        for (int i = 0; i < levels; ++i) {
            b.push_back(0xA0);
            b.push_back(0x80);
            b.push_back(0x30);
            b.push_back(0x80);
        }
        // Each level opened two containers, so it needs two end-of-contents pairs. The 64 accepted
        // levels are therefore 128 nested containers, closed by 128 pairs.
        for (int i = 0; i < levels * 2; ++i) {
            b.push_back(0);
            b.push_back(0);
        }
        return b;
    };
    {
        CapturingDomReader r;
        Bytes b = nested(64);
        r.read(b.data(), b.data() + b.size());
        EXPECT_EQ(r.size(), 1u);
    }
    {
        CapturingDomReader r;
        Bytes b = nested(65);
        EXPECT_THROW(r.read(b.data(), b.data() + b.size()), ber::DecodeError);
        EXPECT_TRUE(r.isIdle());
    }
    {
        // Very deep input never overflows the stack: it is refused at level 65.
        CapturingDomReader r;
        Bytes b = nested(100000);
        EXPECT_THROW(r.read(b.data(), b.data() + b.size()), ber::DecodeError);
    }
}

TEST(BerReader, MalformedInputRaisesAndResets) {
    for (const char* h : {
             "60 03 6B 05 00",           // child runs past its parent
             "60 02 00 00",              // end-of-contents in a definite container
             "60 80 6B 80 02 80",        // indefinite primitive
             "60 80 A0 80 01 02 FF FF",  // boolean of two bytes
             "60 FF",                    // reserved length
             "00 00",                    // end-of-contents at top level
         }) {
        CapturingDomReader r;
        Bytes b = fromHex(h);
        // A merely unfinished root makes the reader wait for more bytes without an error, so each
        // of these inputs must be recognised as wrong from the bytes already given.
        EXPECT_THROW(r.read(b.data(), b.data() + b.size()), ber::DecodeError) << h;
        EXPECT_TRUE(r.isIdle()) << h;
    }
}

// A1 00 is a constructed element with nothing inside. It must show up as a leaf without a value,
// so that a lookup by tag finds it and the caller can test isNone.
TEST(BerReader, EmptyWrapperIsLeafWithoutValue) {
    auto roots = decodeRoots(fromHex("60 04 6B 02 A1 00"));
    ASSERT_EQ(roots.size(), 1u);
    const auto& r = static_cast<const dom::Container&>(*roots[0]);
    const dom::Leaf* l = r.findLeaf(ber::Tag::context(1));
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(l->value().isNone());
}

TEST(BerReader, QueueBoundedAt8192) {
    CapturingDomReader r;
    // One root more than the queue holds. Reading goes on without an error, and the oldest root
    // makes way for the newest.
    for (int i = 0; i < 8193; ++i) {
        glow::RootElementCollection root;
        root.add<glow::Node>(i);
        Bytes b = dom::encodeNode(root);
        r.read(b.data(), b.data() + b.size());
    }
    EXPECT_EQ(r.size(), 8192u);
    const auto& first = static_cast<const dom::Container&>(*r.front());
    EXPECT_EQ(glow::asNode(*first.members()[0])->number(), 1);  // number 0 was pushed out
}

namespace {
std::size_t heapInUse() {
    struct mallinfo2 mi = mallinfo2();
    // Large blocks that malloc maps directly are counted only in hblkhd, so both numbers are
    // needed to see all growth.
    return mi.uordblks + mi.hblkhd;
}

// Feeds `head` once and then `member` over and over (in chunks, as packets
// would bring it) until the reader refuses; returns the bytes fed, or 0 if
// it never refused within `maxFed`. `peak` gets the largest heap growth seen.
std::size_t feedUntilRefused(AsyncDomReader& r, const Bytes& head, const Bytes& member, std::size_t maxFed,
                             std::size_t& peak, std::string& why) {
    // Taken before the chunk is built, so the chunk's own memory counts towards the peak as well.
    std::size_t base = heapInUse();
    peak = 0;
    Bytes chunk;
    while (chunk.size() < 64 * 1024) chunk.insert(chunk.end(), member.begin(), member.end());
    std::size_t fed = 0;
    try {
        r.read(head.data(), head.data() + head.size());
        while (fed < maxFed) {
            r.read(chunk.data(), chunk.data() + chunk.size());
            fed += chunk.size();
            std::size_t now = heapInUse();
            // The sizes are unsigned: without this check, a heap smaller than at the start would
            // wrap to a huge peak.
            if (now > base) peak = std::max(peak, now - base);
        }
    } catch (const ber::DecodeError& e) {
        why = e.what();
        // fed counts only chunks that were read completely, so a refusal within the first one
        // would give 0, the value that means "never refused". The added 1 keeps the two apart.
        return fed + 1;
    }
    return 0;
}
}  // namespace

TEST(BerReader, OneRootIsBoundedInElementsAndMemory) {
    // head is fed once and member is repeated behind it. why is the exact text of the expected
    // error, so a refusal for another reason fails the case.
    struct Case {
        const char* name;
        const char* head;
        std::string member;
        const char* why;
    };
    // In the last case the outer length 00 FF FF F8 is 16,777,208, just under 16 MiB, and the
    // inner one is 6 less, the size of the inner header. Both pass the length check, so only the
    // element limit can stop this root.
    const Case cases[] = {
        // A root collection of indefinite length that never ends.
        {"endless small values", "60 80 6B 80", "A0 03 02 01 05", "root with more elements than its limit"},
        {"endless empty wrappers", "60 80 6B 80", "A0 00", "root with more elements than its limit"},
        {"endless nodes", "60 80 6B 80", "A0 07 63 05 A0 03 02 01 01", "root with more elements than its limit"},
        // Definite and legal (16 MiB), but made of tiny elements.
        {"16 MiB of tiny values", "60 84 00 FF FF F8 6B 84 00 FF FF F2", "A0 03 02 01 05",
         "root with more elements than its limit"},
    };
    for (const Case& c : cases) {
        CapturingDomReader r;
        std::size_t peak = 0;
        std::string why;
        std::size_t fed = feedUntilRefused(r, fromHex(c.head), fromHex(c.member), std::size_t{64} << 20, peak, why);
        ASSERT_GT(fed, 0u) << c.name << ": never refused";
        EXPECT_EQ(why, c.why) << c.name;
        // Twice the limit leaves room for memory that is measured here but does not belong to the
        // root, such as the chunk being fed.
        EXPECT_LT(peak, 2 * r.rootLimits().maxBytes) << c.name << ": heap grew by " << peak;
        EXPECT_TRUE(r.isIdle()) << c.name;
        // A refusal must also clear the count of the broken root; otherwise the next one would
        // start with part of its limit used up.
        EXPECT_EQ(r.rootElements(), 0u) << c.name;
        EXPECT_TRUE(r.empty()) << c.name;
        // The reader decodes the next root as usual.
        glow::RootElementCollection ok;
        ok.add<glow::Node>(1);
        Bytes good = dom::encodeNode(ok);
        r.read(good.data(), good.data() + good.size());
        EXPECT_EQ(r.size(), 1u) << c.name;
    }
}

TEST(BerReader, RootLimitsAreTheReadersOwn) {
    // Long texts reach the memory bound before the element bound.
    CapturingDomReader r(RootLimits{1000000, 1u << 20});
    // 40 is the 64 characters added below, and 42 adds the 2 header bytes of the text. 16,384 such
    // texts already carry 1 MiB of characters, far fewer than the 1,000,000 elements allowed.
    Bytes text = fromHex("A0 42 0C 40");
    text.insert(text.end(), 64, 'x');
    std::size_t peak = 0;
    std::string why;
    EXPECT_GT(feedUntilRefused(r, fromHex("60 80 6B 80"), text, std::size_t{16} << 20, peak, why), 0u);
    EXPECT_EQ(why, "root larger than its memory limit");
    // A tree within the limits decodes, and what it took is reported while it grows.
    CapturingDomReader small(RootLimits{10, 1u << 20});
    Bytes part = fromHex("60 80 6B 80 A0 03 02 01 05 A0 03 02 01 06");
    small.read(part.data(), part.data() + part.size());
    // Wrappers are not counted separately: 60 and 6B together are one element, and so is each A0
    // with its integer.
    EXPECT_EQ(small.rootElements(), 3u);  // the collection and two values
    EXPECT_GT(small.rootBytes(), 0u);
    // The two pairs close 6B and 60. Only then does the root enter the queue: the element count
    // starts again at 0, and the memory is reported by queuedBytes until popFront gives it back.
    Bytes end = fromHex("00 00 00 00");
    small.read(end.data(), end.data() + end.size());
    EXPECT_EQ(small.size(), 1u);
    EXPECT_EQ(small.rootElements(), 0u);
    EXPECT_GT(small.queuedBytes(), 0u);
    small.popFront();
    EXPECT_EQ(small.queuedBytes(), 0u);
}

// --- memory of decoded trees -------------------------------------------------

namespace {
// A reply whose values partly keep memory outside their leaves (a long text,
// paths, octets) and partly fit inside them.
void buildReply(glow::RootElementCollection& root) {
    auto& qn = root.add<glow::QualifiedNode>(ber::ObjectIdentifier{1, 2, 3, 400000});
    glow::setContentString(qn, 0, std::string(300, 'n'));
    auto& qp = qn.childrenForWrite().add<glow::QualifiedParameter>(ber::ObjectIdentifier{1, 2, 3, 400000, 7});
    glow::setContentString(qp, 0, "Fader");
    qp.setValue(ber::Value(ber::Octets{Bytes(100, 0xAB)}));
    root.add<glow::Node>(2);
}
Bytes replyBytes() {
    glow::RootElementCollection root;
    buildReply(root);
    return dom::encodeNode(root);
}
// What a caller may add to a tree, decoded or built: a heap element, leaves
// (enough to make the member list grow), and another tree as a member.
void addMembers(dom::Container& root, std::unique_ptr<dom::Node> other) {
    // The cast checks nothing, so the root passed in must really be a RootElementCollection,
    // whether it was built or decoded.
    static_cast<glow::RootElementCollection&>(root).add<glow::Node>(9);
    for (int i = 0; i < 9; ++i) root.appendLeaf(ber::Tag::context(5), ber::Value(std::string(20 + i, 'x')));
    root.append(std::move(other));
}
}  // namespace

TEST(BerReader, DecodedTreeOutlivesItsReader) {
    Bytes ber = replyBytes();
    // Declared outside the block so that the tree is still there after the reader has been
    // destroyed.
    std::unique_ptr<dom::Node> kept;
    {
        CapturingDomReader r;
        r.read(ber.data(), ber.data() + ber.size());
        kept = r.takeFront();
        // Another root stays queued and a third is cut off: both go with the reader.
        r.read(ber.data(), ber.data() + ber.size());
        r.read(ber.data(), ber.data() + ber.size() / 2);
        // Drops only the root that was cut off. The finished one stays queued, which is why the
        // size is 2 after the next full message.
        r.reset();
        // The reader decodes afresh after its reset.
        r.read(ber.data(), ber.data() + ber.size());
        EXPECT_EQ(r.size(), 2u);
        EXPECT_EQ(dom::encodeNode(*r.front()), ber);
    }
    ASSERT_TRUE(kept);
    // The tree still lies in arena memory and was not copied to the heap. Encoding it now reads
    // all of it, so its blocks must have outlived the reader.
    EXPECT_TRUE(kept->inArena());
    EXPECT_EQ(dom::encodeNode(*kept), ber);
    const auto* qn = glow::asQualifiedNode(*static_cast<const dom::Container&>(*kept).members().at(0));
    ASSERT_NE(qn, nullptr);
    EXPECT_EQ(qn->identifier().value(), std::string(300, 'n'));
    EXPECT_EQ(qn->path(), (ber::ObjectIdentifier{1, 2, 3, 400000}));
}

TEST(BerReader, DecodedTreesTakeMembersLikeBuiltOnesAndFreeEverything) {
    Bytes ber = replyBytes();
    // The lambda returns by value, so the root is moved out before the temporary list that held it
    // is destroyed.
    auto decodeOne = [&] { return std::move(decodeRoots(ber).at(0)); };
    // Built on the heap: the expected bytes.
    glow::RootElementCollection built;
    buildReply(built);
    auto builtOther = std::make_unique<glow::RootElementCollection>();
    buildReply(*builtOther);
    addMembers(built, std::move(builtOther));
    const Bytes expected = dom::encodeNode(built);

    auto round = [&] {
        // A decoded tree takes a heap element, leaves and another decoded tree...
        auto decoded = decodeOne();
        addMembers(static_cast<dom::Container&>(*decoded), decodeOne());
        EXPECT_EQ(dom::encodeNode(*decoded), expected);
        // ...and a heap tree takes a decoded one.
        glow::RootElementCollection holder;
        // The holder now owns the whole mix of heap and arena nodes, and its destruction at the
        // end of the round has to release all of it.
        holder.append(std::move(decoded));
        EXPECT_EQ(holder.size(), 1u);
    };
    // One round runs before the baseline, so memory that is allocated once and then kept does not
    // look like a leak.
    round();
    // Deleting the roots releases every block, list and value, however mixed.
    std::size_t before = heapInUse();
    for (int i = 0; i < 200; ++i) round();
    std::size_t after = heapInUse();
    // 16 KiB over 200 rounds is about 82 bytes a round. Losing just the 100 octets of one reply
    // each time would add 20,000 bytes and fail.
    EXPECT_LT(after, before + 16 * 1024) << "heap grew by " << (after - before) << " bytes over 200 rounds";
}
