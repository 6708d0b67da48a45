#pragma once
// The consumer's flat interface: plain functions with undecorated names that
// the back end's command half calls. None of them ever lets an exception
// out; texts are NUL-terminated UTF-8 that the caller owns for the call.
//
// One client per surface id lives in a process-wide registry. A connect
// replaces the surface's client, a disconnect removes it; the replaced or
// removed client is muted at once (nothing more of it reaches the state
// callback) and stopped and joined on a thread of its own, so neither call
// waits for an old worker. emberShutdown stops and joins every client,
// also those still being stopped, and refuses later connects.
//
// Every state change of a client reaches the state callback as
// (surface id, EmberStateEvent JSON text); see buildStateJson.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ember_client/client.hpp"
#include "ember_client/log.hpp"
#include "ember_client/tree_analysis.hpp"

extern "C" {
typedef void (*EmberStateCallback)(const char* coreId, const char* json);
typedef void (*EmberLogCallback)(std::int32_t level, const char* text);

void emberConnect(const char* coreId, const char* addr);
void emberDisconnect(const char* coreId);
void emberSetStateCallback(EmberStateCallback callback);
void emberSetLogCallback(EmberLogCallback callback);
void emberSetFader(const char* coreId, std::int32_t ch, double dB);
void emberSetOn(const char* coreId, std::int32_t ch, std::int32_t on);
void emberSetPfl(const char* coreId, std::int32_t ch, std::int32_t on);
void emberSetOnMfKey(const char* name);
void emberSetPflMfKey(const char* name);
// Stops and joins every client; connects afterwards do nothing.
void emberShutdown();
}

namespace zoduraz::ember_client {

std::shared_ptr<EmberPlusClient> findClient(const std::string& coreId);

// One EmberStateEvent: {"type":"state","coreId",...,"faders":[...]}, keys
// always present and in a fixed order, no white space, numbers in "%g"
// form with a decimal point whatever the locale, non-finite levels as -160.
std::string buildStateJson(const std::string& coreId, const std::vector<EmberChannelState>& channels, bool connected,
                           bool scanning, const std::string& status, const DeviceIdentity& identity);

// The bound of one state event. With labels and identity texts capped a
// console's state is far below it (a thousand channels with the longest
// labels take about 2 MiB); a provider with more channels than fit has
// the rest left out of its events, and a warning says so.
inline constexpr std::size_t kMaxStateEventBytes = std::size_t{4} << 20;
// buildStateJson of the first channels whose text fits into `maxBytes`
// (all when they fit); `kept` tells how many.
std::string buildBoundedStateJson(const std::string& coreId, const std::vector<EmberChannelState>& channels,
                                  bool connected, bool scanning, const std::string& status,
                                  const DeviceIdentity& identity, std::size_t maxBytes, std::size_t* kept);

// Tests: the times given to clients created from now on (production values
// by default), and the number of clients whose worker has not ended.
void emberSetTimings(const EmberTimings& timings);
std::size_t emberLiveClients();

}  // namespace zoduraz::ember_client
