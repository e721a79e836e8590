/* The split as a libvips user would write it: a short pipeline of its
 * operations, demand-driven and threaded. For the benchmark's comparison.
 *
 *   peer_vips [--one-load] PAGE TEXT PICTURE
 *
 * Each save runs its own pipeline from the file, as libvips streams it: the
 * page is decoded twice and never held whole. With --one-load both saves
 * share one image opened for random access: decoded once, held in libvips'
 * cache. */
#include <string.h>
#include <vips/vips.h>

/* 255 where any band of the page is 0. */
static int text_mask(VipsImage *page, VipsImage **out, VipsObject *scope) {
  VipsImage **t = (VipsImage **)vips_object_local_array(scope, 1);
  if (vips_equal_const1(page, &t[0], 0.0, NULL)) return -1;
  if (page->Bands == 1) return vips_copy(t[0], out, NULL);
  return vips_bandor(t[0], out, NULL);
}

static VipsImage *shared; /* the page for --one-load */

static VipsImage *open_page(const char *source) {
  if (shared) {
    g_object_ref(shared);
    return shared;
  }
  return vips_image_new_from_file(source, "access", VIPS_ACCESS_SEQUENTIAL, NULL);
}

static int save_text(const char *source, const char *path) {
  VipsObject *scope = VIPS_OBJECT(vips_image_new());
  VipsImage **t = (VipsImage **)vips_object_local_array(scope, 8);
  /* FreeImage's grey level: single precision, rounded by + 0.5 and cut. */
  double weights[] = {0.2126, 0.7152, 0.0722};
  int failed = !(t[0] = open_page(source)) || text_mask(t[0], &t[1], scope) ||
               (t[0]->Bands == 3
                    ? vips_recomb(t[0], &t[2],
                                  t[7] = vips_image_new_matrix_from_array(3, 1, weights, 3), NULL)
                    : vips_cast_float(t[0], &t[2], NULL)) ||
               vips_linear1(t[2], &t[3], 1.0, t[0]->Bands == 3 ? 0.5 : 0.0, NULL) ||
               vips_less_const1(t[3], &t[4], 128.0, NULL) || /* dark */
               vips_andimage(t[1], t[4], &t[5], NULL) ||     /* dark text: black */
               vips_invert(t[5], &t[6], NULL) ||
               vips_tiffsave(t[6], path, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_CCITTFAX4,
                             "bitdepth", 1, NULL);
  g_object_unref(scope);
  return failed;
}

static int save_picture(const char *source, const char *path) {
  VipsObject *scope = VIPS_OBJECT(vips_image_new());
  VipsImage **t = (VipsImage **)vips_object_local_array(scope, 3);
  int failed = !(t[0] = open_page(source)) || text_mask(t[0], &t[1], scope) ||
               vips_orimage(t[0], t[1], &t[2], NULL) ||
               vips_tiffsave(t[2], path, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_LZW, NULL);
  g_object_unref(scope);
  return failed;
}

int main(int argc, char **argv) {
  int failed;
  const int one_load = argc == 5 && strcmp(argv[1], "--one-load") == 0;
  if (argc != 4 + one_load) return 2;
  argv += one_load;
  if (VIPS_INIT(argv[0])) return 1;
  if (one_load && !(shared = vips_image_new_from_file(argv[1], "access", VIPS_ACCESS_RANDOM, NULL)))
    vips_error_exit(NULL);
  failed = save_text(argv[1], argv[2]) || save_picture(argv[1], argv[3]);
  if (failed) vips_error_exit(NULL);
  if (shared) g_object_unref(shared);
  vips_shutdown();
  return 0;
}
