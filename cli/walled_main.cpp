// splitlayers-walled: splits one page inside walls, for a program that
// never parses a byte of it. It is started by the program (walls/runner.cpp)
// and by nobody else; docs/design.md describes the protocol.
//
//   splitlayers-walled 1 LAYERS PARENT-PID PAGE-NAME
//   splitlayers-walled 1 pdf PARENT-PID PAGE-NAME PAGE-INDEX OPTIONS
//
// 1 is the protocol's version; LAYERS is "tp", "t-", "-p" or "--" for the
// layers to encode; PAGE-NAME is for the decoder's messages. Descriptors:
// 0, 1 and 2 /dev/null, 3 the page (read-only, a regular file), 4 and 5
// empty memory files for the text and picture layers' pixels
// (walls/layer_pixels.h), which the program encodes, 6 the pipe for the
// report. Exit status 0 once the report is written, 2 when started wrongly.
// The pdf job makes the pixels of the page at PAGE-INDEX (0: the first) for
// a PDF page with OPTIONS (walls/pdf_job.h) into descriptor 4, an empty
// memory file, and reports their size; descriptor 5 is /dev/null.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "budget.h"
#include "child_walls.h"
#include "layer_pixels.h"
#include "read/page_source.h"
#include "report_wire.h"
#include "save/write_all.h"
#include "split/split_layers.h"
#include "words/error_text.h"
#ifdef WALLS_PDF_JOB
#include "page_encoder.h"
#include "pdf_job.h"
#include "pixels_wire.h"
#endif

namespace {

constexpr int page_fd = 3, text_fd = 4, picture_fd = 5, report_fd = 6;
constexpr int usage = 2;

bool is_fifo(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Only the descriptors of the protocol stay open, whatever was inherited.
void close_all_others() {
  if (syscall(SYS_close_range, report_fd + 1, ~0U, 0) == 0) return;
  const long most = sysconf(_SC_OPEN_MAX);
  for (long fd = report_fd + 1; fd < (most > 0 ? most : 1024); ++fd) close(static_cast<int>(fd));
}

walls::WallChoice wall_choice() {
  walls::WallChoice choice;
#ifdef WALLS_TEST_SWITCHES
  // Test builds only: which wall stands, and a lower Landlock ABI than the
  // kernel's, so that one test can tell which wall held. The helper has one
  // thread.
  if (const char *only = std::getenv("WALLS_ONLY")) {  // NOLINT(concurrency-mt-unsafe)
    choice.landlock = std::strcmp(only, "landlock") == 0;
    choice.seccomp = std::strcmp(only, "seccomp") == 0;
  }
  if (const char *abi = std::getenv("WALLS_ABI"))  // NOLINT(concurrency-mt-unsafe)
    choice.landlock_abi_cap = std::atoi(abi);
#endif
  return choice;
}

bool write_all(int fd, const std::string &bytes) {
  return brellum::write_all(fd, bytes.data(), bytes.size());
}

#ifdef WALLS_PDF_JOB
// The PDF job once the walls stand: the page's pixels to `text_fd`, their
// size to the report. The program codes them.
int encode_pdf_page(const brellum::PageSource &page, unsigned index,
                    const brellum::pdf::PageOptions &options) {
  const brellum::pdf::PagePixels pixels = brellum::pdf::page_pixels(page, index, options);
  const auto write_array = [](const std::vector<std::uint8_t> &bytes) {
    return brellum::write_all(text_fd, bytes.data(), bytes.size());
  };
  if (!write_all(text_fd, brellum::pdf::pixels_head(pixels)) || !write_array(pixels.mask) ||
      !write_array(pixels.colour_mask) || !write_array(pixels.picture) ||
      !write_array(pixels.text_colour) || !write_all(text_fd, pixels.colour_profile))
    return 1;
  return write_all(report_fd, walls::pdf_report(brellum::pdf::pixels_bytes(pixels))) ? 0 : 1;
}

bool parse_index(const char *text, unsigned &index) {
  char *end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] < '0' || text[0] > '9' ||
      value > 0xffffffffUL)
    return false;
  index = static_cast<unsigned>(value);
  return true;
}
#endif

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define HELPER_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define HELPER_LEAK_CHECKER 1
#endif
#endif
#ifdef HELPER_LEAK_CHECKER
// The leak checker stops every thread through /proc at exit, which the walls
// forbid: it would abort the helper after its report. The same split's leaks
// are checked in process by the tests. A shared sanitizer runtime (GCC's)
// finds the hook only among the program's exported symbols.
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off() {
  return 1;
}
#endif

int main(int argc, char **argv) {
  // Gone with the program that started it, which alone reads its report.
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (argc < 5 || std::strcmp(argv[1], "1") != 0 || std::to_string(getppid()) != argv[3] ||
      !is_fifo(report_fd))
    return usage;
  const bool pdf = std::strcmp(argv[2], "pdf") == 0;
#ifdef WALLS_PDF_JOB
  unsigned index = 0;
  brellum::pdf::PageOptions options;
  if (pdf && (argc != 7 || !parse_index(argv[5], index) ||
              !walls::parse_option_argument(argv[6], options)))
    return usage;
#else
  if (pdf) return usage;
#endif
  if (!pdf && (argc != 5 || std::strlen(argv[2]) != 2)) return usage;
  close_all_others();
  // A layer over the file size limit fails with "File too large" instead of
  // ending the helper, and the other layer is still tried.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  setsid();  // already done by the program, where its C library could

  const bool text = argv[2][0] == 't', picture = argv[2][1] == 'p';
  brellum::PageSource page(page_fd, argv[4]);
  walls::limit_resources(walls::budget_for(page.size()));
  walls::raise_walls(wall_choice());
#ifdef WALLS_PDF_JOB
  if (pdf) return encode_pdf_page(page, index, options);
#endif

  brellum::SplitReport report;
  brellum::LayerSizes sizes;
  // Each layer's pixels to its memory file: the layers' bytes are the program's.
  const brellum::LayerHandOff hand = [&sizes](FIBITMAP *layer, bool text_layer) {
    std::uint64_t &size = text_layer ? sizes.text : sizes.picture;
    brellum::LayerOutcome outcome;
    if (!walls::put_layer_pixels(text_layer ? text_fd : picture_fd, layer, size)) {
      const int error = errno;
      size = 0;
      return brellum::LayerOutcome{false, brellum::error_text(error), error};
    }
    outcome.written = true;
#ifdef WALLS_TEST_SWITCHES
    // Test builds only: the helper stops once the text layer's pixels are
    // handed over, for a test to look at it or to interrupt the program.
    if (text_layer && std::getenv("BRELLUM_TEST_STOP_IN_SAVE") != nullptr)  // NOLINT
      raise(SIGSTOP);
#endif
    return outcome;
  };
  try {
    report = brellum::split_layers_handing(page, text, picture, hand, sizes);
  } catch (const std::bad_alloc &) {
    report = brellum::no_memory_report("out of memory");
    sizes = {};
  }
  return write_all(report_fd, walls::encode_report(report, sizes)) ? 0 : 1;
}
