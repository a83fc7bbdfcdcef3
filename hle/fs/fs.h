// File services (fs:USER, its archives and the file and directory sessions):
// what the rest of the kernel uses.
#pragma once

#include <cstddef>
#include <cstdint>

struct GuestThread;
struct KernelObject;
struct ServicePort;
struct StateWriter;
struct StateReader;

void fs_user_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject* session);
void fs_file_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject* session);
void fs_dir_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject* session);

// Result code; *slot is the archive's slot on success.
uint32_t fs_open_archive(uint32_t archive_id, uint32_t path_type, uint32_t path_size,
                         uint32_t path_address, uint32_t* slot);
// Result code; *handle is the new "fs:file" session's handle (0 on failure).
uint32_t fs_open_file(uint32_t slot, uint32_t path_type, uint32_t path_size, uint32_t path_address,
                      uint32_t open_flags, uint32_t* handle);
// Turns a guest path argument into text (at most 511 characters). Returns the
// text's length, or -1 when the argument lies outside guest memory, holds a NUL
// before its end or would not fit whole (out is then empty), or when a stop
// cut its read short (kernel_read_cut_short).
int fs_path_text(uint32_t type, uint32_t size, uint32_t address, char out[512]);

// The "fs:file" or "fs:dir" session row, or null.
const ServicePort* fs_find_session_kind(const char* name);
// Closes and frees the sub-record of an "fs:file" or "fs:dir" session (its
// last reference went); other sessions are left alone.
void fs_close_session(KernelObject* session);
// FS section of the quick save: the archive table.
void fs_save_archives(StateWriter* w);
void fs_load_archives(StateReader* r);
// Sub-record of an fs session inside the OBJS section: 1 when written.
int fs_save_session(KernelObject* session, StateWriter* w);
// Re-creates the sub-record named by name ("fs:file" / "fs:dir") and sets the
// session's row; 0, or -1 when the record is damaged.
int fs_load_session(KernelObject* session, const char* name, StateReader* r);

// System data: 1 and the path in buffer when the file exists, else 0.
int sysdata_find_file(const char* name, char* buffer, size_t size);
// The whole file in a new malloc'ed buffer (free it), or null when missing,
// empty or unreadable.
uint8_t* sysdata_read_file(const char* path, size_t* size);
