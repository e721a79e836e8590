/* brellum: split a scanned TIFF page into its text layer and picture layer. */
#ifndef BRELLUM_H
#define BRELLUM_H

#define BRELLUM_VERSION_MAJOR 1
#define BRELLUM_VERSION_MINOR 0
#define BRELLUM_VERSION_PATCH 0
/* One number for comparisons: 10000 * major + 100 * minor + patch. */
#define BRELLUM_VERSION \
  (BRELLUM_VERSION_MAJOR * 10000 + BRELLUM_VERSION_MINOR * 100 + BRELLUM_VERSION_PATCH)
#define BRELLUM_VERSION_STRING "1.0.0"

#if defined(_WIN32)
#define BRELLUM_CALL __stdcall
#define BRELLUM_API
#elif defined(__GNUC__)
#define BRELLUM_CALL
#define BRELLUM_API __attribute__((visibility("default")))
#else
#define BRELLUM_CALL
#define BRELLUM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Splits one scanned page into two TIFF files.
 *
 *   source          the TIFF page to read (its first page, of a multi-page file)
 *   text_target     where the text layer goes: the pixels with a zero byte,
 *                   black on white, 1 bit per pixel, CCITT Group 4
 *   picture_target  where the picture layer goes: the page with those pixels
 *                   white, at its own depth, LZW
 *
 * Paths are narrow strings handed to the C library unchanged (bytes on POSIX);
 * the targets need not share a folder or a name with the source.
 *
 * Nothing is returned and nothing is printed: the files show the outcome, so a
 * caller that wants to know removes stale targets first and looks for them
 * afterwards. The text layer is written first, then the picture layer; each
 * replaces a file already at its path, and with one path for both the picture
 * layer is what remains.
 *
 * Pages of 8 bits per pixel (grey or palette) and of 24 bits (RGB) are split,
 * and 32-bit CMYK pages, which are read as RGB. A source that is missing, not
 * a TIFF, damaged or of another depth writes nothing and leaves existing files
 * at the targets as they were; so do a null pointer and memory running out
 * before the text layer.
 *
 * Each layer is written to a new file beside its target and renamed over it
 * only once complete, so a target that cannot be written (a missing folder, a
 * full disk) keeps what it held, and the other layer is still written. A
 * replaced file keeps its permission bits; a symbolic link is followed to its
 * file. A host killed during the call may leave a temporary .NAME.XXXXXXXX
 * file beside a target, never a damaged target.
 *
 * Safe to call from several threads at once; the library keeps no state
 * between calls and leaves the process's libtiff message handlers as they
 * were. */
BRELLUM_API void BRELLUM_CALL layer(const char *source, const char *text_target,
                                    const char *picture_target);

#ifdef __cplusplus
}
#endif

#endif /* BRELLUM_H */
