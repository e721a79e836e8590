/* A program built against the installed library, as a user would build one.
 *   consumer PAGE TEXT PICTURE   exits 0 when both layers appeared */
#include <brellum.h>
#include <stdio.h>

static int exists(const char *path) {
  FILE *file = fopen(path, "rb");
  if (file == NULL) return 0;
  fclose(file);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fputs("usage: consumer PAGE TEXT PICTURE\n", stderr);
    return 2;
  }
  remove(argv[2]);
  remove(argv[3]);
  layer(argv[1], argv[2], argv[3]);
  printf("brellum %s: %s%s\n", BRELLUM_VERSION_STRING, exists(argv[2]) ? "text " : "",
         exists(argv[3]) ? "picture" : "");
  return exists(argv[2]) && exists(argv[3]) ? 0 : 1;
}
