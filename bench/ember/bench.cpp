// Benchmark (not a test): decode throughput of a large Glow tree in MB/s,
// ember_client next to emberplus-connection's decoder on the same bytes in the
// same run. peer.js builds the tree (thousands of parameters), writes its BER
// bytes and S101 frames and times its own decoder; this program times
//   - the incremental BER reader alone (bytes -> Glow DOM),
//   - S101 decoder + message handler + reader (wire bytes -> Glow DOM),
//   - the same plus collectParameters / collectNodes (wire -> parameter list);
// and how many times faster than emberplus-connection the first two are.
//
//   ember_bench [channels] [iterations]    (defaults: 400 channels = 5601 parameters, 20 runs)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ember_client/tree_analysis.hpp"
#include "ember_client/wire.hpp"
#include "peer_bench.hpp"
#include "report.hpp"

using namespace zoduraz::ember_client;
using peerbench::bestMs;
using peerbench::jsonField;

int main(int argc, char** argv) {
    int channels = argc > 1 ? std::atoi(argv[1]) : 400;
    int iterations = argc > 2 ? std::atoi(argv[2]) : 20;
    std::string out = std::string(EMBER_BENCH_OUT);
    std::string cmd = "node '" + std::string(EMBER_BENCH_DIR) + "/peer.js' '" + out + "' " + std::to_string(channels) +
                      " " + std::to_string(iterations);
    std::string peer = peerbench::runPeer(cmd, "ember");
    if (peer.empty()) return 1;
    Bytes ber = peerbench::readFile<Bytes>(out + "/tree.ber");
    Bytes wire = peerbench::readFile<Bytes>(out + "/tree.s101");

    std::size_t roots = 0, params = 0;
    double berMs = bestMs(iterations, [&] {
        CapturingDomReader reader;
        reader.read(ber.data(), ber.data() + ber.size());
        roots = reader.size();
    });
    auto decodeWire = [&](bool analyse) {
        CapturingDomReader reader;
        SocketHolder none;
        ReceiveContext ctx(reader, none);
        ctx.decoder.read(
            wire.data(), wire.data() + wire.size(),
            [](const std::uint8_t* a, const std::uint8_t* b, ReceiveContext& c) { handleS101Message(c, a, b); }, ctx);
        if (analyse) {
            std::vector<EmberParamInfo> ps;
            std::vector<EmberOid> nodes;
            EmberNodeNames names;
            while (auto r = reader.takeFront()) {
                collectParameters(*r, ps, 0, {});
                collectNodes(*r, nodes, &names, 0, {});
            }
            params = ps.size();
        }
    };
    double wireMs = bestMs(iterations, [&] { decodeWire(false); });
    double fullMs = bestMs(iterations, [&] { decodeWire(true); });

    auto mbps = [](std::size_t bytes, double ms) { return bytes / 1e6 / (ms / 1e3); };
    std::printf("Ember+ decode of one Glow tree: %zu parameters, %zu BER bytes, %zu S101 bytes in %.0f packets\n",
                params, ber.size(), wire.size(), jsonField(peer, "frames"));
    std::printf("%-44s %10s %10s\n", "", "ms (best)", "MB/s");
    std::printf("%-44s %10.2f %10.1f\n", "ember_client  BER -> DOM", berMs, mbps(ber.size(), berMs));
    std::printf("%-44s %10.2f %10.1f\n", "ember_client  S101 + BER -> DOM", wireMs, mbps(wire.size(), wireMs));
    std::printf("%-44s %10.2f %10.1f\n", "ember_client  S101 + BER -> parameter list", fullMs,
                mbps(wire.size(), fullMs));
    std::printf("%-44s %10.2f %10.1f\n", "emberplus-connection  berDecode", jsonField(peer, "berMs"),
                jsonField(peer, "berMBps"));
    std::printf("%-44s %10.2f %10.1f\n", "emberplus-connection  S101Codec + berDecode", jsonField(peer, "wireMs"),
                jsonField(peer, "wireMBps"));
    // The same work on both sides (the same bytes to a tree of values), in this run.
    std::printf("%-44s %10s %9.1fx\n", "ember_client faster, BER -> DOM", "", jsonField(peer, "berMs") / berMs);
    std::printf("%-44s %10s %9.1fx\n", "ember_client faster, S101 + BER -> DOM", "",
                jsonField(peer, "wireMs") / wireMs);
    zoduraz::bench::report("Ember+ BER decode", "ms", berMs, "emberplus-connection", jsonField(peer, "berMs"));
    zoduraz::bench::report("Ember+ S101+BER decode", "ms", wireMs, "emberplus-connection", jsonField(peer, "wireMs"));
    if (roots != 1 || params == 0) {
        std::fprintf(stderr, "unexpected decode result: %zu roots, %zu parameters\n", roots, params);
        return 1;
    }
    return 0;
}
