/* A host that loads libbrellum at run time and splits one page.
 *
 *   cc -o host host.c -ldl
 *   ./host PAGE TEXT PICTURE [LIBRARY]
 *
 * LIBRARY defaults to the installed libbrellum.so.1. `layer` returns nothing,
 * so the host learns the outcome from the files: it removes stale targets
 * first, then looks for them after the call.
 *
 * Exit status: 0 both layers written, 1 nothing written (the page was left
 * alone or could not be read), 3 one layer only, 2 usage or library trouble.
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

typedef void (*layer_function)(const char *source, const char *text_target,
                               const char *picture_target);

static int exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

static int remove_stale(const char *path) {
  if (remove(path) == 0 || errno == ENOENT) return 1;
  fprintf(stderr, "host: cannot remove %s: %s\n", path, strerror(errno));
  return 0;
}

int main(int argc, char **argv) {
  const char *library_name;
  void *library;
  layer_function layer;
  int text, picture;

  if (argc < 4 || argc > 5) {
    fputs("usage: host PAGE TEXT PICTURE [LIBRARY]\n", stderr);
    return 2;
  }
  library_name = argc == 5 ? argv[4] : "libbrellum.so.1";
  library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "host: %s\n", dlerror());
    return 2;
  }
  /* The C standard leaves object-to-function pointer casts open; POSIX
   * guarantees them for dlsym, and copying the bytes says so to the compiler. */
  {
    void *symbol = dlsym(library, "layer");
    if (symbol == NULL) {
      fprintf(stderr, "host: %s\n", dlerror());
      return 2;
    }
    memcpy(&layer, &symbol, sizeof layer);
  }

  if (!remove_stale(argv[2]) || !remove_stale(argv[3])) return 2;
  layer(argv[1], argv[2], argv[3]);
  text = exists(argv[2]);
  picture = exists(argv[3]);
  dlclose(library);

  if (text && picture) {
    printf("%s: split into %s and %s\n", argv[1], argv[2], argv[3]);
    return 0;
  }
  if (!text && !picture) {
    printf("%s: nothing written (left alone for its depth, or unreadable)\n", argv[1]);
    return 1;
  }
  printf("%s: only %s written\n", argv[1], text ? argv[2] : argv[3]);
  return 3;
}
