// libFuzzer target for the Ember+ receive path: S101 decoder, message handler,
// incremental BER/Glow reader and the tree analysis over whatever decodes.
// Built and run by fuzz/run.sh (clang++ -fsanitize=fuzzer,address,undefined).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ember_client/flat.hpp"
#include "ember_client/client.hpp"
#include "ember_client/tree_analysis.hpp"
#include "ember_client/wire.hpp"

using namespace zoduraz::ember_client;

namespace {

void analyse(CapturingDomReader& reader) {
    std::vector<EmberParamInfo> params;
    EmberParamIndex index;
    EmberNodeNames names;
    std::set<EmberOid> pending = {{1}, {1, 1}}, visited;
    std::vector<EmberOid> next;
    std::vector<std::unique_ptr<dom::Node>> roots;
    while (auto root = reader.takeFront()) {
        try {
            absorbDiscoveryReply(*root, params, index, names, pending, visited, next);
        } catch (const Exception&) {
            // a missing number or path: the reply is dropped, as discovery does
        }
        dumpElementTree(*root, "", 0, LogSink([](int, const std::string&) {}));
        roots.push_back(std::move(root));
    }
    DeviceIdentity id = readDeviceIdentity(params, names);
    (void)describeDeviceIdentity(id);
    // The nodes still pending count as given up on, as after their retry.
    auto channels = buildChannelStates(params, names, id.vendor, {pending.begin(), pending.end()});
    const ChannelPathIndex paths(channels);
    // The same roots as updates of the session, then the page's event.
    for (const auto& root : roots) {
        std::vector<EmberParamInfo> update;
        try {
            collectParameters(*root, update, 0, {});
        } catch (const Exception&) {
            continue;  // the session drops such a root
        }
        for (const auto& p : update) {
            (void)applyParamUpdate(channels, p);
            (void)paths.apply(channels, p);
        }
    }
    std::vector<EmberSkippedNode> skipped;
    for (const EmberOid& l : pending) skipped.push_back({l, "skipped"});
    (void)buildStateJson("fuzz", channels, true, false, "", id, skipped);
}

void feedFrames(const std::uint8_t* data, std::size_t size) {
    CapturingDomReader reader;
    SocketHolder none;
    ReceiveContext ctx(reader, none);
    auto handler = [](const std::uint8_t* a, const std::uint8_t* b, ReceiveContext& c) { handleS101Message(c, a, b); };
    // Two pieces, so that state carried between reads is exercised.
    std::size_t cut = size ? data[0] % (size + 1) : 0;
    ctx.decoder.read(data, data + cut, handler, ctx);
    ctx.decoder.read(data + cut, data + size, handler, ctx);
    analyse(reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // 1. The input as bytes from the socket.
    feedFrames(data, size);
    // 2. The input as the payload of a well-formed EmBER frame (gets past the CRC).
    Bytes framed = encodeS101Frame(data, size);
    feedFrames(framed.data(), framed.size());
    // 3. The input split into a multi-packet message.
    if (size > 2) {
        std::size_t a = size / 3, b = 2 * size / 3;
        Bytes wire = encodeS101Packet(0x80, data, a);
        Bytes mid = encodeS101Packet(0x00, data + a, b - a);
        Bytes last = encodeS101Packet(0x40, data + b, size - b);
        wire.insert(wire.end(), mid.begin(), mid.end());
        wire.insert(wire.end(), last.begin(), last.end());
        feedFrames(wire.data(), wire.size());
    }
    // The input as a surface's address text.
    (void)parseEmberAddress(std::string(reinterpret_cast<const char*>(data), size));
    // 4. The input straight into the BER reader, byte by byte, recovering after errors.
    CapturingDomReader reader;
    for (std::size_t i = 0; i < size; ++i) {
        try {
            reader.read(data[i]);
        } catch (const ber::DecodeError&) {}
    }
    analyse(reader);
    // 5. The input over and over into a reader with small root limits, in
    //    so that a root that keeps growing (an indefinite length that never
    //    ends) reaches the bounds of elements and memory.
    CapturingDomReader bounded(RootLimits{256, 16 * 1024});
    for (int round = 0; round < 16; ++round) {
        for (std::size_t i = 0; i < size; ++i) {
            try {
                bounded.read(data[i]);
            } catch (const ber::DecodeError&) {}
        }
    }
    analyse(bounded);
    return 0;
}
