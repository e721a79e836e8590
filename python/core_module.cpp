// brellum._core: the core's split of one page, and its report, for the
// package's Python API (python/brellum/__init__.py).
#include <pybind11/pybind11.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <string>

#include "split/split_layers.h"
#include "words/report_text.h"
#ifdef BRELLUM_PDF_WRITER
#include <pybind11/stl.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "make_document.h"
#include "output_check.h"
#include "read/page_source.h"
#endif
#ifdef BRELLUM_PDF_WALLED
#include "pdf_runner.h"
#endif
#ifdef BRELLUM_WALLED
#include <dlfcn.h>

#include "runner.h"
#include "save/layer_file.h"
#endif

namespace py = pybind11;

namespace {

struct LayerReport {
  bool text_layer;
  brellum::LayerOutcome outcome;
};

struct Report {
  brellum::SplitReport report;
  // Steady-clock seconds at the start and end of the split, taken while the
  // interpreter lock was released: the lock test compares them across threads.
  double started = 0;
  double finished = 0;
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Whether this is the interpreter's main thread, where its signal handlers
// run (Ctrl-C's among them). Called with the interpreter lock held.
bool on_main_thread() {
  const py::module_ threading = py::module_::import("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// Runs the interpreter's signal handlers now, from a thread that let go of
// its lock: true when one raised (Ctrl-C: KeyboardInterrupt), which is then
// set for the caller to raise once its work has ended.
bool signal_raised() {
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(state);
  return raised;
}

// The core would see only the part before a NUL: another file than the one named.
std::string path(const py::bytes &given) {
  std::string result = given;
  if (result.find('\0') != std::string::npos) throw py::value_error("embedded null byte in a path");
  return result;
}

// Runs `split` without the interpreter's lock, timed. Out of memory is
// reported as the program says it; the layers' files are as the failed save
// left them.
template <typename Split>
Report timed(const Split &split) {
  Report result;
  const py::gil_scoped_release unlocked;
  result.started = now();
  try {
    result.report = split();
  } catch (const std::bad_alloc &) {
    result.report = brellum::no_memory_report("out of memory");
  }
  result.finished = now();
  return result;
}

Report split(const py::bytes &source, const py::bytes &text, const py::bytes &picture) {
  const std::string paths[] = {path(source), path(text), path(picture)};
  return timed(
      [&] { return brellum::split_layers(paths[0].c_str(), paths[1].c_str(), paths[2].c_str()); });
}

#ifdef BRELLUM_WALLED
// The helper beside this extension (a build tree), else where the same
// install put it relative to the package (any prefix), else beside the
// interpreter's prefix or where it is installed.
std::string helper_here() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&helper_here), &info) == 0 || info.dli_fname == nullptr)
    return walls::find_helper();
  const std::string beside = brellum::directory_of(info.dli_fname);
  return walls::find_helper({beside, beside + "/" BRELLUM_HELPER_FROM_PACKAGE});
}

py::object helper_path() {
  const std::string found = helper_here();
  return found.empty() ? py::object(py::none()) : py::object(py::str(found));
}

Report split_walled(const py::bytes &source, const py::bytes &text, const py::bytes &picture,
                    const py::object &helper) {
  const std::string paths[] = {path(source), path(text), path(picture)};
  const std::string program = helper.is_none() ? helper_here() : path(py::bytes(helper));
  // On the main thread, Ctrl-C ends the helper and raises at once; the
  // other threads' helpers (split_many's) finish their pages.
  const bool main = on_main_thread();
  bool interrupted = false;
  Report result = timed([&] {
    const walls::StopWhen stop([&] { return interrupted = main && signal_raised(); });
    return walls::split_walled(paths[0].c_str(), paths[1].c_str(), paths[2].c_str(), program);
  });
  if (interrupted) throw py::error_already_set();
  return result;
}
#endif

const char *outcome_name(brellum::PageOutcome outcome) {
  switch (outcome) {
    case brellum::PageOutcome::split:
      return "split";
    case brellum::PageOutcome::left_alone:
      return "left_alone";
    case brellum::PageOutcome::unreadable:
      return "unreadable";
    case brellum::PageOutcome::no_memory:
      return "no_memory";
  }
  return "unreadable";
}

// errno as Python's OSError holds it: None where the system gave none.
py::object error_number(int value) {
  return value != 0 ? py::object(py::int_(value)) : py::object(py::none());
}

#ifdef BRELLUM_PDF_WRITER
// What is text: the zero byte (`black_below` a byte bound, 1 by default) or
// the page's ink (`black_below` a bound on the grey level, 0: the page's).
void set_text_rule(brellum::pdf::PageOptions &options, bool zero_rule, bool text_colour,
                   bool black_text, int black_below) {
  options.text = zero_rule ? brellum::pdf::TextRule::zero : brellum::pdf::TextRule::ink;
  options.text_colour = text_colour;
  options.black_text = black_text;
  if (zero_rule)
    options.black_below = static_cast<std::uint8_t>(black_below > 0 ? black_below : 1);
  else
    options.grey_below = static_cast<unsigned>(black_below);
}

// "jbig2" or "g4"; the package checks the word, this refuses any other.
brellum::pdf::MaskCoding mask_coding(const std::string &mask) {
  if (mask == "jbig2") return brellum::pdf::MaskCoding::jbig2;
  if (mask == "g4") return brellum::pdf::MaskCoding::g4;
  throw py::value_error("mask takes \"jbig2\" or \"g4\"");
}

// "jpx" or "jpeg", likewise.
brellum::pdf::PictureCoding picture_coding(const std::string &picture) {
  if (picture == "jpx") return brellum::pdf::PictureCoding::jpx;
  if (picture == "jpeg") return brellum::pdf::PictureCoding::jpeg;
  throw py::value_error("picture takes \"jpx\" or \"jpeg\"");
}

// The document of every page of `files`; the checks of the options are the
// package's. Each page is encoded in the walled helper at `helper` (bytes),
// or in this process when it is None. Returns (written, pages, failures,
// save reason, save errno), each failure (file, page, what, errno).
py::tuple make_document(const std::vector<py::bytes> &given, const py::bytes &output,
                        double picture_dpi, int quality, bool zero_rule, bool text_colour,
                        bool black_text, int black_below, bool skip_bad_pages, unsigned jobs,
                        const brellum::pdf::DocumentInfo &info, const py::object &helper,
                        const std::string &mask, const std::string &picture) {
  std::vector<std::string> files;
  files.reserve(given.size());
  for (const py::bytes &file : given) files.push_back(path(file));
  const std::string target = path(output);
  // Set once Ctrl-C was pressed: the helpers running are ended, no page is
  // started after, and the document is not written.
  std::atomic<bool> interrupted{false};
  struct Interrupted {};
  brellum::pdf::PageWork work;
  if (!helper.is_none()) {
#ifdef BRELLUM_PDF_WALLED
    work = [program = path(py::bytes(helper)), &interrupted](
               const std::string &file, unsigned index, const brellum::pdf::PageOptions &page) {
      if (interrupted) throw Interrupted{};
      const walls::StopWhen stop([&interrupted] { return interrupted.load(); });
      brellum::pdf::PageResult result = walls::encode_page_walled(file, index, page, program);
      if (interrupted) throw Interrupted{};
      return result;
    };
#else
    throw py::value_error("this build cannot encode pages in the walled helper");
#endif
  } else {
    work = [&interrupted](const std::string &file, unsigned index,
                          const brellum::pdf::PageOptions &page) {
      if (interrupted) throw Interrupted{};
      return brellum::pdf::encode_page(brellum::PageSource(file.c_str()), index, page);
    };
  }
  brellum::pdf::DocumentOptions options;
  options.page.picture_dpi = picture_dpi;
  options.page.quality = quality;
  set_text_rule(options.page, zero_rule, text_colour, black_text, black_below);
  options.page.mask = mask_coding(mask);
  options.page.picture = picture_coding(picture);
  options.skip_bad_pages = skip_bad_pages;
  options.jobs = jobs;
  options.info = info;
  brellum::pdf::DocumentReport report;
  std::exception_ptr failure;
  {
    // The document is made on a thread of its own, so that this one can
    // answer Ctrl-C while every page is under way.
    const bool main = on_main_thread();
    const py::gil_scoped_release unlocked;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread maker([&] {
      try {
        report = brellum::pdf::make_document(files, target.c_str(), options, work);
      } catch (...) {
        failure = std::current_exception();
      }
      const std::lock_guard<std::mutex> lock(mutex);
      done = true;
      ended.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    while (!ended.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
      if (!main || interrupted) continue;
      lock.unlock();
      if (signal_raised()) interrupted = true;
      lock.lock();
    }
    lock.unlock();
    maker.join();
  }
  if (interrupted) throw py::error_already_set();
  if (failure) std::rethrow_exception(failure);
  py::list failures;
  for (const brellum::pdf::PageFailure &f : report.failures)
    failures.append(py::make_tuple(py::bytes(f.file), f.page, f.what,
                                   error_number(f.result.report.error_number)));
  return py::make_tuple(report.written, report.pages, failures, report.save.reason,
                        error_number(report.save.error_number));
}

py::tuple document_refusal(const py::bytes &output, const std::vector<py::bytes> &given,
                           bool force) {
  std::vector<std::string> files;
  files.reserve(given.size());
  for (const py::bytes &file : given) files.push_back(path(file));
  const brellum::pdf::Refusal refusal = brellum::pdf::output_refusal(path(output), files, force);
  return py::make_tuple(refusal.why, refusal.forcible);
}
#endif

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The split of one page by the brellum core, with its report.";
  m.attr("__version__") = BRELLUM_VERSION;

  py::class_<LayerReport>(m, "LayerReport", "What became of one layer of a split page.")
      .def_property_readonly("written", [](const LayerReport &r) { return r.outcome.written; })
      .def_property_readonly("reason", [](const LayerReport &r) { return r.outcome.reason; })
      .def_property_readonly(
          "errno", [](const LayerReport &r) { return error_number(r.outcome.error_number); })
      .def_property_readonly("message", [](const LayerReport &r) {
        return brellum::layer_failure_text(r.text_layer, r.outcome);
      });

  py::class_<Report>(m, "Report", "What the core did with one page.")
      .def_property_readonly("outcome",
                             [](const Report &r) { return outcome_name(r.report.outcome); })
      .def_property_readonly("reason", [](const Report &r) { return r.report.reason; })
      .def_property_readonly("errno",
                             [](const Report &r) { return error_number(r.report.error_number); })
      .def_property_readonly("depth", [](const Report &r) { return r.report.depth; })
      .def_property_readonly("pages_left_out",
                             [](const Report &r) { return r.report.pages_left_out; })
      .def_property_readonly("text",
                             [](const Report &r) {
                               return LayerReport{true, r.report.text};
                             })
      .def_property_readonly("picture",
                             [](const Report &r) {
                               return LayerReport{false, r.report.picture};
                             })
      .def_property_readonly(
          "message",
          [](const Report &r) -> py::object {
            switch (r.report.outcome) {
              case brellum::PageOutcome::left_alone:
                return py::str(brellum::left_alone_text(r.report.depth));
              case brellum::PageOutcome::unreadable:
              case brellum::PageOutcome::no_memory:
                return py::str(brellum::page_failure_text(r.report));
              case brellum::PageOutcome::split:
                break;
            }
            return py::none();
          },
          "What the program says about the page as a whole, or None for a split page.")
      .def_readonly("started", &Report::started)
      .def_readonly("finished", &Report::finished);

  m.def("left_alone_text", &brellum::left_alone_text, py::arg("depth"));
  m.def("pages_left_out_text", &brellum::pages_left_out_text, py::arg("pages_left_out"));
  m.def("split_layers", &split, py::arg("source"), py::arg("text"), py::arg("picture"),
        "Splits the page at `source` (bytes) into `text` and `picture`; returns its Report. "
        "The interpreter lock is released while the page is split.");
#ifdef BRELLUM_WALLED
  m.def("helper_path", &helper_path,
        "Where the walled helper is (str), or None where it is not installed.");
  m.def("layer_walled", &split_walled, py::arg("source"), py::arg("text"), py::arg("picture"),
        py::arg("helper") = py::none(),
        "As split_layers, with the page decoded in the walled helper (`helper`, bytes: its "
        "path; None: helper_path()), which sees nothing but the page and the layers' files. "
        "A helper that dies or runs past its time leaves the page 'unreadable' with the "
        "reason; a missing helper too.");
#endif
#ifdef BRELLUM_PDF_WRITER
  m.def("make_document", &make_document, py::arg("files"), py::arg("output"),
        py::arg("picture_dpi"), py::arg("quality"), py::arg("zero_rule"), py::arg("text_colour"),
        py::arg("black_text"), py::arg("black_below"), py::arg("skip_bad_pages"), py::arg("jobs"),
        py::arg("info"), py::arg("helper"), py::arg("mask") = "jbig2", py::arg("picture") = "jpx",
        "Every page of `files` (bytes) made into the PDF document `output`, described by "
        "`info` (a DocumentInfo), its text masks coded as `mask` (\"jbig2\" or \"g4\"), its "
        "pictures as `picture` (\"jpx\" or \"jpeg\"); "
        "(written, pages, [(file, page, what, errno)], save reason, save errno). "
        "Each page is encoded in the walled helper at `helper` (bytes), or in this process "
        "when it is None. The interpreter lock is released while the document is made.");
  py::class_<brellum::pdf::DocumentInfo>(m, "DocumentInfo", "What a document says of itself.")
      .def(py::init<>())
      .def_readwrite("title", &brellum::pdf::DocumentInfo::title)
      .def_readwrite("author", &brellum::pdf::DocumentInfo::author)
      .def_readwrite("subject", &brellum::pdf::DocumentInfo::subject)
      .def_readwrite("producer", &brellum::pdf::DocumentInfo::producer)
      .def_readwrite("created", &brellum::pdf::DocumentInfo::created);
  m.def(
      "making_text",
      [](double picture_dpi, int quality, bool zero_rule, bool text_colour, bool black_text,
         int black_below, const std::string &mask, const std::string &picture) {
        brellum::pdf::PageOptions options;
        options.picture_dpi = picture_dpi;
        options.quality = quality;
        set_text_rule(options, zero_rule, text_colour, black_text, black_below);
        options.mask = mask_coding(mask);
        options.picture = picture_coding(picture);
        return brellum::pdf::making_text(options);
      },
      py::arg("picture_dpi"), py::arg("quality"), py::arg("zero_rule"), py::arg("text_colour"),
      py::arg("black_text"), py::arg("black_below"), py::arg("mask") = "jbig2",
      py::arg("picture") = "jpx", "The making a document made with these options records.");
  m.def(
      "recorded_making",
      [](const py::bytes &document) { return brellum::pdf::recorded_making(path(document)); },
      py::arg("document"), "The making the document records, or \"\".");
  m.def("document_refusal", &document_refusal, py::arg("output"), py::arg("files"),
        py::arg("force"),
        "(why, forcible): why the document may not be written to `output` for `files` "
        "(\"\" when it may), and whether force=True would write it.");
#endif
}
