// fs:USER as a game uses it: the RomFS read by path through the game's own
// walk of its tables, save data written, read back and listed, and paths
// that try to leave the save folder refused.
#include "fs_game.h"

// Opens fs:USER, then checks the RomFS and after it the save data, putting each outcome in a
// printed line rather than in a return code. The RomFS half loads the header, then the directory
// and file tables, into static memory; path lookups walk those copies and hand back an offset and
// size for reads on the one open file. The tables must therefore be loaded before a lookup, and
// that file must stay open until the reader threads are done. The save half creates, writes,
// reopens, reads and lists files through an archive slot that it closes at the end.
static const char kHello[] = "Quillmere reads this file from the RomFS of a test title.\n";
static const char kPoem[] = "The quill moves on the mere,\nno game, yet every line is read.\n";

static uint8_t g_buf[0x2000] __attribute__((aligned(8)));
// Holds the folder listing: four entries of 0x228 bytes take 0x8A0 of it.
static uint8_t g_meta[0x1000] __attribute__((aligned(8)));

// --- the RomFS, walked as a game's own file library does ----------------------

typedef struct {
  // Read straight from the start of the file, so field order and width are the format itself: ten
  // words, 0x28 bytes, the value header_size must hold.
  uint32_t header_size;
  uint32_t dir_hash_off, dir_hash_size;
  uint32_t dir_meta_off, dir_meta_size;
  uint32_t file_hash_off, file_hash_size;
  uint32_t file_meta_off, file_meta_size;
  uint32_t data_off;
} RomfsHeader;

// Ends a chain of siblings, and stands for a folder with no child folders or no files.
#define NONE 0xFFFFFFFFu

static RomfsHeader g_rh;
// Table offsets index these copies directly; test_romfs turns down tables larger than the arrays
// before reading them.
static uint8_t g_dirs[0x400] __attribute__((aligned(4)));
static uint8_t g_files[0x400] __attribute__((aligned(4)));

// Little-endian, byte by byte, so off needs no alignment. The top byte is cast before its shift
// because 0x80 or more shifted by 24 would not fit a signed int.
static uint32_t word_at(const uint8_t* table, uint32_t off) {
  return table[off] | (table[off + 1] << 8) | (table[off + 2] << 16) | ((uint32_t)table[off + 3] << 24);
}

// Table names are 16-bit units and name_len counts bytes: "data" has n = 4 and needs name_len 8.
// The high byte of each unit must be zero.
static int name_is(const uint8_t* entry_name, uint32_t name_len, const char* name, uint32_t n) {
  if (name_len != 2 * n) return 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (entry_name[2 * i] != (uint8_t)name[i] || entry_name[2 * i + 1] != 0) return 0;
  }
  return 1;
}

// Finds the file at path ("a/b/c.txt"); its data offset within level 3 and size.
static int romfs_find(const char* path, uint64_t* offset, uint32_t* size) {
  // Offset 0 is the root folder's entry. For "data/deep/poem.txt" the loop goes down twice, into
  // data and then deep, and looks for poem.txt among deep's files on its third turn.
  uint32_t dir = 0;
  for (;;) {
    const char* slash = path;
    while (*slash && *slash != '/') ++slash;
    uint32_t n = (uint32_t)(slash - path);
    if (*slash == '/') {
      // In a folder entry, +8 is the first child folder, +4 the next sibling, +0x14 the name
      // length and +0x18 the name.
      uint32_t child = word_at(g_dirs, dir + 8);
      while (child != NONE && !name_is(g_dirs + child + 0x18, word_at(g_dirs, child + 0x14), path, n)) {
        child = word_at(g_dirs, child + 4);
      }
      if (child == NONE) return 0;
      dir = child;
      path = slash + 1;
      continue;
    }
    // The last part of the path is a file: +12 in the folder leads to its first file, and +4 in a
    // file entry to the next one.
    uint32_t f = word_at(g_dirs, dir + 12);
    while (f != NONE && !name_is(g_files + f + 0x20, word_at(g_files, f + 0x1C), path, n)) {
      f = word_at(g_files, f + 4);
    }
    if (f == NONE) return 0;
    *offset = g_rh.data_off + word_at(g_files, f + 8) + ((uint64_t)word_at(g_files, f + 12) << 32);
    *size = word_at(g_files, f + 16);
    return 1;
  }
}

static void check_romfs_file(uint32_t file, const char* path, const char* expect) {
  uint64_t offset;
  uint32_t size, got = 0;
  if (!romfs_find(path, &offset, &size)) {
    say("romfs: %s not found", path);
    return;
  }
  uint32_t want = (uint32_t)qm_strlen(expect);
  uint32_t r = file_read(file, offset, g_buf, size, &got);
  // The table's size and the bytes delivered must both equal the expected length. An empty file
  // passes with all three at 0.
  int same = got == want && size == want && qm_memcmp(g_buf, expect, want) == 0;
  say("romfs: %s %s (%u bytes, read %x)", path, same ? "matches" : "differs", got, r);
}

// Several threads reading at once: each read gives the run token up while
// the host reads, so the others run and send their own requests meanwhile.
#define READERS 3
#define READS 40
static uint32_t g_romfs_file;
static uint64_t g_read_offset[2];
static uint32_t g_read_size[2];
static const char* g_read_expect[2];
static uint8_t g_reader_stacks[READERS][0x1000] __attribute__((aligned(8)));
static uint8_t g_reader_bufs[READERS][0x80] __attribute__((aligned(8)));
// Each thread raises only its own counter, so no lock is needed.
static volatile uint32_t g_reader_bad[READERS];

static void reader(uint32_t k) {
  for (uint32_t i = 0; i < READS; ++i) {
    // Neighbouring threads read different files at the same step, and each thread alternates
    // between the two.
    uint32_t which = (i + k) & 1, got = 0;
    // With i = 3 and k = 1 this is 22 % 16 = 6. It stays below 16, less than either text's length,
    // so some bytes are left to read.
    uint32_t skip = (i * 7 + k) % 16;  // a different part of the file each time
    uint32_t r = file_read(g_romfs_file, g_read_offset[which] + skip, g_reader_bufs[k],
                           g_read_size[which] - skip, &got);
    if (r || got != g_read_size[which] - skip ||
        qm_memcmp(g_reader_bufs[k], g_read_expect[which] + skip, got) != 0) {
      g_reader_bad[k]++;
    }
  }
}

static void test_concurrent_reads(void) {
  g_read_expect[0] = kHello;
  g_read_expect[1] = kPoem;
  if (!romfs_find("hello.txt", &g_read_offset[0], &g_read_size[0]) ||
      !romfs_find("data/deep/poem.txt", &g_read_offset[1], &g_read_size[1])) {
    // Quiet, because check_romfs_file has already reported the missing path.
    return;
  }
  static const int32_t prios[READERS] = {0x30, 0x30, 0x2F};
  uint32_t threads[READERS];
  for (uint32_t k = 0; k < READERS; ++k) {
    // The stack grows down, so the thread is given the end of its array.
    svc_create_thread(&threads[k], reader, k, g_reader_stacks[k] + sizeof g_reader_stacks[k], prios[k], -2);
  }
  // The limit is 20 seconds in nanoseconds; the result is printed beside the count of wrong reads.
  uint32_t r = svc_wait_n(0, threads, READERS, 1, 20000000000ll);
  uint32_t bad = 0;
  for (uint32_t k = 0; k < READERS; ++k) {
    bad += g_reader_bad[k];
    svc_close_handle(threads[k]);
  }
  say("romfs: %u threads read %u times at once, %u wrong (wait %x)", READERS, READERS * READS, bad, r);
}

static void test_romfs(void) {
  uint64_t slot;
  uint32_t ra = fs_open_archive(&slot, 3);
  uint32_t file = 0;
  uint32_t rf = fs_open_file(&file, slot, 0, 1);
  say("romfs: archive %x, file %x", ra, rf);
  if (ra || rf) return;
  uint64_t total = file_size(file);
  uint32_t got;
  file_read(file, 0, &g_rh, sizeof g_rh, &got);
  uint32_t ok = got == sizeof g_rh && g_rh.header_size == 0x28 && g_rh.dir_meta_size <= sizeof g_dirs &&
                g_rh.file_meta_size <= sizeof g_files && g_rh.data_off < total;
  if (ok) {
    uint32_t g1, g2;
    file_read(file, g_rh.dir_meta_off, g_dirs, g_rh.dir_meta_size, &g1);
    file_read(file, g_rh.file_meta_off, g_files, g_rh.file_meta_size, &g2);
    ok = g1 == g_rh.dir_meta_size && g2 == g_rh.file_meta_size;
  }
  say("romfs: tables %s", ok ? "read" : "unreadable");
  if (!ok) return;
  check_romfs_file(file, "hello.txt", kHello);
  check_romfs_file(file, "data/deep/poem.txt", kPoem);
  check_romfs_file(file, "data/digits.txt", "0123456789abcdef");
  check_romfs_file(file, "data/nothing.txt", "");
  uint32_t tail = 0;
  file_read(file, total - 4, g_buf, 64, &tail);
  // Starts at 1, and put below at 9, so that a printed 0 must have come from the reply.
  uint32_t past = 1;
  file_read(file, total + 100, g_buf, 64, &past);
  uint32_t put = 9;
  uint32_t rw = file_write(file, 0, g_buf, 16, &put);
  say("romfs: a read over the end gives %u bytes, past it %u; a write gives %x (%u bytes)", tail, past, rw,
      put);
  // The readers take the handle from here, so it is set before they start and closed only after
  // the wait.
  g_romfs_file = file;
  test_concurrent_reads();
  file_close(file);
}

// --- save data ---------------------------------------------------------------

static void test_save(void) {
  uint64_t slot;
  uint32_t ra = fs_open_archive(&slot, 4);
  say("save: archive %x", ra);
  if (ra) return;
  uint32_t rd = fs_path_request(0x0809, slot, "/saves", 0, 0);
  // Files left by an earlier run are deleted first, so the first create meets no old file; the
  // second create of slot1.sav is there to show the answer for a duplicate.
  fs_path_request(0x0804, slot, "/saves/slot1.sav", 0, 0);
  fs_path_request(0x0804, slot, "/saves/slot2.sav", 0, 0);
  uint32_t c1 = fs_path_request(0x0808, slot, "/saves/slot1.sav", 0, 0);
  uint32_t c2 = fs_path_request(0x0808, slot, "/saves/slot1.sav", 0, 0);
  uint32_t c3 = fs_path_request(0x0808, slot, "/saves/slot2.sav", 0x100, 0);
  say("save: mkdir %x, create %x, again %x, sized %x", rd, c1, c2, c3);

  uint8_t data[64];
  // 7 is odd, so all 64 values differ and a shifted or repeated block shows; i = 37 gives 262,
  // stored as 6.
  for (int i = 0; i < 64; ++i) data[i] = (uint8_t)(i * 7 + 3);
  uint32_t file, put = 0, got = 0;
  uint32_t ro = fs_open_file(&file, slot, "/saves/slot1.sav", 3);
  // When the open fails, its result stands in for the write's and no request goes to the file.
  uint32_t rw = ro ? ro : file_write(file, 0, data, 64, &put);
  if (!ro) file_close(file);
  ro = fs_open_file(&file, slot, "/saves/slot1.sav", 1);
  // Asks for 128 bytes though 64 were written, so got shows where the file ends.
  uint32_t rr = ro ? ro : file_read(file, 0, g_buf, 128, &got);
  uint64_t size = ro ? 0 : file_size(file);
  if (!ro) file_close(file);
  int same = got == 64 && qm_memcmp(g_buf, data, 64) == 0;
  say("save: wrote %u (%x), read back %u (%x) %s, size %u", put, rw, got, rr, same ? "the same" : "different",
      (uint32_t)size);

  uint32_t dir;
  uint32_t rdir = fs_path_request(0x080B, slot, "/saves", 0, &dir);
  uint32_t count = 0;
  char names[4][16];
  uint32_t sizes[4];
  if (!rdir) {
    uint32_t* cmd = ipc_buffer();
    cmd[0] = 0x08010042;
    cmd[1] = 4;
    cmd[2] = ((4 * 0x228) << 4) | 0xC;
    cmd[3] = (uint32_t)(uintptr_t)g_meta;
    ipc_request(dir);
    // Copied out at once, since the close request below reuses the same command buffer.
    count = cmd[2];
    for (uint32_t i = 0; i < count && i < 4; ++i) {
      const uint8_t* e = g_meta + i * 0x228;
      // Keeps the low byte of up to 15 name units; the 16th char is the terminator.
      for (int k = 0; k < 15; ++k) names[i][k] = (char)e[2 * k];
      names[i][15] = 0;
      sizes[i] = word_at(e, 0x220);
    }
    cmd[0] = 0x08020000;
    ipc_request(dir);
    svc_close_handle(dir);
  }
  if (count == 2 && qm_strcmp(names[0], names[1]) > 0) {  // the host's order is its own
    char t[16];
    for (int k = 0; k < 16; ++k) t[k] = names[0][k], names[0][k] = names[1][k], names[1][k] = t[k];
    uint32_t s = sizes[0];
    sizes[0] = sizes[1];
    sizes[1] = s;
  }
  if (count == 2) {
    say("save: the folder lists %s (%u bytes) and %s (%u bytes)", names[0], sizes[0], names[1], sizes[1]);
  } else {
    say("save: the folder lists %u entries (%x)", count, rdir);
  }

  uint32_t esc;
  // Flag 4 within the 7 asks for creation, so a missing file alone would not explain a refusal.
  uint32_t e1 = fs_open_file(&esc, slot, "/../escape.txt", 7);
  if (!e1) file_close(esc);
  // Goes down one folder and up two, so it leaves the root only at the second step.
  uint32_t e2 = fs_path_request(0x0808, slot, "/saves/../../escape2.txt", 0, 0);
  uint32_t e3 = fs_path_request(0x0809, slot, "/..", 0, 0);
  say("save: paths with .. refused: %s %s %s", e1 ? "open" : "-", e2 ? "create" : "-", e3 ? "mkdir" : "-");

  fs_close_archive(slot);
}

int guest_main(uint32_t arg) {
  (void)arg;
  srv_init();
  uint32_t r, init = fs_start(&r);
  say("fs: open %x, initialize %x", r, init);
  test_romfs();
  test_save();
  say("files title ends");
  return 0;
}
