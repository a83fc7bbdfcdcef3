// Every public header in one translation unit: conflicting declarations of
// one name in two subsystems fail to compile here. The layout checks pin the
// records whose bytes other code (the game, recompiled code, presenters)
// relies on.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "frontend/frontend.h"
#include "game/game.h"
#include "gpu/gpu.h"
#include "hle/hle.h"
#include "hle/ipc.h"
#include "launcher/launcher.h"
#include "mods/mods.h"
#include "overlay/overlay.h"
#include "render/render.h"
#include "runtime/guest_cpu.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "video/video.h"

// The Vulkan and SDL names the headers declare on their own must agree with
// the libraries' headers when both are seen.
#include <SDL2/SDL.h>
#include <vulkan/vulkan.h>

namespace {

// The static_asserts stop the build when the layout changes; only the byte order needs a run.
TEST(Headers, GxCommandIsTheGamesThirtyTwoBytes) {
  static_assert(sizeof(GxCommand) == 32);
  static_assert(offsetof(GxCommand, id) == 0);
  static_assert(offsetof(GxCommand, p) == 4);
  static_assert(std::is_trivially_copyable_v<GxCommand>);
  GxCommand c{};
  // With p starting at 4 and four bytes to an element, p[6] takes bytes 28 to 31, the last of the
  // record. Its low byte 0xDD comes first and 0xAA last.
  c.p[6] = 0xAABBCCDD;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&c);
  EXPECT_EQ(bytes[28], 0xDD);  // p7 at offset 28, little-endian
  EXPECT_EQ(bytes[31], 0xAA);
}

// The offsets count in floats: pos 0, color 4, tc0 8, tc1 10, tc2 12, tc0_w 14, quat 15 and view
// 19. View then has the last three, and 22 floats of 4 bytes make 88.
TEST(Headers, PicaVertexOutHoldsTwentyTwoFloatsInOrder) {
  static_assert(sizeof(PicaVertexOut) == 88);
  static_assert(offsetof(PicaVertexOut, pos) == 0);
  static_assert(offsetof(PicaVertexOut, color) == 4 * sizeof(float));
  static_assert(offsetof(PicaVertexOut, tc0) == 8 * sizeof(float));
  static_assert(offsetof(PicaVertexOut, tc1) == 10 * sizeof(float));
  static_assert(offsetof(PicaVertexOut, tc2) == 12 * sizeof(float));
  // The third coordinate of tc0 does not follow tc0 itself but comes after tc2.
  static_assert(offsetof(PicaVertexOut, tc0_w) == 14 * sizeof(float));
  static_assert(offsetof(PicaVertexOut, quat) == 15 * sizeof(float));
  static_assert(offsetof(PicaVertexOut, view) == 19 * sizeof(float));
  static_assert(std::is_trivially_copyable_v<PicaVertexOut>);
  // Nothing is left to check at run time, so the test passes whenever the file compiles.
  SUCCEED();
}

TEST(Headers, PicaStateArraysHaveTheirFixedSizes) {
  static_assert(sizeof(PicaRegisterFile) == 768 * 4);
  static_assert(offsetof(PicaShaderStore, descriptors) == 4096 * 4);
  // The descriptors start at 4096 * 4 = 0x4000, which leaves 0x200 bytes before generation: room
  // for 128 words of 32 bits.
  static_assert(offsetof(PicaShaderStore, generation) == 0x4200);
  static_assert(sizeof(PicaFloatUniforms) == 1536);
  static_assert(offsetof(PicaLutStore, fog) == 24 * 256 * 4);
  // Fog starts at byte 24576 and generation follows 512 bytes later, at 25088.
  static_assert(offsetof(PicaLutStore, generation) == 24 * 256 * 4 + 128 * 4);
  static_assert(sizeof(PicaUiDrawAdjust) == 88);
  static_assert(offsetof(PicaUiDrawAdjust, edge_push) == 68);
  static_assert(sizeof(ScreenFramebufferRecord) == 20);
  SUCCEED();
}

// Offsets are pinned along the record as well as its size, so two fields that trade places can be
// caught even though the total stays 80.
TEST(Headers, DisplayStateIsEightyBytesInFieldOrder) {
  static_assert(sizeof(QM::DisplayState) == 80);
  static_assert(std::is_trivially_copyable_v<QM::DisplayState>);
  static_assert(offsetof(QM::DisplayState, resolution) == 4);
  static_assert(offsetof(QM::DisplayState, aniso) == 28);
  static_assert(offsetof(QM::DisplayState, bottom_display_in_use) == 40);
  static_assert(offsetof(QM::DisplayState, renderer_offered) == 52);
  static_assert(offsetof(QM::DisplayState, hdr_peak_nits) == 72);
  static_assert(offsetof(QM::DisplayState, sdr_white_nits) == 76);
  // There are no braces here, so the values read below have to come from the type's own defaults.
  QM::DisplayState d;
  EXPECT_EQ(d.resolution, 9);
  EXPECT_EQ(d.bottom_display_in_use, -1);
  EXPECT_EQ(d.hdr_peak_nits, 1000.0f);
}

// The numbers are pinned at chosen points. Where the kinds are numbered by position, a new one put
// between Quit (6) and Play (27) moves Play to 28 and fails here.
TEST(Headers, ActionKindsCoverZeroToFiftyEight) {
  static_assert(std::is_same_v<std::underlying_type_t<QM::OverlayAction::Kind>, int32_t>);
  EXPECT_EQ(QM::OverlayAction::ApplyDisplay, 0);
  EXPECT_EQ(QM::OverlayAction::Quit, 6);
  EXPECT_EQ(QM::OverlayAction::Play, 27);
  EXPECT_EQ(QM::OverlayAction::CancelMoveUserFolder, 55);
  EXPECT_EQ(QM::OverlayAction::QuitToLauncher, 56);
  EXPECT_EQ(QM::OverlayAction::AddFps60Patch, 58);
  QM::OverlayAction a;
  EXPECT_EQ(a.display.volume, 100);  // every action carries a display record
}

// Both pictures take four bytes per pixel with no header or padding: 307200 bytes for the bottom
// one and 384000 for the top one.
TEST(Headers, PicturesAndRectsHaveTheirSizes) {
  static_assert(sizeof(BottomScreenImage) == 320 * 240 * 4);
  static_assert(sizeof(TopScreenImage) == 400 * 240 * 4);
  static_assert(sizeof(ScreenRect) == 20);
  static_assert(offsetof(ScreenRect, shown) == 16);
  static_assert(sizeof(QmQuad) == 84);
  static_assert(offsetof(QmQuad, quarter_turns) == 80);
  // Only alignment is asked for, not a fixed offset: with 8-byte pointers 16 passes and 12 fails.
  static_assert(offsetof(QmLayoutView, quads) % alignof(void*) == 0);
  SUCCEED();
}

TEST(Headers, GuestRecordsKeepTheirFixedOffsets) {
  static_assert(sizeof(GuestCpu) == 0x168);
  // With cpu at offset 0, a thread's address is also the address of its registers record.
  static_assert(offsetof(GuestThread, cpu) == 0);
  SUCCEED();
}

// Vulkan's header defines these three handles as struct pointers on 64-bit targets but as 64-bit
// integers on most 32-bit ones, so the asserts hold only for the former.
TEST(Headers, LibraryHandleNamesMatch) {
  static_assert(std::is_same_v<VkRenderPass, struct VkRenderPass_T*>);
  static_assert(std::is_same_v<VkFence, struct VkFence_T*>);
  static_assert(std::is_same_v<VkImageView, struct VkImageView_T*>);
  // Comparing the whole pointer type catches a changed return type or parameter; decltype does not
  // evaluate its operand, so nothing is called.
  static_assert(
      std::is_same_v<decltype(&RouteOverlayInput), int (*)(const SDL_Event*, float, float)>);
  static_assert(std::is_same_v<decltype(&video_set_active_pad), void (*)(SDL_GameController*)>);
  SUCCEED();
}

}  // namespace
