// Windows: the layer is written to a temporary file beside the target and
// moved over it only when every write succeeded, as on other systems.
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "read/decoder_messages.h"
#include "save/safe_save.h"
#include "words/error_text.h"

namespace brellum {

namespace {

struct Output {
  std::FILE *file = nullptr;
  bool failed = false;
  int error = 0;
};

unsigned DLL_CALLCONV write_out(void *buffer, unsigned size, unsigned count, fi_handle handle) {
  Output &out = *static_cast<Output *>(handle);
  const std::size_t done = std::fwrite(buffer, size, count, out.file);
  if (done != count && !out.failed) {
    out.failed = true;
    out.error = errno;
  }
  return static_cast<unsigned>(done);
}

unsigned DLL_CALLCONV read_in(void *buffer, unsigned size, unsigned count, fi_handle handle) {
  return static_cast<unsigned>(
      std::fread(buffer, size, count, static_cast<Output *>(handle)->file));
}

int DLL_CALLCONV seek_to(fi_handle handle, long offset, int origin) {
  return std::fseek(static_cast<Output *>(handle)->file, offset, origin);
}

long DLL_CALLCONV tell_at(fi_handle handle) {
  return std::ftell(static_cast<Output *>(handle)->file);
}

std::string system_text(DWORD code) {
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, text, sizeof text, nullptr);
  std::string result(text, n);
  while (!result.empty() &&
         (result.back() == '\n' || result.back() == '\r' || result.back() == '.'))
    result.pop_back();
  return result.empty() ? "error " + std::to_string(code) : result;
}

// Writes the whole TIFF to `file`; no failure or why not.
Failure write_tiff(FIBITMAP *bitmap, std::FILE *file, int flags, const DecoderMessages &messages) {
  Output out{file};
  FreeImageIO io{read_in, write_out, seek_to, tell_at};
  const bool saved = FreeImage_SaveToHandle(FIF_TIFF, bitmap, &io, &out, flags) != FALSE;
  const bool flushed = std::fflush(file) == 0;
  if (out.failed) return system_failure(out.error);
  if (!flushed) return system_failure(errno);
  if (messages.failed()) return {messages.first_error()};
  if (!saved) return {"could not be written"};
  return {};
}

// The temporary file from its creation until it replaces the target: however
// the save ends, an exception included, a file that did not replace it is
// closed and deleted.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;
  ~TemporaryFile() {
    close();
    if (created_ && !moved_) DeleteFileA(path_);
  }

  // A new empty file in `folder`, so that the move stays on one volume.
  // 0, or the system's error code.
  DWORD create(const std::string &folder) noexcept {
    if (GetTempFileNameA(folder.c_str(), "lyr", 0, path_) == 0) return GetLastError();
    created_ = true;
    return 0;
  }

  std::FILE *open() noexcept {
    file_ = std::fopen(path_, "w+b");
    return file_;
  }

  // 0, or EOF with errno set.
  int close() noexcept {
    const int result = file_ != nullptr ? std::fclose(file_) : 0;
    file_ = nullptr;
    return result;
  }

  // The layer reaches the disk before its name does: a power cut could
  // otherwise leave an empty file under the name. No failure, or why not.
  Failure flush() {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
    if (FlushFileBuffers(handle) == FALSE) return {system_text(GetLastError())};
    return {};
  }

  // Write-through: the move is on the disk when it returns. No failure, or why not.
  Failure replace(const char *target) {
    if (MoveFileExA(path_, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == FALSE)
      return {system_text(GetLastError())};
    moved_ = true;
    return {};
  }

 private:
  char path_[MAX_PATH + 1] = {};
  std::FILE *file_ = nullptr;
  bool created_ = false;
  bool moved_ = false;
};

}  // namespace

Failure save_tiff(FIBITMAP *bitmap, const char *path, int flags, const DecoderMessages &messages) {
  const DWORD attributes = GetFileAttributesA(path);
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return system_failure(EISDIR);

  // Devices (NUL, CON, ...) are written as they are: there is nothing to replace.
  const std::string target = path;
  std::string folder = ".";
  const auto slash = target.find_last_of("\\/");
  if (slash != std::string::npos)
    folder = slash == 0 ? target.substr(0, 1) : target.substr(0, slash);
  TemporaryFile temporary;
  if (const DWORD error = temporary.create(folder)) {
    // Not a folder we can create files in: a device name, or a missing folder.
    if (error == ERROR_DIRECTORY || error == ERROR_PATH_NOT_FOUND) {
      std::FILE *file = std::fopen(path, "wb");
      if (file == nullptr) return system_failure(errno);
      Failure why = write_tiff(bitmap, file, flags, messages);
      if (std::fclose(file) != 0 && why.reason.empty()) why = system_failure(errno);
      return why;
    }
    return {system_text(error)};
  }
  std::FILE *file = temporary.open();
  if (file == nullptr) return system_failure(errno);
  Failure why = write_tiff(bitmap, file, flags, messages);
  if (why.reason.empty()) why = temporary.flush();
  if (temporary.close() != 0 && why.reason.empty()) why = system_failure(errno);
  if (why.reason.empty()) why = temporary.replace(path);
  return why;
}

void remove_temporary_files() noexcept {}

}  // namespace brellum
