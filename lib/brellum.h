/* brellum: split a scanned TIFF page into its text layer and picture layer. */
#ifndef BRELLUM_H
#define BRELLUM_H

#define BRELLUM_VERSION_MAJOR 1
#define BRELLUM_VERSION_MINOR 0
#define BRELLUM_VERSION_PATCH 0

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

/* Reads the first page of the TIFF file `source`. When it has 8 or 24 bits per
 * pixel, writes its text layer (the pixels with a zero byte, black on white,
 * 1 bit per pixel, CCITT Group 4) to `text_target`, then its picture layer (the
 * page with those pixels white, at its own depth) to `picture_target`.
 *
 * Nothing is returned and nothing is printed: the files show the outcome. A
 * source that cannot be read, is damaged or has another depth writes nothing;
 * a target that cannot be written is skipped and the other is still written.
 * Existing files at the targets are replaced. A null pointer writes nothing.
 * Calls may run on several threads at once. */
BRELLUM_API void BRELLUM_CALL layer(const char *source, const char *text_target,
                                    const char *picture_target);

#ifdef __cplusplus
}
#endif

#endif /* BRELLUM_H */
