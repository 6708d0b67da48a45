#pragma once
// The consumer's flat interface: plain functions with undecorated names that
// the back end's command half calls, a thin layer over the C++ library
// (ClientRegistry, registry.hpp; the MF-key names, tree_analysis.hpp; the
// log, log.hpp). None of them ever lets an exception out: whatever the
// library raises ends the call silently, and what the failed call would
// have done is not done. Texts are NUL-terminated UTF-8 that the caller owns
// for the call; a null text counts as the empty one, except for the surface
// id of a connect or disconnect and the address of a connect, where it makes
// the call do nothing.
//
// The state callback gets (surface id, EmberStateEvent JSON text); the log
// callback is installed as the library's log sink.

#include <cstdint>
#include <memory>
#include <string>

#include "ember_client/client.hpp"
#include "ember_client/log.hpp"
#include "ember_client/registry.hpp"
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

// ClientRegistry::instance().find.
std::shared_ptr<EmberPlusClient> findClient(const std::string& coreId);

// Tests: the times given to clients created from now on (production values
// by default), and the number of clients whose worker has not ended.
void emberSetTimings(const EmberTimings& timings);
std::size_t emberLiveClients();

}  // namespace zoduraz::ember_client
