// The draw tests run on the real pipeline table with its jobs held: keys
// asked to compile now get their pipelines, queued ones never finish.
#pragma once

#include "render/pica_vk_internal.h"
#include "tests/render/vk_renderer.h"

namespace {
// Set before any worker exists (the flag is constant-initialised).
[[maybe_unused]] const bool g_pipeline_jobs_held = (pica_vk_hold_pipeline_jobs = true);
}  // namespace
