/* The public header in a C program; a call on a missing page writes nothing. */
#include <brellum.h>
#include <stdio.h>

int main(void) {
  void(BRELLUM_CALL * entry)(const char *, const char *, const char *) = layer;
  entry("no-such-page.tif", "txt_none.tif", "pic_none.tif");
  if (fopen("txt_none.tif", "rb") != NULL || fopen("pic_none.tif", "rb") != NULL) return 1;
  return BRELLUM_VERSION_MAJOR == 1 ? 0 : 1;
}
