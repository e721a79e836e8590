#include "pdf_runner.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "budget.h"
#include "pdf_job.h"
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

// Reads exactly `size` bytes of `fd` from its start; false when it holds another number.
bool read_parts(int fd, std::uint64_t size, std::string &bytes) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size) return false;
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(fd, &bytes[done], bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void clean_reasons(brellum::SplitReport &report) {
  report.reason = clean_text(report.reason);
  report.text.reason = clean_text(report.text.reason);
  report.picture.reason = clean_text(report.picture.reason);
}

}  // namespace

brellum::pdf::PageResult encode_page_walled(const std::string &file, unsigned index,
                                            const brellum::pdf::PageOptions &options,
                                            const std::string &helper) {
  const brellum::PageSource source(file.c_str());
  if (!source.is_open()) return unreadable(source.failure().reason, source.failure().error_number);
  const std::string program = helper.empty() ? find_helper() : helper;
  if (program.empty())
    return unreadable(std::string("the decoder is not installed (") + helper_name + ")");
  const Descriptor parts(memfd_create("page-parts", MFD_CLOEXEC));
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

  // The parts are no larger than a layer's file may grow in the helper.
  std::uint64_t size = 0;
  std::string why;
  std::string bytes;
  brellum::pdf::PageResult result;
  if (!parse_pdf_report(end.report, size))
    why = "not the size of the parts";
  else if (size > budget.file_size)
    why = "the parts are larger than the page allows";
  else if (!read_parts(parts.fd(), size, bytes))
    why = "the parts do not match their size";
  else if (!brellum::pdf::parse(bytes, result, why, static_cast<std::size_t>(budget.file_size)))
    why = "the parts: " + why;
  if (!why.empty() || !end.clean) return unreadable(end.reason(why));
  // The first page tells how many follow: no more than the file can hold.
  if (result.pages_in_file > brellum::most_directories(source.size()))
    return unreadable(end.reason("more pages than the file can hold"));
  clean_reasons(result.report);
  return result;
}

}  // namespace walls
