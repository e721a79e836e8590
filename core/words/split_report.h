// What happened to a page: what every front end tells, in its own way.
#pragma once

#include <cerrno>
#include <string>
#include <utility>

namespace brellum {

enum class PageOutcome {
  split,       // the page was read and both layers were attempted
  left_alone,  // a depth other than 8 or 24 bits: nothing written, by design
  unreadable,  // missing, not a readable TIFF, or damaged: nothing written
  no_memory,   // the working copy could not be made: nothing written
};

struct LayerOutcome {
  bool written = false;
  std::string reason;    // why it was not written; empty when written or not attempted
  int error_number = 0;  // the errno behind `reason`, when the system gave one
};

struct SplitReport {
  PageOutcome outcome = PageOutcome::unreadable;
  std::string reason;           // for unreadable and no_memory
  int error_number = 0;         // the errno behind `reason`, when the system gave one
  unsigned depth = 0;           // bits per pixel, when the page could be read
  unsigned pages_left_out = 0;  // further pages of a multi-page file
  LayerOutcome text;
  LayerOutcome picture;
};

// The report of a page that ran out of memory before anything was written,
// `reason` saying where: the one form every catch of it gives.
inline SplitReport no_memory_report(std::string reason) {
  SplitReport report;
  report.outcome = PageOutcome::no_memory;
  report.reason = std::move(reason);
  report.error_number = ENOMEM;
  return report;
}

}  // namespace brellum
