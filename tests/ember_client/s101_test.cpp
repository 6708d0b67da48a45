#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ember_client/s101.hpp"
#include "test_util.hpp"

using namespace zoduraz::ember_client;
using zoduraz::ember_client::test::fromHex;
using zoduraz::ember_client::test::hex;

namespace {
struct Collect {
    std::vector<Bytes> frames;
    int dropped = 0;
    void onS101FrameDropped() { ++dropped; }
};
void collect(const std::uint8_t* f, const std::uint8_t* l, Collect& c) { c.frames.emplace_back(f, l); }

Collect decodeAll(const Bytes& wire, S101Decoder* dec = nullptr) {
    S101Decoder local;
    S101Decoder& d = dec ? *dec : local;
    Collect c;
    d.read(wire.data(), wire.data() + wire.size(), collect, c);
    return c;
}
}  // namespace

TEST(S101Crc, TableAndCheckValue) {
    EXPECT_EQ(s101CrcTable()[0], 0x0000);
    EXPECT_EQ(s101CrcTable()[1], 0x1189);
    EXPECT_EQ(s101CrcTable()[255], 0x0F78);
    const std::string check = "123456789";
    // CRC-16/X-25 check value.
    EXPECT_EQ(s101Crc(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x906E);
}

TEST(S101Encode, KeepAliveVectors) {
    EXPECT_EQ(hex(encodeS101KeepAliveRequest()), "FE 00 0E 01 01 94 E4 FF");
    EXPECT_EQ(hex(encodeS101KeepAliveResponse()), "FE 00 0E 02 01 FD DC CE FF");
    EXPECT_EQ(encodeS101KeepAlive(1), encodeS101KeepAliveRequest());
}

TEST(S101Encode, EmptyEmberFrame) {
    EXPECT_EQ(hex(encodeS101Frame(nullptr, 0)), "FE 00 0E 00 01 C0 01 02 32 02 B5 C1 FF");
}

TEST(S101Encode, EscapesEveryByteFromF8) {
    for (int b = 0; b < 256; ++b) {
        std::uint8_t byte = static_cast<std::uint8_t>(b);
        Bytes frame = encodeS101Frame(&byte, 1);
        // Content starts after FE and the nine header bytes.
        ASSERT_EQ(frame[0], 0xFE);
        if (b >= 0xF8) {
            EXPECT_EQ(frame[10], 0xFD) << b;
            EXPECT_EQ(frame[11], static_cast<std::uint8_t>(b ^ 0x20)) << b;
        } else {
            EXPECT_EQ(frame[10], byte) << b;
        }
        // Between the delimiters only escapes (FD + a byte below F8) are at or above F8.
        for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
            if (frame[i] >= 0xF8) {
                EXPECT_EQ(frame[i], 0xFD) << b;
                ASSERT_LT(i + 2, frame.size());
                EXPECT_LT(frame[i + 1], 0xF8) << b;
                ++i;
            }
        }
        // And it decodes back.
        Collect c = decodeAll(frame);
        ASSERT_EQ(c.frames.size(), 1u) << b;
        ASSERT_EQ(c.frames[0].size(), 10u);
        EXPECT_EQ(c.frames[0][9], byte);
    }
}

TEST(S101Encode, FdIsEscapedF7IsNot) {
    std::uint8_t payload[] = {0xFD, 0xF7};
    Bytes f = encodeS101Frame(payload, 2);
    EXPECT_EQ(f[10], 0xFD);
    EXPECT_EQ(f[11], 0xDD);
    EXPECT_EQ(f[12], 0xF7);
    // The CRC counts the unescaped value.
    Bytes content = {0x00, 0x0E, 0x00, 0x01, 0xC0, 0x01, 0x02, 0x32, 0x02, 0xFD, 0xF7};
    std::uint16_t crc = s101Crc(content.data(), content.size());
    EXPECT_EQ(encodeS101Content(content.data(), content.size()), f);
    Collect c = decodeAll(f);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], content);
    (void)crc;
}

TEST(S101Decode, KeepAlivesAndEmptyFrame) {
    Collect c = decodeAll(fromHex("FE 00 0E 01 01 94 E4 FF FE 00 0E 02 01 FD DC CE FF"));
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(hex(c.frames[0]), "00 0E 01 01");
    EXPECT_EQ(hex(c.frames[1]), "00 0E 02 01");
    // FE 00 00 FF: content 00 00 is just a CRC ... reaches the handler with no bytes only if it checks.
    Bytes zeroCrc = encodeS101Content(nullptr, 0);
    EXPECT_EQ(hex(zeroCrc), "FE 00 00 FF");
    Collect e = decodeAll(zeroCrc);
    ASSERT_EQ(e.frames.size(), 1u);
    EXPECT_TRUE(e.frames[0].empty());
}

TEST(S101Decode, BadCrcDroppedNextGoodFrameHandled) {
    Bytes bad = encodeS101KeepAliveRequest();
    bad[5] ^= 0x01;
    Bytes wire = bad;
    Bytes good = encodeS101KeepAliveResponse();
    wire.insert(wire.end(), good.begin(), good.end());
    Collect c = decodeAll(wire);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(hex(c.frames[0]), "00 0E 02 01");
    EXPECT_EQ(c.dropped, 1);
}

TEST(S101Decode, BytesOutsideFramesIgnored) {
    Bytes wire = fromHex("00 11 22 FD");
    Bytes ka = encodeS101KeepAliveRequest();
    wire.insert(wire.end(), ka.begin(), ka.end());
    wire.push_back(0x33);
    wire.insert(wire.end(), ka.begin(), ka.end());
    Collect c = decodeAll(wire);
    EXPECT_EQ(c.frames.size(), 2u);
}

TEST(S101Decode, BeginInsideFrameRestarts) {
    Bytes wire = fromHex("FE 00 0E 01");
    Bytes ka = encodeS101KeepAliveRequest();
    wire.insert(wire.end(), ka.begin(), ka.end());
    Collect c = decodeAll(wire);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(hex(c.frames[0]), "00 0E 01 01");
}

TEST(S101Decode, SplitAtEveryByte) {
    std::vector<std::uint8_t> payload;
    for (int i = 0; i < 300; ++i) payload.push_back(static_cast<std::uint8_t>(i * 7));
    Bytes frame = encodeS101Frame(payload.data(), payload.size());
    for (std::size_t cut = 0; cut <= frame.size(); ++cut) {
        S101Decoder d;
        Collect c;
        d.read(frame.data(), frame.data() + cut, collect, c);
        EXPECT_TRUE(c.frames.empty() || cut == frame.size());
        d.read(frame.data() + cut, frame.data() + frame.size(), collect, c);
        ASSERT_EQ(c.frames.size(), 1u) << cut;
        EXPECT_EQ(c.frames[0].size(), 9 + payload.size());
    }
    // One byte per call.
    S101Decoder d;
    Collect c;
    for (std::size_t i = 0; i < frame.size(); ++i) d.read(&frame[i], &frame[i] + 1, collect, c);
    EXPECT_EQ(c.frames.size(), 1u);
}

TEST(S101Decode, NonEscapingFrame) {
    // F8, lengthSize 1, length 4, then four bytes delivered as they are.
    Collect c = decodeAll(fromHex("F8 01 04 00 0E 02 01"));
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(hex(c.frames[0]), "00 0E 02 01");
    // lengthSize 0: an empty message at once.
    Collect e = decodeAll(fromHex("F8 00"));
    ASSERT_EQ(e.frames.size(), 1u);
    EXPECT_TRUE(e.frames[0].empty());
    // Two length bytes, FE inside is plain data there.
    Collect f = decodeAll(fromHex("F8 02 00 03 FE FF FD"));
    ASSERT_EQ(f.frames.size(), 1u);
    EXPECT_EQ(hex(f.frames[0]), "FE FF FD");
}

TEST(S101Decode, OversizeFramesAreDropped) {
    // A non-escaping frame announcing 5 MiB is refused at once.
    Collect c = decodeAll(fromHex("F8 03 50 00 00 00 0E 01 01"));
    EXPECT_TRUE(c.frames.empty());
    EXPECT_EQ(c.dropped, 1);
    // An escaped frame growing beyond 4 MiB is dropped and the next one decodes.
    S101Decoder d;
    Collect big;
    Bytes start = {0xFE};
    d.read(start.data(), start.data() + 1, collect, big);
    Bytes chunk(64 * 1024, 0x11);
    for (int i = 0; i < 65; ++i) d.read(chunk.data(), chunk.data() + chunk.size(), collect, big);
    EXPECT_EQ(big.dropped, 1);
    EXPECT_LT(d.bufferedBytes(), chunk.size());
    Bytes ka = encodeS101KeepAliveRequest();
    d.read(ka.data(), ka.data() + ka.size(), collect, big);
    ASSERT_EQ(big.frames.size(), 1u);
    EXPECT_EQ(hex(big.frames[0]), "00 0E 01 01");
}

TEST(S101Encode, PacketFlags) {
    std::uint8_t p[] = {0x60, 0x00};
    Bytes f = encodeS101Packet(0x80, p, 2);
    Collect c = decodeAll(f);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0][4], 0x80);
}
