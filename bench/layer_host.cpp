// A host of the library: one call of `layer`, with the host's own allocator.
//
//   bench_layer_host PAGE TEXT PICTURE
#include <brellum.h>

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  layer(argv[1], argv[2], argv[3]);
  return 0;
}
