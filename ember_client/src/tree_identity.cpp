// The device identity: company, product and version from the parameters
// below a node named "identity", and the vendor told by the company.

#include "ember_client/tree_analysis.hpp"

#include "tree_internal.hpp"
#include "zoduraz_text/utf8.hpp"

namespace zoduraz::ember_client {

using tree_detail::nameIs;
using tree_detail::parentOf;

DeviceIdentity readDeviceIdentity(const std::vector<EmberParamInfo>& params, const EmberNodeNames& nodeNames) {
    DeviceIdentity id;
    for (const auto& p : params) {
        if (p.oid.size() < 2) continue;
        if (!nameIs(nodeNames, parentOf(p.oid), "identity")) continue;
        std::string n = normalizeParamName(p.identifier);
        if (n == "company") {
            id.company = std::string(text::utf8_cut(p.stringValue, kMaxIdentityBytes));
        } else if (n == "product") {
            id.product = std::string(text::utf8_cut(p.stringValue, kMaxIdentityBytes));
        } else if (n == "version") {
            id.fwVersion = std::string(text::utf8_cut(p.stringValue, kMaxIdentityBytes));
        }
    }
    std::string company = normalizeParamName(id.company);
    if (company.find("dhd") != std::string::npos) {
        id.vendor = kVendorDhd;
    } else if (company.find("lawo") != std::string::npos) {
        id.vendor = kVendorLawo;
    } else {
        id.vendor = kVendorUnknown;
    }
    return id;
}

std::string vendorName(std::int32_t vendor) {
    switch (vendor) {
        case kVendorDhd:
            return "DHD";
        case kVendorLawo:
            return "Lawo";
        default:
            return "unknown";
    }
}

std::string describeDeviceIdentity(const DeviceIdentity& identity) {
    std::string s = vendorName(identity.vendor);
    if (!identity.company.empty()) s += " (" + identity.company + ")";
    if (!identity.product.empty()) s += " " + identity.product;
    if (!identity.fwVersion.empty()) s += " v" + identity.fwVersion;
    return s;
}

}  // namespace zoduraz::ember_client
