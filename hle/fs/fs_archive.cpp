// The archive table: RomFS, save data, extra data, SD card and system titles;
// system data files; the FS section of the quick save.
#include <errno.h>
#include <sys/stat.h>

#include <SDL2/SDL_filesystem.h>
#include <SDL2/SDL_stdinc.h>

#include <cstdlib>
#include <cstring>

#include "hle/fs/fs_internal.h"
#include "hle/ipc.h"
#include "render/render.h"

namespace {

struct ArchiveState {
  FsArchive slots[FS_SLOTS];
};
ArchiveState g_arch;

struct SystemTitle {
  uint64_t title_id;
  const char* file;
};
const SystemTitle kSystemTitles[] = {
    {0x0004009B00010202ull, "mii.app.romfs"},
    {0x000400DB00010302ull, "bad_word_list.app.romfs"},
};

const char* folder_of(uint32_t id) {
  switch (id) {
    case FS_ARCHIVE_SAVEDATA: return "savedata";
    case FS_ARCHIVE_EXTDATA:
    case FS_ARCHIVE_SHARED_EXTDATA: return "extdata";
    case FS_ARCHIVE_SDMC: return "sdmc";
    default: return nullptr;
  }
}

bool file_opens(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  fclose(f);
  return true;
}

bool known_archive(uint32_t id) {
  return id == 0 || id == FS_ARCHIVE_ROMFS || id == FS_ARCHIVE_SYSTEM_TITLE || folder_of(id);
}

}  // namespace

FsArchive* fs_archive_table() { return g_arch.slots; }

FsArchive* fs_valid_slot(uint32_t slot) {
  if (slot < 1 || slot >= uint32_t(FS_SLOTS) || g_arch.slots[slot].id == 0) return nullptr;
  return &g_arch.slots[slot];
}

bool fs_archive_is_folder(uint32_t id) { return folder_of(id) != nullptr; }

void fs_make_folders(const char* path) {
  char buf[FS_ROOT_MAX];
  if (!path[0] || strlen(path) >= sizeof buf) return;  // never a folder cut short
  memcpy(buf, path, strlen(path) + 1);
  for (char* p = buf + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = 0;
    mkdir(buf, 0755);
    *p = '/';
  }
  mkdir(buf, 0755);
}

const char* fs_save_dir() {
  const char* s = getenv("ZUM_SAVE_DIR");
  return s ? s : "save";
}

uint32_t fs_open_archive(uint32_t archive_id, uint32_t path_type, uint32_t path_size,
                         uint32_t path_address, uint32_t* slot_out) {
  *slot_out = 0;
  int slot = 0;
  for (int i = 1; i < FS_SLOTS; ++i) {
    if (g_arch.slots[i].id == 0) {
      slot = i;
      break;
    }
  }
  if (!slot) return FS_RESULT_UNSUPPORTED;
  FsArchive& a = g_arch.slots[slot];
  a.id = archive_id;
  a.root[0] = 0;

  char text[FS_PATH_TEXT_MAX];
  int text_len = fs_path_text(path_type, path_size, path_address, text);
  uint32_t result = 0;
  // A path whose read a stop cut short opens nothing (the title's bytes are
  // the path's, landed with it).
  if (kernel_read_cut_short()) {
    result = FS_RESULT_UNSUPPORTED;
  } else if (archive_id == FS_ARCHIVE_SYSTEM_TITLE) {
    if (path_type != 2 || path_size < 8 || text_len < 0) {
      fprintf(stderr, "svc: fs: archive id %#x (path %s) not supported\n", archive_id, text);
      result = FS_RESULT_UNSUPPORTED;
    } else {
      uint64_t title;
      memcpy(&title, pica_game_read(path_address, 8), 8);
      result = FS_RESULT_NOT_FOUND_ARCHIVE;
      for (const SystemTitle& t : kSystemTitles) {
        if (t.title_id == title && sysdata_find_file(t.file, a.root, sizeof a.root)) {
          kernel_trace("fs: OpenArchive NCCH %016llx -> %s", (unsigned long long)title, a.root);
          result = 0;
          break;
        }
      }
      if (result) {
        fprintf(stderr, "svc: fs: system title %016llx not available\n", (unsigned long long)title);
      }
    }
  } else if (archive_id == FS_ARCHIVE_ROMFS) {
    // The root stays empty: the whole RomFS is the one file.
  } else if (const char* folder = folder_of(archive_id)) {
    // The archive path names a sub-folder; it must stay inside and fit whole.
    size_t need = strlen(fs_save_dir()) + 1 + strlen(folder) + (text[0] ? 1 : 0) + strlen(text);
    if (text_len < 0 || !fs_path_text_is_safe(text) || need + 1 > FS_ROOT_MAX) {
      fprintf(stderr, "svc: fs: archive id %#x (path %s) not supported\n", archive_id,
              text_len < 0 ? "(unusable path)" : text);
      result = FS_RESULT_UNSUPPORTED;
    } else {
      snprintf(a.root, sizeof a.root, "%s/%s%s%s", fs_save_dir(), folder, text[0] ? "/" : "", text);
      fs_make_folders(a.root);
    }
  } else {
    fprintf(stderr, "svc: fs: archive id %#x (path %s) not supported\n", archive_id, text);
    result = FS_RESULT_UNSUPPORTED;
  }
  if (result) {
    a.id = 0;
    a.root[0] = 0;
    return result;
  }
  kernel_trace("fs: OpenArchive id=%x -> %d root=%s", archive_id, slot, a.root[0] ? a.root : "(romfs)");
  *slot_out = uint32_t(slot);
  return 0;
}

namespace {

// The two places a system data file may be: user/sysdata, then the folder of
// the executable. False when the path would not fit.
bool sysdata_candidate(int which, const char* name, char (&path)[FS_ROOT_MAX]) {
  int n;
  if (which == 0) {
    n = snprintf(path, sizeof path, "user/sysdata/%s", name);
  } else {
    char* base = SDL_GetBasePath();
    n = snprintf(path, sizeof path, "%ssysdata/%s", base ? base : "", name);
    if (base) SDL_free(base);
  }
  return n > 0 && size_t(n) < sizeof path;
}

}  // namespace

int sysdata_find_file(const char* name, char* buffer, size_t size) {
  char path[FS_ROOT_MAX];
  for (int which = 0; which < 2; ++which) {
    if (sysdata_candidate(which, name, path) && strlen(path) < size && file_opens(path)) {
      memcpy(buffer, path, strlen(path) + 1);
      return 1;
    }
  }
  return 0;
}

bool fs_is_system_title_file(const char* path) {
  char candidate[FS_ROOT_MAX];
  for (const SystemTitle& t : kSystemTitles) {
    for (int which = 0; which < 2; ++which) {
      if (sysdata_candidate(which, t.file, candidate) && strcmp(candidate, path) == 0) return true;
    }
  }
  return false;
}

bool fs_saved_root_ok(uint32_t id, const char* root) {
  if (id == FS_ARCHIVE_SYSTEM_TITLE) return fs_is_system_title_file(root);
  if (const char* folder = folder_of(id)) return fs_saved_folder_rest(root, folder) != nullptr;
  return known_archive(id) && root[0] == 0;  // a free slot or the RomFS
}

uint8_t* sysdata_read_file(const char* path, size_t* size) {
  *size = 0;
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    fclose(f);
    return nullptr;
  }
  size_t n = size_t(st.st_size);
  auto* buf = static_cast<uint8_t*>(malloc(n));
  if (!buf || fread(buf, 1, n, f) != n) {
    free(buf);
    fclose(f);
    return nullptr;
  }
  fclose(f);
  *size = n;
  return buf;
}

void fs_save_archives(StateWriter* w) {
  for (const FsArchive& a : g_arch.slots) {
    state_put(w, &a.id, 4);
    state_put(w, a.root, sizeof a.root);
  }
}

void fs_load_archives(StateReader* r) {
  // The whole table is checked before anything live changes.
  static FsArchive loaded[FS_SLOTS];
  for (FsArchive& a : loaded) {
    state_get(r, &a.id, 4);
    state_get(r, a.root, sizeof a.root);
    a.root[sizeof a.root - 1] = 0;
  }
  if (r->damaged) return;
  // A state file is outside input: every root must be one the guest could
  // have opened (a folder archive in the save folder, a system data file).
  for (int i = 0; i < FS_SLOTS; ++i) {
    const FsArchive& a = loaded[i];
    if ((i == 0 && a.id != 0) || !fs_saved_root_ok(a.id, a.root)) {
      r->damaged = 1;
      return;
    }
  }
  if (r->check) return;
  memcpy(g_arch.slots, loaded, sizeof loaded);
}
