/*
 * Keeps one process-wide counter per route and, per thread, the reason pictures are landing. Work
 * that knows its route counts through pica_route_taken; a landing goes through pica_route_landed,
 * which uses the reason set by the innermost PicaLandingReason alive on that thread.
 */
#include "render/pica_routes.h"

#include <atomic>

namespace {

struct Routes {
  std::atomic<uint64_t> count[PICA_ROUTE_COUNT] = {};
};
Routes g_routes;

thread_local PicaRoute t_reason = PICA_ROUTE_LAND_OTHER;

const char* const kNames[PICA_ROUTE_COUNT] = {
    "gpu texture copy",
    "cpu texture copy",
    "gpu display transfer",
    "gpu screen transfer",
    "cpu display transfer",
    "copy sampled",
    "depth download",
    "land read",
    "land vblank",
    "land set reuse",
    "land eviction",
    "land copy reuse",
    "land resolution",
    "land save",
    "land fill",
    "land draw",
    "land other",
    "land around game",
    "load dropped",
    "held take",
    "held land",
    "held bound",
};

}  // namespace

void pica_route_taken(PicaRoute route) {
  // The index is not checked, so route must be below PICA_ROUTE_COUNT. Relaxed order suffices
  // because no other data is published through the counters.
  g_routes.count[route].fetch_add(1, std::memory_order_relaxed);
}

void pica_route_landed() { pica_route_taken(t_reason); }

PicaLandingReason::PicaLandingReason(PicaRoute reason) : previous_(t_reason) { t_reason = reason; }

// Guards must die in reverse order of creation, as block scope ensures.
PicaLandingReason::~PicaLandingReason() { t_reason = previous_; }

const char* pica_route_name(int route) {
  return route >= 0 && route < PICA_ROUTE_COUNT ? kNames[route] : "?";
}

void pica_routes_read(uint64_t counts[PICA_ROUTE_COUNT]) {
  for (int i = 0; i < PICA_ROUTE_COUNT; ++i)
    counts[i] = g_routes.count[i].load(std::memory_order_relaxed);
}

void pica_routes_reset() {
  for (std::atomic<uint64_t>& c : g_routes.count) c.store(0, std::memory_order_relaxed);
}
