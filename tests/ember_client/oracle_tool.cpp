// Helper for the cross-codec oracle scripts (tests/peers/ember):
//   oracle_tool decode           S101 wire bytes on stdin -> one JSON object per decoded root
//   oracle_tool build            request lines on stdin -> one hex S101 frame per line
//   oracle_tool client HOST PORT talks to a real provider and prints what it found (JSON)
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ember_client/glow.hpp"
#include "ember_client/tree_analysis.hpp"
#include "ember_client/wire.hpp"

using namespace zoduraz::ember_client;

namespace {

// Bytes from 0x80 up are copied as they are, so UTF-8 text stays UTF-8. The loop variable must be
// unsigned: as a signed char such a byte would be negative and fall into the control character
// branch.
std::string jsonString(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            o += buf;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

// JSON has no literal for NaN or the infinities, so these go out as strings and a reader must
// accept both kinds. Seventeen significant digits let a finite double be read back exactly.
std::string jsonNumber(double v) {
    if (std::isnan(v)) return "\"NaN\"";
    if (std::isinf(v)) return v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Dotted and quoted: {1, 2, 1} gives "1.2.1", and an empty path gives "".
std::string jsonOid(const EmberOid& oid) {
    std::string s = "\"";
    for (std::size_t i = 0; i < oid.size(); ++i) {
        if (i) s += '.';
        s += std::to_string(oid[i]);
    }
    return s + "\"";
}

// The three value fields and both limits are written whatever the type, so the reader has to pick
// by valueType and hasRange.
std::string paramJson(const EmberParamInfo& p) {
    std::ostringstream o;
    o << "{\"oid\":" << jsonOid(p.oid) << ",\"identifier\":" << jsonString(p.identifier)
      << ",\"valueType\":" << p.valueType << ",\"realValue\":" << jsonNumber(p.realValue)
      << ",\"intValue\":" << p.intValue << ",\"boolValue\":" << (p.boolValue ? "true" : "false")
      << ",\"stringValue\":" << jsonString(p.stringValue) << ",\"access\":" << p.access
      << ",\"hasAccess\":" << (p.hasAccess ? "true" : "false") << ",\"hasRange\":" << (p.hasRange ? "true" : "false")
      << ",\"minimum\":" << jsonNumber(p.minimum) << ",\"maximum\":" << jsonNumber(p.maximum) << "}";
    return o.str();
}

std::string rootJson(const dom::Node& root) {
    std::vector<EmberParamInfo> params;
    std::vector<EmberOid> nodes;
    EmberNodeNames names;
    collectParameters(root, params, 0, {});
    collectNodes(root, nodes, &names, 0, {});
    std::string s = "{\"params\":[";
    for (std::size_t i = 0; i < params.size(); ++i) s += (i ? "," : "") + paramJson(params[i]);
    s += "],\"nodes\":[";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // A node can be collected without a name; it is then listed with an empty identifier
        // instead of being left out.
        auto it = names.find(nodes[i]);
        // The std::string is needed here: two plain character pointers cannot be added.
        s += std::string(i ? "," : "") + "{\"oid\":" + jsonOid(nodes[i]) +
             ",\"identifier\":" + jsonString(it == names.end() ? "" : it->second) + "}";
    }
    return s + "]}";
}

// Reverses jsonOid without the quotes. Empty parts are skipped, so an empty text gives an empty
// path; a part that does not start as a number makes stoul throw, which main turns into exit code
// 1.
EmberOid parseOid(const std::string& text) {
    EmberOid oid;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, '.')) {
        if (!part.empty()) oid.push_back(static_cast<std::int32_t>(std::stoul(part)));
    }
    return oid;
}

// High nibble first, two lowercase digits per byte: 0x0a becomes "0a".
std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

int decodeMode() {
    // Stream buffer iterators do not skip whitespace, so binary input arrives unchanged. The extra
    // parentheses keep this from being parsed as a function declaration.
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    CapturingDomReader reader;
    // The context wants a socket holder, but there is no connection in this mode, so it gets an
    // empty one.
    SocketHolder none;
    ReceiveContext ctx(reader, none);
    // The whole input is handed over in one call. The decoder passes message ranges to the
    // callback, and the decoded roots wait in the reader until the loop below takes them out.
    auto* p = reinterpret_cast<const std::uint8_t*>(in.data());
    ctx.decoder.read(
        p, p + in.size(),
        [](const std::uint8_t* a, const std::uint8_t* b, ReceiveContext& c) { handleS101Message(c, a, b); }, ctx);
    while (auto root = reader.takeFront()) std::cout << rootJson(*root) << "\n";
    return 0;
}

// Lines: "getdir-root" | "command PATH N" | "bool PATH 0|1" | "int PATH N" | "real PATH HEXBITS" |
//        "string PATH HEXUTF8" | "oid PATH A.B.C" (a RELATIVE-OID parameter value, hex-free)
int buildMode() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream ls(line);
        std::string kind, path, arg;
        // Fields are split at whitespace and a missing one stays empty. That is why text travels
        // as hex: a space inside it would end the argument.
        ls >> kind >> path >> arg;
        Bytes frame;
        if (kind == "getdir-root") {
            frame = buildRootGetDirectory();
        } else if (kind == "command") {
            frame = buildNodeCommand(parseOid(path), std::stoi(arg));
        } else if (kind == "bool") {
            // Exactly "1" means true; other text, or none, means false.
            frame = buildSetBoolean(parseOid(path), arg == "1");
        } else if (kind == "int") {
            frame = buildSetInteger(parseOid(path), static_cast<std::int32_t>(std::stol(arg)));
        } else if (kind == "real") {
            // The double comes as its bit pattern, so no decimal rounding gets in between:
            // 3ff8000000000000 is 1.5. memcpy moves the bits without breaking the aliasing rules.
            std::uint64_t bits = std::stoull(arg, nullptr, 16);
            double v;
            std::memcpy(&v, &bits, sizeof v);
            frame = buildSetReal(parseOid(path), v);
        } else if (kind == "string") {
            std::string text;
            // Two digits make one byte, so 4142 becomes "AB". An odd last digit is dropped, and an
            // empty argument sets an empty string.
            for (std::size_t i = 0; i + 1 < arg.size(); i += 2)
                text += static_cast<char>(std::stoi(arg.substr(i, 2), nullptr, 16));
            glow::RootElementCollection root;
            ber::ObjectIdentifier oid;
            for (auto v : parseOid(path)) oid.push_back(static_cast<std::uint32_t>(v));
            root.add<glow::QualifiedParameter>(oid).setValue(ber::Value(text));
            frame = encodeS101Frame(encodeGlow(root));
        } else {
            // A blank line ends up here too. The run stops at once, but frames already written for
            // earlier lines stay in the output.
            std::cerr << "unknown request: " << line << "\n";
            return 2;
        }
        std::cout << hex(frame) << "\n";
    }
    return 0;
}

// Members are initialised in declaration order, so ctx has to come after the reader and the socket
// it is made from.
struct Session {
    SocketHolder socket;
    CapturingDomReader reader;
    ReceiveContext ctx{reader, socket};

    // True as soon as a root is queued, at once if one already is. False means the time ran out or
    // the receive step reported an end; the caller cannot tell which, as the error text is
    // dropped. The clock is checked after a receive, so a wait can overrun ms by about one receive
    // step.
    bool await(int ms) {
        auto t0 = std::chrono::steady_clock::now();
        while (reader.empty()) {
            std::string err;
            // The last bytes before a close may still have completed a root, so the end counts
            // only if the reader is empty.
            if (receiveAndDecode(ctx, 50, &err) && reader.empty()) return false;
            if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms)) return false;
        }
        return true;
    }
};

int clientMode(const std::string& host, long port) {
    Session s;
    s.socket.reset(connectTcp({host, port}));
    setNoDelay(s.socket.get(), true);
    setSendTimeout(s.socket.get(), std::chrono::microseconds(3000000));
    sendAll(s.socket.get(), encodeS101KeepAliveRequest());
    auto t0 = std::chrono::steady_clock::now();
    // A missing reply is not fatal: after two seconds the run goes on and reports false.
    while (!s.ctx.keepAliveSeen && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) {
        receiveAndDecode(s.ctx, 100);
    }
    // Copied now, so a reply that comes in during the walk does not change the result.
    bool keepAlive = s.ctx.keepAliveSeen;

    std::vector<EmberParamInfo> params;
    EmberParamIndex index;
    EmberNodeNames names;
    // Drops whatever came in during the keep-alive wait, so that an earlier root is not taken for
    // the reply to the request below.
    s.reader.reset();
    s.reader.clear();
    sendAll(s.socket.get(), buildRootGetDirectory());
    if (!s.await(4000)) {
        std::cerr << "no root reply\n";
        return 1;
    }
    auto root = s.reader.takeFront();
    std::vector<EmberOid> level;
    {
        std::vector<EmberParamInfo> rootParams;
        collectParameters(*root, rootParams, 0, {});
        for (auto& p : rootParams) mergeParameter(params, index, std::move(p));
    }
    collectNodes(*root, level, &names, 0, {});
    // The first level counts as visited from the start, since the loop below requests it anyway.
    std::set<EmberOid> visited(level.begin(), level.end());
    int requests = 0;
    // Walks the tree breadth first, one level per round, until a round finds no new nodes or eight
    // rounds are done.
    for (int depth = 0; depth < 8 && !level.empty(); ++depth) {
        std::vector<EmberOid> next;
        std::set<EmberOid> pending;
        // The requests of a level are all sent before its replies are read; pending holds the
        // paths still open.
        for (const auto& p : level) {
            sendAll(s.socket.get(), buildNodeCommand(p, glow::command::kGetDirectory));
            pending.insert(p);
            ++requests;
        }
        auto t1 = std::chrono::steady_clock::now();
        // Only absorbDiscoveryReply can shrink pending. A node that stays silent costs its level
        // four seconds, after which the walk goes on with what was found.
        while (!pending.empty() && std::chrono::steady_clock::now() - t1 < std::chrono::seconds(4)) {
            s.await(100);
            while (auto r = s.reader.takeFront())
                absorbDiscoveryReply(*r, params, index, names, pending, visited, next);
        }
        level = next;
    }
    // The identity comes first because the channel layout is built according to its vendor.
    DeviceIdentity id = readDeviceIdentity(params, names);
    auto channels = buildChannelStates(params, names, id.vendor);

    std::ostringstream out;
    // The request count covers the commands sent to nodes, not the initial root request.
    out << "{\"keepAliveSeen\":" << (keepAlive ? "true" : "false") << ",\"requests\":" << requests
        << ",\"identity\":" << jsonString(describeDeviceIdentity(id)) << ",\"vendor\":" << id.vendor
        << ",\"params\":" << params.size() << ",\"channels\":[";
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const auto& c = channels[i];
        out << (i ? "," : "") << "{\"id\":" << c.id << ",\"label\":" << jsonString(c.label)
            << ",\"fader\":" << jsonNumber(c.fader) << ",\"faderType\":" << jsonString(c.faderType)
            << ",\"faderMin\":" << jsonNumber(c.faderMin) << ",\"faderMax\":" << jsonNumber(c.faderMax)
            << ",\"on\":" << (c.on ? "true" : "false") << ",\"pfl\":" << (c.pfl ? "true" : "false")
            << ",\"faderOid\":" << jsonOid(c.faderOid) << ",\"onOid\":" << jsonOid(c.onOid)
            << ",\"pflOid\":" << jsonOid(c.pflOid) << ",\"labelOid\":" << jsonOid(c.labelOid)
            << ",\"onWritable\":" << (c.onWritable ? "true" : "false") << "}";
    }
    out << "],\"updates\":[";
    // Writes on the first channel, then collect the provider's updates.
    int updates = 0;
    if (!channels.empty()) {
        const auto& c = channels[0];
        // Subscribed before the writes, so that their updates can be reported.
        sendAll(s.socket.get(), buildNodeCommand(c.faderOid, glow::command::kSubscribe));
        // The write has to match the parameter's type: an integer fader gets -650, others the real
        // -6.5.
        if (c.faderType == "integer") {
            sendAll(s.socket.get(), buildSetInteger(c.faderOid, -650));
        } else {
            sendAll(s.socket.get(), buildSetReal(c.faderOid, -6.5));
        }
        // Inverting the state found in the walk makes this a real change.
        sendAll(s.socket.get(), buildSetBoolean(c.onOid, !c.on));
        auto t2 = std::chrono::steady_clock::now();
        // Counts parameters, not messages, and does not filter by path. One root can carry
        // several, so the list may grow past two.
        while (updates < 2 && std::chrono::steady_clock::now() - t2 < std::chrono::seconds(4)) {
            s.await(100);
            while (auto r = s.reader.takeFront()) {
                std::vector<EmberParamInfo> got;
                collectParameters(*r, got, 0, {});
                for (const auto& g : got) {
                    out << (updates ? "," : "") << paramJson(g);
                    ++updates;
                }
            }
        }
    }
    out << "]";
    // The provider closes: the receive step reports it with an empty error text.
    sendAll(s.socket.get(), encodeS101KeepAliveRequest());
    out << "}";
    // The flush matters: the script acts on this line, and without it both sides could wait on
    // each other.
    std::cout << out.str() << std::endl;
    // Wait for the peer to close the connection (the script ends it after reading our line).
    auto t3 = std::chrono::steady_clock::now();
    std::string err;
    bool closed = false;
    while (std::chrono::steady_clock::now() - t3 < std::chrono::seconds(5)) {
        if (receiveAndDecode(s.ctx, 100, &err) && s.reader.empty()) {
            closed = true;
            break;
        }
        // Late roots are thrown away, as a reader that is not empty would hide the close in the
        // check above.
        s.reader.clear();
    }
    // A second line of JSON. The exit code is 0 even when no close was seen, so the caller has to
    // look at peerClosed.
    std::cout << "{\"peerClosed\":" << (closed ? "true" : "false") << ",\"error\":" << jsonString(err) << "}"
              << std::endl;
    return 0;
}

}  // namespace

// Exit codes: 0 when the mode ran through, 1 for an exception or a missing root reply, 2 for wrong
// usage or an unknown build request.
int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "decode") return decodeMode();
        if (mode == "build") return buildMode();
        if (mode == "client" && argc > 3) return clientMode(argv[2], std::stol(argv[3]));
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: oracle_tool decode|build|client HOST PORT\n";
    return 2;
}
