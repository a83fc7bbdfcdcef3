// File services: declarations shared by the fs sources and their tests only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include <dirent.h>

#include "hle/fs/fs.h"

// Result codes of the file service.
constexpr uint32_t FS_RESULT_NOT_FOUND_ARCHIVE = 0xC8804464;  // unknown archive/slot/title, file not creatable
constexpr uint32_t FS_RESULT_NOT_FOUND = 0xC8804478;          // cannot open, remove or make
constexpr uint32_t FS_RESULT_EXISTS = 0xC82044BE;             // the file to create exists
constexpr uint32_t FS_RESULT_UNSUPPORTED = 0xE0C04702;        // not supported, no free slot, read-only archive
constexpr uint32_t FS_RESULT_NO_FORMAT = 0xC8A04554;          // no save-data format record

constexpr uint32_t FS_ARCHIVE_ROMFS = 3;
constexpr uint32_t FS_ARCHIVE_SAVEDATA = 4;
constexpr uint32_t FS_ARCHIVE_EXTDATA = 6;
constexpr uint32_t FS_ARCHIVE_SHARED_EXTDATA = 7;
constexpr uint32_t FS_ARCHIVE_SDMC = 9;
constexpr uint32_t FS_ARCHIVE_SYSTEM_TITLE = 0x2345678A;

constexpr int FS_SLOTS = 32;
constexpr size_t FS_ROOT_MAX = 1024;
constexpr size_t FS_FILE_PATH_MAX = 1600;
constexpr size_t FS_DIR_PATH_MAX = 1200;
constexpr size_t FS_PATH_TEXT_MAX = 512;
constexpr size_t FS_DIR_ENTRY_SIZE = 0x228;
constexpr size_t FS_DIR_NAME_UNITS = 261;
// Largest file a guest may make or grow; matches the free space fs:USER reports.
constexpr uint64_t FS_MAX_FILE_SIZE = 0x10000000;

struct FsArchive {
  uint32_t id;
  char root[FS_ROOT_MAX];
};
static_assert(sizeof(FsArchive) == 1028);

// Sub-record of an "fs:file" session. Every stream command holds `lock`, so a
// close cannot free the stream under a read that runs with the token given up.
struct FsFileRecord {
  std::mutex lock;
  FILE* file = nullptr;
  uint32_t romfs = 0;
  uint32_t write = 0;
  uint32_t open = 0;  // RomFS only
  char path[FS_FILE_PATH_MAX] = {};
};

struct FsDirRecord {
  std::mutex lock;
  DIR* dir = nullptr;
  char path[FS_DIR_PATH_MAX] = {};
};

// The archive table (slot 0 never used).
FsArchive* fs_archive_table();
// The slot's archive when the slot is 1-31 and in use, else null.
FsArchive* fs_valid_slot(uint32_t slot);
// True for archives whose root is a host folder (save data, extra data, SD).
bool fs_archive_is_folder(uint32_t id);
// S: ZUM_SAVE_DIR or "save".
const char* fs_save_dir();
// Creates every folder along path (mode 0755; existing ones are kept).
void fs_make_folders(const char* path);

// Joins a folder archive's root and a guest path text into out. Refuses (-1)
// paths that could leave the root (".." components, an empty root), and a
// result that would not fit.
int fs_join_path(const char* root, const char* text, char* out, size_t out_size);
// True when no component of text is "..".
bool fs_path_text_is_safe(const char* text);
// Host paths read back from a quick save, which is outside input: they must
// lie where the guest's own paths can lead. fs_saved_folder_rest gives what
// follows S/<folder> ("" for the folder itself) when path lies in that folder
// of the save folder S by the guest's rule (no ".."), else null;
// fs_saved_host_path_ok takes any of the folder archives; fs_saved_root_ok
// holds an archive's root to its kind; fs_is_system_title_file names the
// system data files that the system titles open.
const char* fs_saved_folder_rest(const char* path, const char* folder);
bool fs_saved_host_path_ok(const char* path);
bool fs_saved_root_ok(uint32_t id, const char* root);
bool fs_is_system_title_file(const char* path);
// Opens a regular file only (a folder opens with fopen too); null otherwise.
FILE* fs_open_regular(const char* path, const char* mode);

// One directory entry of the guest's layout from a host name (UTF-8).
void fs_encode_dir_entry(const char* name, bool is_dir, uint64_t size, uint8_t out[FS_DIR_ENTRY_SIZE]);
// UTF-8 to UTF-16 units; returns the count (at most max_units, never a split pair).
size_t fs_utf8_to_utf16(const char* text, uint16_t* out, size_t max_units);

// A new session object on the fs session row of the given kind and its handle.
uint32_t fs_new_session(const ServicePort* row, void* record);
const ServicePort* fs_file_row();
const ServicePort* fs_dir_row();

// The one lock every fs read holds.
std::mutex& fs_read_lock();

// Back to the start state (all slots free, the kept 0x0862 value 0); tests only.
void fs_reset_for_tests();
