/* The header's version macros agree with each other and with the build's. */
#include <brellum.h>
#include <stdio.h>
#include <string.h>

#if BRELLUM_VERSION_MAJOR != EXPECTED_MAJOR || BRELLUM_VERSION_MINOR != EXPECTED_MINOR || \
    BRELLUM_VERSION_PATCH != EXPECTED_PATCH
#error "brellum.h carries another version than the build"
#endif

int main(void) {
  /* Three numbers and two dots fit in 32 bytes while they stay short; snprintf cuts a longer
     result, which then fails the comparison below. */
  char joined[32];
  snprintf(joined, sizeof joined, "%d.%d.%d", BRELLUM_VERSION_MAJOR, BRELLUM_VERSION_MINOR,
           BRELLUM_VERSION_PATCH);
  /* The joined macros must equal both the header's string and the build's, so either mismatch
     exits 1. */
  if (strcmp(joined, BRELLUM_VERSION_STRING) != 0 || strcmp(joined, EXPECTED_STRING) != 0) {
    fprintf(stderr, "version string %s, macros %s, build %s\n", BRELLUM_VERSION_STRING, joined,
            EXPECTED_STRING);
    return 1;
  }
  /* Minor and patch take two decimal digits each, so version 1.2.3 must give 10203. */
  if (BRELLUM_VERSION != EXPECTED_MAJOR * 10000 + EXPECTED_MINOR * 100 + EXPECTED_PATCH) return 1;
  printf("brellum.h version %s\n", BRELLUM_VERSION_STRING);
  return 0;
}
