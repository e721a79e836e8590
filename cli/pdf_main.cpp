// splitlayers-pdf [OPTIONS] -o DOCUMENT.pdf PAGE.tif...: every page of every
// file, in order, split and put into one PDF document.
//
// Exit statuses: 0 written with every page, 1 a page failed or the document
// could not be written, 2 usage, or a document that would replace a page.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "make_document.h"
#include "output_check.h"
#ifdef SPLITLAYERS_PDF_WALLED
#include "pdf_runner.h"
#include "runner.h"
#endif
#include "save/safe_save.h"

namespace {

// main returns one of these three statuses. `usage` and every command-line or output-name refusal
// return exit_usage.
enum Exit { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

// Printed to standard output for --help, and to standard error after a usage error.
constexpr const char *usage_text =
    "usage: splitlayers-pdf [OPTIONS] -o DOCUMENT.pdf PAGE.tif...\n"
    "  -o -               write the document to standard output\n"
    "  --picture-dpi N    the picture's resolution (default: a third of the page's,\n"
    "                     at least 100 or the page's own)\n"
    "  --quality Q        the picture's quality, 1 to 100 (default 50): JPEG's, or\n"
    "                     for JPEG 2000 the fidelity JPEG reaches at it\n"
    "  --picture jpx|jpeg how the picture is coded: JPEG 2000 (default, PDF 1.5),\n"
    "                     or baseline JPEG, for readers without JPEG 2000\n"
    "  --text auto|zero   auto (default): the page's ink, found by its darkness against\n"
    "                     the paper around it; zero: a pixel with a zero byte, as\n"
    "                     splitlayers decides\n"
    "  --black-below N    with auto: a pixel is text when its grey level is below N,\n"
    "                     1 to 255, and nothing else decides\n"
    "  --black-text       paint the text black, not in the ink's own colour\n"
    "  --text-colour      with zero: paint the text in its own colour, not black\n"
    "                     (auto does by default)\n"
    "  --mask jbig2|g4    how the text is coded: JBIG2, symbols shared between pages\n"
    "                     (default), or CCITT Group 4, for readers without JBIG2\n"
    "  --jobs N           pages made at once (default 2)\n"
    "  --skip-bad-pages   write the document without the pages that failed\n"
    "  --force            write the document under a TIFF name, or over a TIFF file\n"
    "  --title T, --author A, --subject S\n"
    "                     the document's metadata (default title: the first file's name)\n"
    "  --version          the version\n";

int usage(const std::string &why) {
  // An empty reason prints only the text, and the return value lets main return it directly.
  if (!why.empty()) std::fprintf(stderr, "splitlayers-pdf: %s\n", why.c_str());
  std::fputs(usage_text, stderr);
  return exit_usage;
}

// A whole number from `low` to `high`, or false.
bool whole_number(const char *text, long low, long high, long &value) {
  // strtol would accept "" with `end` at the terminator and a value of 0, so empty text is refused
  // before it.
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  // errno is cleared first so that an ERANGE seen here comes from this call alone.
  errno = 0;
  value = std::strtol(text, &end, 10);
  // strtol skips leading spaces and takes a sign, so " +5" passes. "12x" fails on `end`, and "0"
  // fails when `low` is 1.
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// Filled by parse. An `output` of "-" means standard output.
struct Arguments {
  std::string output;
  std::vector<std::string> pages;
  brellum::pdf::DocumentOptions options;
  bool force = false;
};

// "" when the command line is good, else what is wrong with it.
std::string parse(int argc, char **argv, Arguments &a, bool &help, bool &version) {
  // Set by "--": every later argument is a page, even one such as "-x".
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An empty argument or a lone "-" is a page name. The "-" after -o is consumed as that
    // option's value before it gets here.
    if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
      a.pages.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    // Help and version return at once. Later arguments go unchecked, and the checks at the end are
    // skipped.
    if (arg == "-h" || arg == "--help") {
      help = true;
      return {};
    }
    if (arg == "--version") {
      version = true;
      return {};
    }
    // Flags that take no value. "--force=1" misses these tests and is then refused as an unknown
    // option.
    if (arg == "--text-colour") {
      a.options.page.text_colour = true;
      continue;
    }
    if (arg == "--black-text") {
      a.options.page.black_text = true;
      continue;
    }
    if (arg == "--skip-bad-pages") {
      a.options.skip_bad_pages = true;
      continue;
    }
    if (arg == "--force") {
      a.force = true;
      continue;
    }
    // Options with a value, as "--name value" or "--name=value".
    std::string name = arg, value;
    bool inline_value = false;
    const auto equals = arg.find('=');
    // Only a long option splits at '='. "-o=x" keeps its whole text as the name and is refused as
    // unknown.
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      inline_value = true;
    }
    const bool described = name == "--title" || name == "--author" || name == "--subject";
    const bool takes_value = name == "-o" || name == "--output" || name == "--picture-dpi" ||
                             name == "--quality" || name == "--black-below" || name == "--jobs" ||
                             name == "--text" || name == "--mask" || name == "--picture" ||
                             described;
    if (!takes_value) return "unknown option " + arg;
    if (!inline_value) {
      if (i + 1 >= argc) return name + " needs a value";
      // The next argument is the value whatever it looks like: "-o --force" names the document
      // "--force".
      value = argv[++i];
    }
    long number = 0;
    if (name == "-o" || name == "--output") {
      // Catches "-o ''" and "--output=", which would otherwise leave the output unnamed.
      if (value.empty()) return name + " needs a file name";
      a.output = value;
    } else if (described) {
      (name == "--title"    ? a.options.info.title
       : name == "--author" ? a.options.info.author
                            : a.options.info.subject) = value;
    } else if (name == "--picture-dpi") {
      if (!whole_number(value.c_str(), 1, 100000, number))
        return "--picture-dpi takes a whole number of dots per inch, 1 or more";
      // --picture-dpi accepts a whole number from 1 to 100000.
      a.options.page.picture_dpi = static_cast<double>(number);
    } else if (name == "--quality") {
      if (!whole_number(value.c_str(), 1, 100, number)) return "--quality takes 1 to 100";
      a.options.page.quality = static_cast<int>(number);
    } else if (name == "--mask") {
      if (value == "jbig2")
        a.options.page.mask = brellum::pdf::MaskCoding::jbig2;
      else if (value == "g4")
        a.options.page.mask = brellum::pdf::MaskCoding::g4;
      else
        return "--mask takes jbig2 or g4";
    } else if (name == "--picture") {
      if (value == "jpx")
        a.options.page.picture = brellum::pdf::PictureCoding::jpx;
      else if (value == "jpeg")
        a.options.page.picture = brellum::pdf::PictureCoding::jpeg;
      else
        return "--picture takes jpx or jpeg";
    } else if (name == "--black-below") {
      if (!whole_number(value.c_str(), 1, 255, number)) return "--black-below takes 1 to 255";
      a.options.page.grey_below = static_cast<unsigned>(number);
    } else if (name == "--text") {
      if (value != "auto" && value != "zero") return "--text takes auto or zero";
      // "auto" selects TextRule::ink.
      a.options.page.text =
          value == "zero" ? brellum::pdf::TextRule::zero : brellum::pdf::TextRule::ink;
    } else {
      // Only --jobs reaches this branch, the last of the value-taking names not handled above.
      if (!whole_number(value.c_str(), 1, 256, number)) return "--jobs takes 1 to 256";
      a.options.jobs = static_cast<unsigned>(number);
    }
  }
  // These checks come after every argument is read, so the order of the options does not matter.
  const brellum::pdf::PageOptions &page = a.options.page;
  if (page.black_text && page.text_colour)
    return "--black-text and --text-colour ask for opposite things";
  // Any grey_below above zero is taken as a sign that --black-below was given. The option itself
  // rejects 0.
  if (page.text == brellum::pdf::TextRule::zero && page.grey_below > 0)
    return "--black-below is a bound of --text auto; --text zero takes a zero byte";
  // These requirements are checked only when neither help nor version returned early.
  if (a.output.empty()) return "no document named (-o DOCUMENT.pdf)";
  if (a.pages.empty()) return "no page given";
  return {};
}

void say(const std::string &what) {
  std::fprintf(stderr, "splitlayers-pdf: %s\n", what.c_str());
}

// An interrupted program leaves no half-written document behind.
void handle_interrupts() {
#ifdef SPLITLAYERS_PDF_WALLED
  brellum::remove_temporary_files_on_interrupt(walls::end_helpers);
#else
  brellum::remove_temporary_files_on_interrupt();
#endif
}

// When the document is made: SOURCE_DATE_EPOCH, for documents made again
// byte for byte, else now.
std::int64_t creation_time() {
  // Read once, before the pages are handed to threads.
  const char *fixed = std::getenv("SOURCE_DATE_EPOCH");  // NOLINT(concurrency-mt-unsafe)
  // SOURCE_DATE_EPOCH is accepted from 0 to 0x7fffffff. "12" gives 12, while "-1", "abc" or a
  // value out of range silently gives the current time.
  long seconds = 0;
  if (fixed != nullptr && whole_number(fixed, 0, 0x7fffffffL, seconds)) return seconds;
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

int main(int argc, char **argv) {
  Arguments arguments;
  bool help = false, version = false;
  const std::string wrong = parse(argc, argv, arguments, help, version);
  // Help and version win over a later error: "--help --bogus" prints help. "--bogus --help" stops
  // at the unknown option, whose error is then ignored here.
  if (help || version) {
    if (help)
      std::fputs(usage_text, stdout);
    else
      std::printf("splitlayers-pdf %s\n", BRELLUM_PROJECT_VERSION);
    // A flush that fails, such as a write to a closed or full output, turns printed help into exit
    // status 1.
    return std::fflush(stdout) == 0 ? exit_ok : exit_failed;
  }
  if (!wrong.empty()) return usage(wrong);
  const bool to_standard_output = arguments.output == "-";
  // A PDF is not written to a terminal; this is refused before any page is read.
  if (to_standard_output && isatty(STDOUT_FILENO) == 1) {
    say("-o -: standard output is a terminal: send it to a file or a program");
    return exit_usage;
  }
  // A scan is never replaced by its document: "-o scans/*.tif" puts the
  // first page where the document's name belongs.
  const brellum::pdf::Refusal refusal =
      to_standard_output
          ? brellum::pdf::Refusal{}
          : brellum::pdf::output_refusal(arguments.output, arguments.pages, arguments.force);
  // A refusal that --force can override also gets a hint about a shell pattern after -o.
  if (!refusal.why.empty()) {
    say(arguments.output + ": " + refusal.why +
        (refusal.forcible ? " (did the shell put a page after -o? -o names the document; "
                            "--force writes it there all the same)"
                          : ""));
    return exit_usage;
  }
  // Installed only after every refusal, so nothing is written before it is in place.
  handle_interrupts();
  // The producer and creation time are set after parsing, so no option changes them.
  arguments.options.info.producer = std::string("splitlayers-pdf ") + BRELLUM_PROJECT_VERSION;
  arguments.options.info.created = creation_time();
  // With "-o -" the document goes to descriptor 1. Otherwise make_document gets only the path.
  if (to_standard_output) arguments.options.output_fd = STDOUT_FILENO;

  // The progress line is for a person watching: a log gets the failures only.
  const bool terminal = isatty(STDERR_FILENO) == 1;
  // Records whether a progress line was drawn, so that only a drawn line is cleared.
  bool progress_shown = false;
  if (terminal)
    arguments.options.progress = [&](unsigned done, unsigned known) {
      // The carriage return redraws the count on the same line of the terminal.
      std::fprintf(stderr, "\rsplitlayers-pdf: page %u of %u", done, known);
      std::fflush(stderr);
      progress_shown = true;
    };
  try {
    // In a walled build each page comes from the lambda. Otherwise an empty callback is passed.
    const brellum::pdf::DocumentReport report = brellum::pdf::make_document(
        arguments.pages, arguments.output.c_str(), arguments.options,
#ifdef SPLITLAYERS_PDF_WALLED
        // Each page is parsed in the walled helper, never here.
        [](const std::string &file, unsigned index, const brellum::pdf::PageOptions &options) {
          return walls::encode_page_walled(file, index, options);
        }
#else
        {}
#endif
    );
    // Clears the progress line so that the failure messages start on a clean line.
    if (progress_shown) std::fputs("\r\033[K", stderr);
    for (const brellum::pdf::PageFailure &f : report.failures)
      say(f.file + ": page " + std::to_string(f.page) + ": " + f.what);
    const std::string output = to_standard_output ? "standard output" : arguments.output;
    // A save failure is reported instead of the page-failure summary.
    if (!report.save.reason.empty()) {
      say(output + ": cannot write the document: " + report.save.reason);
    } else if (!report.written && !report.failures.empty()) {
      say(output + (arguments.options.skip_bad_pages
                        ? ": not written: no page could be made"
                        : ": not written: a page failed (--skip-bad-pages writes the others)"));
    }
    // The exit status depends on report.ok() alone, not on which message was printed above.
    return report.ok() ? exit_ok : exit_failed;
  } catch (const std::bad_alloc &) {
    if (progress_shown) std::fputs("\r\033[K", stderr);
    say("out of memory");
    return exit_failed;
  } catch (const std::exception &e) {
    if (progress_shown) std::fputs("\r\033[K", stderr);
    say(e.what());
    return exit_failed;
  }
}
