#include "pdf_runner.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "budget.h"
#include "pdf_job.h"
#include "pixels_wire.h"
#include "read/page_probe_types.h"
#include "read/page_source.h"
#include "report_wire.h"
#include "run_job.h"
#include "runner.h"
#include "words/error_text.h"

namespace walls {

namespace {

brellum::pdf::PageResult unreadable(const std::string &reason, int error_number = 0) {
  brellum::pdf::PageResult result;
  result.report.reason = reason;
  result.report.error_number = error_number;
  return result;
}

// The parts as the helper left them in its memory file, read in steps.
class PartsFile : public brellum::pdf::PartsInput {
 public:
  explicit PartsFile(int fd) : fd_(fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size >= 0) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t at, char *to, std::size_t n) const override {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = pread(fd_, to + done, n - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

void clean_reasons(brellum::SplitReport &report) {
  report.reason = clean_text(report.reason);
  report.text.reason = clean_text(report.text.reason);
  report.picture.reason = clean_text(report.picture.reason);
}

brellum::pdf::PageResult encode_walled(const std::string &file, unsigned index,
                                       const brellum::pdf::PageOptions &options,
                                       const std::string &helper) {
  const brellum::PageSource source(file.c_str());
  if (!source.is_open()) return unreadable(source.failure().reason, source.failure().error_number);
  const std::string program = helper.empty() ? find_helper() : helper;
  if (program.empty())
    return unreadable(std::string("the decoder is not installed (") + helper_name + ")");
  const Descriptor parts(memfd_create("page-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (parts.fd() < 0) {
    const int error = errno;
    return unreadable("cannot start the decoder: " + brellum::error_text(error), error);
  }
  const Budget budget = budget_for(source.size());
  const int descriptors[3] = {source.descriptor(), parts.fd(), -1};
  const JobEnd end = run_job(program,
                             {program, "1", pdf_job, std::to_string(getpid()), file,
                              std::to_string(index), option_argument(options)},
                             descriptors, budget);
  if (!end.started) return unreadable(end.start_reason, end.start_error);

  // The helper returns pixels only, sealed once it has ended, of a size that
  // follows from the page's size and the options, which are checked first;
  // the page is no larger than its file allows. The program codes them: no
  // byte of the document is the helper's choice.
  std::uint64_t size = 0;
  std::string why;
  brellum::pdf::PagePixels pixels;
  brellum::pdf::PartsBounds bounds;
  bounds.most_page_bytes = budget.decoded;
  bounds.most_profile_bytes = source.size();
  constexpr int seals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  if (!parse_pdf_report(end.report, size))
    why = "not the size of the pixels";
  else if (fcntl(parts.fd(), F_ADD_SEALS, seals) != 0)
    why = "pixels that cannot be sealed";
  else if (const PartsFile file_of_pixels(parts.fd()); file_of_pixels.size() != size)
    why = "the pixels do not match their size";
  else if (!brellum::pdf::parse_pixels(file_of_pixels, options, bounds, pixels, why))
    why = "the pixels: " + why;
  else
    why = page_outcome_fault(pixels.report, source.size(), true);
  if (!why.empty() || !end.clean()) return unreadable(end.reason(why));
  brellum::pdf::PageResult result = brellum::pdf::encode_pixels(pixels, options);
  // The first page tells how many follow: no more than the file can hold.
  if (result.pages_in_file > brellum::most_directories(source.size()))
    return unreadable(end.reason("more pages than the file can hold"));
  clean_reasons(result.report);
  return result;
}

}  // namespace

brellum::pdf::PageResult encode_page_walled(const std::string &file, unsigned index,
                                            const brellum::pdf::PageOptions &options,
                                            const std::string &helper) {
  // Memory short while this page's pixels are read or coded costs this page only.
  try {
    return encode_walled(file, index, options, helper);
  } catch (const std::bad_alloc &) {
    brellum::pdf::PageResult result;
    result.report = brellum::no_memory_report("not enough memory for the page's pixels");
    return result;
  }
}

}  // namespace walls
