// Element paths: conversion from a RELATIVE-OID, prefix tests and the
// printed form.

#include "ember_client/tree_analysis.hpp"

#include <algorithm>

namespace zoduraz::ember_client {

EmberOid toEmberOid(const ber::ObjectIdentifier& path) {
    EmberOid oid;
    oid.reserve(path.size());
    for (std::uint32_t v : path) oid.push_back(static_cast<std::int32_t>(v));
    return oid;
}

bool oidLiesBelow(const EmberOid& a, const EmberOid& b) {
    return a.size() > b.size() && std::equal(b.begin(), b.end(), a.begin());
}

bool oidIsDirectChild(const EmberOid& a, const EmberOid& b) { return a.size() == b.size() + 1 && oidLiesBelow(a, b); }

std::string formatOid(const EmberOid& oid) {
    if (oid.empty()) return "(none)";
    std::string s;
    for (std::int32_t v : oid) {
        s += '/';
        s += std::to_string(v);
    }
    return s;
}

}  // namespace zoduraz::ember_client
