#include "make_document.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "document.h"
#include "mask_coding.h"
#include "page_box.h"
#include "read/page_source.h"
#include "words/report_text.h"

namespace brellum::pdf {

std::string making_text(const PageOptions &options) {
  const long dpi = std::lround(options.picture_dpi);
  const std::string picture =
      "picture-dpi=" + (dpi > 0 ? std::to_string(dpi) : std::string("auto")) +
      " quality=" + std::to_string(options.quality);
  // Said only of JBIG2: the Group 4 documents of before record what they did.
  // Likewise of JPEG 2000 pictures.
  const std::string mask = std::string(options.mask == MaskCoding::jbig2 ? " mask=jbig2" : "") +
                           (options.picture == PictureCoding::jpx ? " picture=jpx" : "");
  if (options.text == TextRule::ink)
    return picture + " text=auto black-below=" +
           (options.grey_below > 0 ? std::to_string(options.grey_below) : std::string("page")) +
           " black-text=" + (options.black_text ? "yes" : "no") + mask;
  return picture + " black-below=" + std::to_string(options.black_below) +
         " text-colour=" + (options.text_colour ? "yes" : "no") + mask;
}

namespace {

// "scan" of "scans/scan.tif".
std::string title_of(const std::string &file) {
  const std::size_t slash = file.find_last_of('/');
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

}  // namespace

std::string failure_text(const PageResult &result) {
  const SplitReport &r = result.report;
  switch (r.outcome) {
    case PageOutcome::left_alone:
      return left_alone_text(r.depth);
    case PageOutcome::unreadable:
    case PageOutcome::no_memory:
      return page_failure_text(r);
    case PageOutcome::split:
      break;
  }
  if (!r.text.written) return "cannot encode the text layer: " + r.text.reason;
  if (!r.picture.written) return "cannot encode the picture layer: " + r.picture.reason;
  PageBox box;
  std::string why;
  if (!page_box(result.parts, box, why)) return "cannot be a document's page: " + why;
  return {};
}

namespace {

// The files' pages, handed out in the document's order to the workers, and
// their results. A file's first page tells how many it has; nothing is held
// for a page until it is handed out, whatever that count.
class Pages {
 public:
  Pages(const std::vector<std::string> &files, const DocumentOptions &options, const PageWork &work)
      : files_(files),
        options_(options),
        work_(work),
        state_(files.size()),
        cutter_(options.run_bytes) {
    known_ = static_cast<unsigned>(files.size());
  }

  void run() {
    const unsigned jobs = std::max(1u, options_.jobs);
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < jobs; ++i) workers.emplace_back([this] { work(); });
    work();
    for (std::thread &t : workers) t.join();
    if (failure_) std::rethrow_exception(failure_);
  }

  std::deque<PageResult> &results(std::size_t file) { return state_[file].results; }

  // The last run, once every page is done.
  void code_last_run() {
    if (!page_failed_ || options_.skip_bad_pages) code_run(cutter_.take());
  }

 private:
  using Source = std::shared_ptr<const PageSource>;

  struct File {
    unsigned pages = 1;  // until the first page tells
    unsigned next = 0;   // the next page to hand out
    bool counted = false;
    Source source;
    // Of the pages handed out so far: a deque, so that a run may hold
    // earlier pages while later ones are added.
    std::deque<PageResult> results;
    std::vector<bool> finished;
  };

  // The first file with a page to hand out now, or files_.size(). Pages of
  // a file wait for its first to be counted.
  std::size_t next_file() {
    while (first_open_ < state_.size() && state_[first_open_].counted &&
           state_[first_open_].next >= state_[first_open_].pages)
      ++first_open_;
    for (std::size_t f = first_open_; f < state_.size(); ++f) {
      const File &file = state_[f];
      if (file.next < (file.counted ? file.pages : 1)) return f;
    }
    return state_.size();
  }

  void work() {
    for (;;) {
      std::size_t f = 0;
      unsigned page = 0;
      Source source;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // A file's first page may yet bring more pages.
        wake_.wait(lock, [&] { return next_file() < state_.size() || busy_ == 0 || failure_; });
        f = next_file();
        if (f == state_.size() || failure_) return;
        page = state_[f].next++;
        state_[f].results.resize(page + 1);
        state_[f].finished.resize(page + 1, false);
        source = state_[f].source;
        ++busy_;
      }
      PageResult result;
      std::vector<std::vector<PageParts *>> runs;
      try {
        result = encode(f, page, source);
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          File &file = state_[f];
          if (page == 0) {
            // The first page tells how many there are.
            file.pages = std::max(1u, result.pages_in_file);
            file.counted = true;
            file.source = source;
            known_ += file.pages - 1;
          }
          file.results[page] = std::move(result);
          file.finished[page] = true;
          ++done_;
          if (options_.progress) options_.progress(done_, known_);
          runs = runs_ready();
        }
        // Coded while the other workers go on making pages: a run's pages
        // are no one else's until the document is written.
        for (const std::vector<PageParts *> &run : runs) code_run(run);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        --busy_;
        wake_.notify_all();
        return;
      }
      const std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
      wake_.notify_all();
    }
  }

  // The runs of JBIG2 masks that the pages done, in the document's order,
  // complete. A document that will not be written codes none.
  std::vector<std::vector<PageParts *>> runs_ready() {
    std::vector<std::vector<PageParts *>> runs;
    while (run_file_ < state_.size()) {
      File &file = state_[run_file_];
      if (file.counted && run_page_ >= file.pages) {
        ++run_file_;
        run_page_ = 0;
        continue;
      }
      if (run_page_ >= file.finished.size() || !file.finished[run_page_]) break;
      PageResult &done = file.results[run_page_++];
      if (!failure_text(done).empty()) {
        page_failed_ = true;
        continue;
      }
      if (page_failed_ && !options_.skip_bad_pages) continue;
      if (cutter_.add(&done.parts)) runs.push_back(cutter_.take());
    }
    return runs;
  }

  PageResult encode(std::size_t f, unsigned page, Source &source) {
    const std::string &file = files_[f];
    if (work_) return work_(file, page, options_.page);
    // A file is opened once, for all its pages.
    if (!source) source = std::make_shared<const PageSource>(file.c_str());
    return encode_page(*source, page, options_.page);
  }

  const std::vector<std::string> &files_;
  const DocumentOptions &options_;
  const PageWork &work_;
  std::vector<File> state_;
  std::size_t first_open_ = 0;
  // The runs: the next page to cut them at, and the run so far.
  std::size_t run_file_ = 0;
  unsigned run_page_ = 0;
  RunCutter cutter_;
  bool page_failed_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  unsigned busy_ = 0;
  unsigned done_ = 0;
  unsigned known_ = 0;
  std::exception_ptr failure_;
};

}  // namespace

DocumentReport make_document(const std::vector<std::string> &files, const char *path,
                             const DocumentOptions &options, const PageWork &work) {
  DocumentReport report;
  Pages pages(files, options, work);
  pages.run();
  pages.code_last_run();
  std::vector<const PageParts *> good;
  for (std::size_t f = 0; f < files.size(); ++f) {
    std::deque<PageResult> &results = pages.results(f);
    for (std::size_t p = 0; p < results.size(); ++p) {
      std::string what = failure_text(results[p]);
      if (what.empty()) {
        good.push_back(&results[p].parts);
        continue;
      }
      report.failures.push_back(
          {files[f], static_cast<unsigned>(p + 1), std::move(results[p]), std::move(what)});
    }
  }
  if (good.empty() || (!report.failures.empty() && !options.skip_bad_pages)) return report;
  DocumentInfo info = options.info;
  info.making = making_text(options.page);
  if (info.title.empty() && !files.empty()) info.title = title_of(files.front());
  report.save = options.output_fd >= 0 ? write_document_to(good, options.output_fd, info)
                                       : write_document(good, path, info);
  report.written = report.save.reason.empty();
  if (report.written) report.pages = static_cast<unsigned>(good.size());
  return report;
}

}  // namespace brellum::pdf
