// Stream-style functions on files in the reader's flash, shaped like the C
// library's buffered streams.
//
// Each function runs in the call frame of its reader handle: F_fopen and
// F_remove on the handle they are given, the others on the handle stored in
// the file's record. A file pointer is valid when it is neither null nor
// RDR_INVALID_HANDLE and its record carries FLASH_FILE_MAGIC; any other
// pointer gives -1 with RDR_ERR_BAD_PARAM recorded as the thread's and the
// library's last error only.
//
// Modes of F_fopen: the first letter acts on the file, the later letters may
// only be '+', 'b' and 't'.
//   'r'  read; the file must exist (RDR_ERR_NOT_FOUND)
//   'w'  write; an existing file is removed with all its sectors first, then
//        created anew, empty
//   'a'  append; created when missing; every write goes to the end
//   '+'  reading and writing both allowed
//   'b', 't'  no effect
// The first letter acts (removing or creating the file) before the later
// letters are checked, so a bad later letter fails the open (with
// RDR_ERR_FLASH_ACCESS) only after that change was made.
//
// Every write reaches the reader before F_fwrite returns, and a write that
// makes the file longer has already updated its directory entry, so F_fclose
// has nothing left to write. All open files of a handle must be closed before
// the handle.
#pragma once

#include <cstdint>

#include "rdr/core/flash_file.h"
#include "rdr/core/handle.h"

// Opens the flash file `name` ("0:app.bin"; no prefix means drive 0) with
// `mode`. Returns the new record, or null with the code recorded.
FlashFile* F_fopen(RdrHandle hdl, const char* name, const char* mode);

// Reads up to `items` items of `size` bytes. Returns the whole items read
// (fewer at the end of the file, which sets the end-of-file indicator), or -1.
int F_fread(void* buf, int size, int items, FlashFile* file);

// Writes `items` items of `size` bytes. Returns the whole items written, or
// -1 for a bad argument (0 for a file not open for writing).
int F_fwrite(const void* buf, int size, int items, FlashFile* file);

// Moves the position to loc from the start (whence 0), the current position
// (1) or the end (2). The target must lie within 0..size. 0, or -1.
int F_fseek(FlashFile* file, std::int32_t loc, int whence);

// The current position, or -1.
int F_ftell(FlashFile* file);

// 1 once a read asked for more than was left, 0 before; -1 for a bad file.
int F_feof(FlashFile* file);

// 1 once an operation on the file failed, 0 before; -1 for a bad file.
int F_ferror(FlashFile* file);

// Releases the record. 0, or -1.
int F_fclose(FlashFile* file);

// Removes the flash file `name` with all its sectors. 0 when it is gone, -1
// on failure (RDR_ERR_NOT_FOUND when there was no such file).
int F_remove(RdrHandle hdl, const char* name);
