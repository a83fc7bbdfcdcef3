// fs:USER as games call it: archives, files and folders by path, reads and
// writes through buffer descriptors.
#pragma once

#include "common/qm_guest.h"

static uint32_t g_fs;

#define PATH_EMPTY 1
#define PATH_ASCII 3

static inline uint32_t fs_open_archive(uint64_t* slot, uint32_t id) {
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x080C00C2;
  cmd[1] = id;
  cmd[2] = PATH_EMPTY;
  cmd[3] = 0;
  cmd[4] = (0 << 14) | 0x802;
  cmd[5] = 0;
  uint32_t r = ipc_request(g_fs);
  *slot = ((uint64_t)cmd[3] << 32) | cmd[2];
  return r;
}

static inline uint32_t fs_open_file(uint32_t* file, uint64_t slot, const char* path, uint32_t flags) {
  uint32_t* cmd = ipc_buffer();
  uint32_t size = path ? (uint32_t)qm_strlen(path) + 1 : 0;
  cmd[0] = 0x080201C2;
  cmd[1] = 0;
  cmd[2] = (uint32_t)slot;
  cmd[3] = (uint32_t)(slot >> 32);
  cmd[4] = path ? PATH_ASCII : PATH_EMPTY;
  cmd[5] = size;
  cmd[6] = flags;
  cmd[7] = 0;
  cmd[8] = (size << 14) | 2;
  cmd[9] = (uint32_t)(uintptr_t)path;
  uint32_t r = ipc_request(g_fs);
  *file = r ? 0 : cmd[3];
  return r;
}

// Requests on a path in an archive: delete file (0x0804), create file
// (0x0808), create directory (0x0809), open directory (0x080B).
static inline uint32_t fs_path_request(uint32_t id, uint64_t slot, const char* path, uint64_t file_size,
                                uint32_t* handle) {
  uint32_t* cmd = ipc_buffer();
  uint32_t size = (uint32_t)qm_strlen(path) + 1;
  uint32_t addr = (uint32_t)(uintptr_t)path;
  if (id == 0x080B) {
    cmd[0] = 0x080B0102;
    cmd[1] = (uint32_t)slot;
    cmd[2] = (uint32_t)(slot >> 32);
    cmd[3] = PATH_ASCII;
    cmd[4] = size;
    cmd[5] = (size << 14) | 2;
    cmd[6] = addr;
  } else {
    cmd[1] = 0;
    cmd[2] = (uint32_t)slot;
    cmd[3] = (uint32_t)(slot >> 32);
    cmd[4] = PATH_ASCII;
    cmd[5] = size;
    if (id == 0x0804) {
      cmd[0] = 0x08040142;
      cmd[6] = (size << 14) | 2;
      cmd[7] = addr;
    } else if (id == 0x0808) {
      cmd[0] = 0x08080202;
      cmd[6] = 0;
      cmd[7] = (uint32_t)file_size;
      cmd[8] = (uint32_t)(file_size >> 32);
      cmd[9] = (size << 14) | 2;
      cmd[10] = addr;
    } else {
      cmd[0] = 0x08090182;
      cmd[6] = 0;
      cmd[7] = (size << 14) | 2;
      cmd[8] = addr;
    }
  }
  uint32_t r = ipc_request(g_fs);
  if (handle) *handle = r ? 0 : cmd[3];
  return r;
}

static inline uint32_t file_read(uint32_t file, uint64_t offset, void* buffer, uint32_t size, uint32_t* got) {
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x080200C2;
  cmd[1] = (uint32_t)offset;
  cmd[2] = (uint32_t)(offset >> 32);
  cmd[3] = size;
  cmd[4] = (size << 4) | 0xC;
  cmd[5] = (uint32_t)(uintptr_t)buffer;
  uint32_t r = ipc_request(file);
  *got = cmd[2];
  return r;
}

static inline uint32_t file_write(uint32_t file, uint64_t offset, const void* buffer, uint32_t size,
                           uint32_t* put) {
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x08030102;
  cmd[1] = (uint32_t)offset;
  cmd[2] = (uint32_t)(offset >> 32);
  cmd[3] = size;
  cmd[4] = 1;
  cmd[5] = (size << 4) | 0xA;
  cmd[6] = (uint32_t)(uintptr_t)buffer;
  uint32_t r = ipc_request(file);
  *put = cmd[2];
  return r;
}

static inline uint64_t file_size(uint32_t file) {
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x08040000;
  if (ipc_request(file)) return ~0ull;
  return ((uint64_t)cmd[3] << 32) | cmd[2];
}

static inline void file_close(uint32_t file) {
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x08080000;
  ipc_request(file);
  svc_close_handle(file);
}

static inline void fs_close_archive(uint64_t slot) {
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x080E0080;
  cmd[1] = (uint32_t)slot;
  cmd[2] = (uint32_t)(slot >> 32);
  ipc_request(g_fs);
}

// fs:USER opened and initialised; the result of the first step that failed.
static inline uint32_t fs_start(uint32_t* open_result) {
  uint32_t r = srv_get_service(&g_fs, "fs:USER");
  if (open_result) *open_result = r;
  if (r) return r;
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x08010002;  // Initialize
  cmd[1] = 0x20;
  cmd[2] = 0;
  return ipc_request(g_fs);
}

// Writes size bytes from data into a new file at path of the save data
// (any file of that name is replaced); the first failing result, else 0.
static inline uint32_t fs_save_file(const char* path, const void* data, uint32_t size) {
  uint64_t slot;
  uint32_t r = fs_open_archive(&slot, 4);
  if (r) return r;
  fs_path_request(0x0804, slot, path, 0, 0);
  uint32_t file, put = 0;
  r = fs_path_request(0x0808, slot, path, 0, 0);
  if (!r) r = fs_open_file(&file, slot, path, 3);
  if (!r) {
    r = file_write(file, 0, data, size, &put);
    if (!r && put != size) r = 0xFFFFFFFFu;
    file_close(file);
  }
  fs_close_archive(slot);
  return r;
}

// Reads up to size bytes of the save data file at path; 0 when it was there
// and read whole.
static inline uint32_t fs_load_file(const char* path, void* data, uint32_t size) {
  uint64_t slot;
  uint32_t r = fs_open_archive(&slot, 4);
  if (r) return r;
  uint32_t file, got = 0;
  r = fs_open_file(&file, slot, path, 1);
  if (!r) {
    r = file_read(file, 0, data, size, &got);
    if (!r && got != size) r = 0xFFFFFFFFu;
    file_close(file);
  }
  fs_close_archive(slot);
  return r;
}
