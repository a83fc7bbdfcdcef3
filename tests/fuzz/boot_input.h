// The boot target's input: the headers of a dump and its stored ".code",
// laid out into an image the way the headers point.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/mkdump/mkdump.h"

namespace qmfuzz {

enum : uint8_t { kBootNcsd = 1, kBootZ3ds = 2 };
constexpr size_t kBootExheaderAt = 1 + 4 + 512;
constexpr size_t kBootHeaderBytes = kBootExheaderAt + 2048 + 512 + 96;

// Input: a form byte (bit 0 NCSD, bit 1 Z3DS, bits 2-3 its frame size), the
// image's least size (u32), the NCCH header (512 bytes), the ExHeader with
// its access descriptor (2048), the ExeFS header (512), the IVFC header (96),
// then the stored ".code".
//
// The image: NCCH at 0 (or at 0x4000 behind an NCSD header), the ExHeader
// after it, the ExeFS header, ".code" and the IVFC header where the headers
// say when that lies within 256 KiB, zeros elsewhere up to the least size;
// wrapped as Z3DS when the form says so.
mkdump::Bytes assemble_boot_image(const uint8_t* data, size_t size);

// The input that assembles into the image the recipe builds (seeds).
mkdump::Bytes boot_input_of(const mkdump::Recipe& recipe, uint8_t form);

}  // namespace qmfuzz
