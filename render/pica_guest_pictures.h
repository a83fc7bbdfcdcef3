// What both hardware renderers do when a picture the GPU made late reaches
// guest memory: what the game's side wrote there meanwhile (memory the
// kernel freed, bytes the game flushed) keeps its bytes, and a screen
// transfer's picture gives way to the bytes the game wrote after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "gpu/gx_plan.h"

// The lines of a tiled picture over [start, end), `width` pixels of `bpp`
// bytes wide, that writes only its first `written` columns (a copy whose
// output lines have gaps): a row of tiles apart, each its written tiles.
GxLines pica_tiled_lines(uint32_t start, uint32_t end, uint32_t width, uint32_t written,
                               uint32_t bpp);

// The log of what the game's side wrote while pictures were on their way:
// frees (pica_memory_freed), the game's flushes (pica_game_flushed) and the
// host's writes for it (pica_game_write), each numbered.
// Where the log stands now: a picture made now records it, and only what
// is logged after it is held against the picture. Until the renderer next
// publishes what is pending, everything is logged.
uint64_t pica_game_log_mark();

// The bytes guest memory held under a picture when it was made, from its
// start: the game's flushes are judged against them.
using PicaPictureBase = std::shared_ptr<const uint8_t>;
// A base of its own holding a copy of `size` bytes (a piece of a picture
// keeps no more of the base than it covers).
PicaPictureBase pica_picture_base_copy(const uint8_t* bytes, size_t size);
// How many bytes the bases alive hold: each lives until no picture record,
// held picture or publication needs it any more.
uint64_t pica_picture_base_bytes();
// The mark of a picture of guest [start, end) made now (as
// pica_game_log_mark), and a copy of the bytes it is made over in *base.
// From here on a flush of the game's over the picture is judged against
// them at once (see pica_game_flushed), also before the renderer publishes
// the picture.
// `lines`: the bytes it writes, when not all of them (see PicaPendingPicture).
uint64_t pica_game_log_picture(uint32_t start, uint32_t end, PicaPictureBase* base,
                               const GxLines& lines = {});
// What the game's side did to [start, end) since `mark`: a mask of these.
enum PicaLogged { PICA_LOGGED_FREED = 1, PICA_LOGGED_WRITTEN = 2 };
int pica_game_log_since(uint32_t start, uint32_t end, uint64_t mark);
// Whether the host wrote for the game (pica_game_write) in [start, end) since
// `mark`. Its bytes may equal those under a picture: they stand all the same.
bool pica_game_host_wrote_since(uint32_t start, uint32_t end, uint64_t mark);
// How many spans the log holds now, and how many marks tell its entries
// apart (pending, handed out since the last publication, in a store's look).
size_t pica_game_log_spans();
size_t pica_game_log_bounds();

// The end of [start, start + size), cut at the top of the 32-bit space.
inline uint32_t pica_range_end(uint32_t start, uint64_t size) {
  const uint64_t end = uint64_t(start) + size;
  return end > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(end);
}

// Whether a picture over [address, address + size) reaches outside a read
// of [start, end). A read covering only part of a picture lands it whole
// where the bytes under it are those it was made over; else only its part in
// the range lands and the rest is held: the game may have written there
// without flushing yet, and a read of other bytes must not take that from it.
inline bool pica_range_reaches_past(uint32_t address, uint64_t size, uint32_t start, uint32_t end) {
  return address < start || uint64_t(address) + size > end;
}

// A picture on its way to guest [start, end), made at log mark `mark` over
// the bytes `base` (none for a screen picture, whose marks tell the game's
// bytes).
struct PicaPendingPicture {
  uint32_t start, end;
  uint64_t mark;
  PicaPictureBase base = {};
  // The record that holds it (a target, a copy, a screen slot; none for a
  // held picture): two pictures of the very same bytes are told apart by it.
  const void* owner = nullptr;
  // The bytes it writes, for a copy's picture with gaps (run < stride): the
  // gaps between its lines are nobody's picture, so the game's bytes there
  // are no write over it. Left zero: all of [start, end).
  GxLines lines = {};
  // The picture it is a piece of (a held picture a read landed in part):
  // pieces of one picture are judged as one by a flush. Null: itself.
  const void* whole = nullptr;
};
// Whether a picture on its way that is not `own`'s lies over [start, end):
// one made there later, of the same range or another, which `own`'s image
// does not hold.
inline bool pica_other_picture_over(const std::vector<PicaPendingPicture>& pending, uint32_t start,
                                    uint32_t end, const void* own) {
  for (const PicaPendingPicture& p : pending)
    if (p.start < end && start < p.end && (!own || p.owner != own)) return true;
  return false;
}
// The renderer's pictures on their way to guest memory as its tables hold
// them after an entry that may make, land or drop one. Threads that must
// not look at the tables go by it: InvalidateDataCache and the kernel's free
// while the GX thread works on. The log keeps only what one of these
// pictures may still ask about; a publication costs what changed since the
// last one (pictures gone, entries logged since), not the log's size.
void pica_pending_publish(const std::vector<PicaPendingPicture>& pending);
// Whether a picture published as pending lies in [start, end). Any thread;
// never waits for a store.
bool pica_pending_over(uint32_t start, uint32_t end);

// Runs store(out), which writes a picture made at `mark` for guest [start,
// end) into out (out[0] stands for start, and holds guest memory's bytes
// when store runs), so that what the game's side wrote since `mark` is never
// written over: memory freed since keeps what the kernel's zeroing or the
// game put there, however the zeroing falls against the store, and the
// host's writes for the game keep their bytes, whatever they are. With
// `flushes`, so do the ranges the game flushed since that changed bytes the
// picture was made over (pica_game_flushed); without (screen pictures,
// whose own marks tell the game's bytes) only frees and the host's writes
// count. Nothing is stored when all of [start, end) is the game's. Frees and
// the host's writes wait while a store runs; the game's flushes do not.
enum PicaStored { PICA_STORED_NONE, PICA_STORED_PART, PICA_STORED_WHOLE };
PicaStored pica_store_picture(uint32_t start, uint32_t end, uint64_t mark,
                              const std::function<void(uint8_t* out)>& store, bool flushes = false);

// A screen transfer's picture on its way to its buffer. Screen transfers
// write RGB8 or RGB565 only, and only those are marked: in the other
// formats the lowest bit of a channel could be alpha. The transfer marks the
// buffer's bytes (the lowest bit of a channel flipped: blue's and red's in
// RGB565, every byte's in RGB8) and keeps them as marked; the picture later
// lands only where the mark is still there. Bytes the game writes after the
// transfer, even the very bytes the buffer held before, lose the mark and
// stay. A CPU read before the picture lands sees the marked bytes, the old
// ones a shade off (a game that reads its buffer says so first with
// InvalidateDataCache, which lands the picture).
//
// The mark's limit: a byte the game writes after the transfer that equals
// the marked byte (the old byte with that bit flipped) is taken as
// unwritten and gets the picture. Random bytes written over a buffer meet
// it about once in 256 (1124 of 288000 in a test title); a game that draws
// bytes of value 1 over a buffer it cleared meets it at every such byte.
struct PicaScreenBytes {
  std::vector<uint8_t> marked;  // the buffer's bytes as the transfer left them
  uint32_t address = 0, format = 0;
  uint64_t log_mark = 0;
};
// Marks the buffer [address, address + size) of a transfer in output format
// `format` (RGB8 or RGB565), pixels of `pixel` bytes, as far as the GX
// runner's own transfer would write it: every whole pixel inside the guest
// memory region that holds the buffer. `pending`: `bytes` still holds a
// picture that never landed; one of the same buffer hands its marks over.
void pica_screen_bytes_take(PicaScreenBytes* bytes, uint32_t address, uint32_t size, uint32_t pixel,
                            uint32_t format, bool pending);
// The picture will not come, and another screen picture is about to mark
// the same bytes: the marks still there are taken away.
void pica_screen_bytes_release(const PicaScreenBytes& bytes);
// Stores `picture` (the buffer's bytes as the transfer writes them, top row
// first) where the mark is still there; memory freed since keeps its bytes.
void pica_screen_bytes_store(const PicaScreenBytes& bytes, const uint8_t* picture);
// Whether the game's side changed the part [start, end) of a buffer its
// screen picture stands for: while the picture is on its way (`pending`),
// where a byte no longer holds its mark; once it has landed there is
// nothing to tell the game's bytes by, and any flush there may have.
bool pica_screen_bytes_changed(const PicaScreenBytes& bytes, bool pending, uint32_t start,
                               uint32_t end);

// The screen buffers a renderer shows from pictures of its own (its valid
// captures), as it last published them under its capture lock. A write of
// the game's side there (the host's, the kernel's free, a flush of bytes
// the game changed) ends such a picture: the presenter then shows guest
// memory's bytes, as the console's screen would. The writers look at these
// without a lock and call the renderer only where one lies.
constexpr int PICA_SHOWN_MAX = 8;
void pica_shown_publish(const GxSpan* buffers, int count);
// The renderer's side of it (any thread): its captures over [start, end)
// end; with `flushed`, only where pica_screen_bytes_changed says the game
// changed their bytes.
void pica_captures_written(uint32_t start, uint32_t end, bool flushed);

// Pictures set aside. A renderer that must give up its own copy of a
// pending picture (its batch set or its table entry taken for other work, a
// resolution change) lands it then only while guest memory under it holds
// the bytes it was made over. Otherwise the game wrote there since, and may
// not have flushed it yet: landing now would lose a write its flush would
// have kept. The picture is then held here in host memory (store(out)
// writes it, out standing for start), still pending, and lands at the next
// read of its range, around what the game's side wrote by then, as any
// landing does. base: the bytes it was made over, as published with it.
// Older held pictures under it keep only what it does not write: it writes
// over them when it lands.
// lines: the bytes it writes, as published with it.
// road: a PicaRoute counted once, when the picture's bytes first reach
// guest memory (a depth buffer's download); -1 none.
void pica_held_take(uint32_t start, uint32_t end, uint64_t mark, const PicaPictureBase& base,
                    const std::function<void(uint8_t* out)>& store, const GxLines& lines = {},
                    int road = -1);
// Lands every held picture that overlaps [start, end), oldest first.
void pica_held_land(uint32_t start, uint32_t end);
// Held pictures wholly inside [start, end) need not land: a fill writes all
// of them.
void pica_held_forget(uint32_t start, uint32_t end);
// Adds the held pictures to what the renderer publishes as pending.
void pica_held_pending(std::vector<PicaPendingPicture>* out);
// A loaded state: none of them stands for the game's memory any more.
void pica_held_drop_all();
size_t pica_held_count();
// What the held pictures keep in host memory: their bytes and the bases
// they were made over. At most PICA_HELD_BYTES_MAX; past it the oldest lands
// at once.
uint64_t pica_held_bytes();
constexpr uint64_t PICA_HELD_BYTES_MAX = 64ull << 20;
