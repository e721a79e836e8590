// Saving a layer without ever leaving a damaged or partial file behind.
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <functional>
#include <string>

#include "words/error_text.h"
#ifndef _WIN32
#include "save/layer_file.h"
#endif

namespace brellum {

class DecoderMessages;

// Saves `bitmap` as TIFF with `flags` to `path`. A regular file (or a new one)
// is written to a temporary file beside it, which replaces it only when every
// write succeeded; a failed save leaves whatever was at `path` untouched. A
// symbolic link is followed: the file it points to is replaced, the link
// stays. A target that is not a regular file (a device, a FIFO) is written
// directly. An encoder error captured by `messages` during the save fails it.
// A save reported as done survives a power cut: the file reaches the disk
// before its rename, and the folder after it. When only the folder's sync
// fails, the new file is in place but the save is reported as failed.
// Returns no failure (an empty reason) on success, otherwise why not. An
// exception thrown during the save leaves no temporary file.
Failure save_tiff(FIBITMAP *bitmap, const char *path, int flags, const DecoderMessages &messages);

#ifndef _WIN32
// The same safe save for any file: `write` writes the whole file to the
// descriptor it is given, from its start, in order, and returns no failure
// (an empty reason) when every byte was written.
Failure save_file(const char *path, const std::function<Failure(int fd)> &write);

// Encodes `bitmap` as TIFF with `flags` into `fd` (read-write, seekable, at
// offset 0), the first step of save_tiff: `size` gets the bytes written.
// No failure, or why not, in the same words as save_tiff.
Failure encode_tiff(FIBITMAP *bitmap, int fd, int flags, const DecoderMessages &messages,
                    std::uint64_t *size);
#else
// Removes every temporary file a save is writing at this moment.
void remove_temporary_files() noexcept;
#endif

}  // namespace brellum
