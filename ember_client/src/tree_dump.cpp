// The debug dump of a decoded tree, one line per element.

#include "ember_client/tree_analysis.hpp"

#include <exception>

#include "ember_client/glow.hpp"

namespace zoduraz::ember_client {

namespace {
const char* glowTypeName(std::uint32_t n) {
    switch (n) {
        case 1:
            return "Parameter";
        case 2:
            return "Command";
        case 3:
            return "Node";
        case 4:
            return "ElementCollection";
        case 9:
            return "QualifiedParameter";
        case 10:
            return "QualifiedNode";
        case 11:
            return "RootElementCollection";
        case 13:
            return "Matrix";
        case 19:
            return "Function";
        case 20:
            return "QualifiedFunction";
        default:
            return "?";
    }
}

void dumpInto(const dom::Node& element, const std::string& indent, int depth, const LogSink* sink) {
    if (depth > kMaxDumpDepth) return;
    std::string name = "?";
    long long tag = -1;
    if (element.typeTag().isApplication()) {
        tag = element.typeTag().number;
        name = glowTypeName(element.typeTag().number);
    }
    std::string detail;
    if (auto nd = glow::asNode(element)) {
        try {
            detail += " number=" + std::to_string(nd->number());
        } catch (const std::exception&) {}
        try {
            detail += " id='" + nd->identifier().value_or("") + "'";
        } catch (const std::exception&) {}
    } else if (auto qn = glow::asQualifiedNode(element)) {
        try {
            detail += " id='" + qn->identifier().value_or("") + "'";
        } catch (const std::exception&) {}
    }
    std::string line = indent + "<" + name + " tag=" + std::to_string(tag) + ">" + detail;
    if (sink) {
        try {
            if (*sink) (*sink)(kLogDebug, line);
        } catch (...) {}
    } else {
        invokeLogCallback(kLogDebug, line);
    }
    if (element.isContainer()) {
        for (const auto& m : static_cast<const dom::Container&>(element)) dumpInto(*m, indent + "  ", depth + 1, sink);
    }
}
}  // namespace

void dumpElementTree(const dom::Node& element, const std::string& indent, int depth) {
    dumpInto(element, indent, depth, nullptr);
}

void dumpElementTree(const dom::Node& element, const std::string& indent, int depth, const LogSink& sink) {
    dumpInto(element, indent, depth, &sink);
}

}  // namespace zoduraz::ember_client
