#pragma once
// Tree analysis and channel mapping: turns decoded Glow trees into the flat
// parameter list, the node names, the device identity and the channel list.
// One source per part: tree_names.cpp (names, text caps, MF-key names),
// tree_paths.cpp, tree_walk.cpp (walkers and discovery replies),
// tree_identity.cpp, tree_channel_map.cpp and tree_dump.cpp.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ember_client/dom.hpp"
#include "ember_client/log.hpp"

namespace zoduraz::ember_client {

// An element's path from the root; empty = no element. std::vector's
// ordering is the one wanted: element-wise signed, prefixes first.
using EmberOid = std::vector<std::int32_t>;

struct EmberParamInfo {
    EmberOid oid;
    std::string identifier;
    std::int32_t valueType = 0;
    double realValue = 0.0;
    std::int64_t intValue = 0;
    bool boolValue = false;
    std::string stringValue;
    std::int32_t access = 1;
    bool hasAccess = false;
    bool hasRange = false;
    double minimum = 0.0;
    double maximum = 0.0;
};

using EmberNodeNames = std::map<EmberOid, std::string>;

enum class EmberParamRole : std::int32_t { None = 0, Label = 1, Fader = 2, On = 3, Pfl = 4 };

// The texts are at most kMaxIdentityBytes long.
struct DeviceIdentity {
    std::int32_t vendor = 0;  // 0 unknown, 1 DHD, 2 Lawo
    std::string company;
    std::string product;
    std::string fwVersion;
    friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

inline constexpr std::int32_t kVendorUnknown = 0;
inline constexpr std::int32_t kVendorDhd = 1;
inline constexpr std::int32_t kVendorLawo = 2;

struct EmberChannelState {
    std::int32_t id = 0;
    std::string label;  // at most kMaxLabelBytes
    double fader = -60.0;
    bool on = false;
    bool pfl = false;
    double faderMin = -60.0;
    double faderMax = 10.0;
    bool faderWritable = true;
    bool onWritable = true;
    bool pflWritable = true;
    EmberOid labelOid;
    EmberOid faderOid;
    EmberOid onOid;
    EmberOid pflOid;
    EmberOid onWriteOid;
    EmberOid pflWriteOid;
    std::string faderType;
};

// Texts a provider gives for labels and identity are kept to a length no
// console uses: a longer one is cut at a UTF-8 character boundary, so a
// provider cannot make every state event as large as its longest text
// (zoduraz_text's utf8_cut).
inline constexpr std::size_t kMaxLabelBytes = 256;
inline constexpr std::size_t kMaxIdentityBytes = 256;

// Names.
std::string normalizeParamName(const std::string& name);
std::pair<EmberParamRole, int> classifyParamName(const std::string& name);

// Paths.
EmberOid toEmberOid(const ber::ObjectIdentifier& path);
bool oidLiesBelow(const EmberOid& a, const EmberOid& b);
bool oidIsDirectChild(const EmberOid& a, const EmberOid& b);
// "/1/2/13"; "(none)" for the empty path.
std::string formatOid(const EmberOid& oid);

// Walkers.
inline constexpr int kMaxWalkDepth = 32;
void fillParamInfo(const dom::Node& parameter, EmberParamInfo& info);
void collectParameters(const dom::Node& element, std::vector<EmberParamInfo>& params, int depth,
                       const EmberOid& parentOid);
void collectNodes(const dom::Node& element, std::vector<EmberOid>& nodePaths, EmberNodeNames* nodeNames, int depth,
                  const EmberOid& parentOid);

// Discovery.
bool shouldExpandNode(const EmberNodeNames& nodeNames, const EmberOid& oid);
void absorbDiscoveryReply(const dom::Node& root, std::vector<EmberParamInfo>& params, EmberNodeNames& nodeNames,
                          std::set<EmberOid>& pending, std::set<EmberOid>& visited, std::vector<EmberOid>& nextLevel);

// Identity.
DeviceIdentity readDeviceIdentity(const std::vector<EmberParamInfo>& params, const EmberNodeNames& nodeNames);
std::string describeDeviceIdentity(const DeviceIdentity& identity);
// "DHD", "Lawo" or "unknown".
std::string vendorName(std::int32_t vendor);

// Channel mapping.
std::vector<EmberChannelState> buildChannelStates(const std::vector<EmberParamInfo>& params,
                                                  const EmberNodeNames& nodeNames, std::int32_t vendor);
// Access rule: writable when no access property, or access 2 or 3.
bool isWritable(const EmberParamInfo& p);
// The steps of the mapping, one by one. keptFaders and switches are indexes
// into params.
EmberOid findChannelNode(const std::vector<EmberParamInfo>& params, const std::vector<std::size_t>& keptFaders,
                         const std::vector<std::size_t>& switches, std::size_t fader);
bool acceptsLabelParam(const EmberNodeNames& nodeNames, const EmberOid& channel, const EmberOid& param);
EmberOid resolveMfKeyTarget(const std::vector<EmberParamInfo>& params, const EmberNodeNames& nodeNames,
                            std::int32_t vendor, const EmberOid& channel, const std::string& keyName);

// MF-key names (process-wide; "mf3" and "mf4" until set).
void setOnMfKeyName(const std::string& name);
void setPflMfKeyName(const std::string& name);
std::string onMfKeyName();
std::string pflMfKeyName();

// Debug dump: one line per element at debug level through the library's
// log (invokeLogCallback), or only to the given sink (an empty one takes nothing).
inline constexpr int kMaxDumpDepth = 12;
void dumpElementTree(const dom::Node& element, const std::string& indent, int depth);
void dumpElementTree(const dom::Node& element, const std::string& indent, int depth, const LogSink& sink);

}  // namespace zoduraz::ember_client
