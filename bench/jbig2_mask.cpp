// The JBIG2 encoder on text layers (PBM files, as bench_pdf_layers writes
// them): bytes as one generic region, as symbols alone, in a run of N copies
// (the shared dictionary's pay-off), and as Group 4; CPU time per page.
//
//   bench_jbig2_mask [--run N] TEXT.pbm...
// prints one line per file: "NAME g4 G generic B symbols S run-page R cpu-ms T ...
// components C shapes H runs U kept K" (K: the components' memory_bytes).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "g4.h"
#include "jbig2.h"
#include "symbols.h"

namespace {

using brellum::jbig2::Bitmap;

bool read_pbm(const std::string &path, Bitmap &out) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  std::uint32_t w = 0, h = 0;
  in >> magic >> w >> h;
  in.get();
  if (magic != "P4" || w == 0 || h == 0) return false;
  out = Bitmap(w, h);
  in.read(reinterpret_cast<char *>(out.bits.data()), static_cast<std::streamsize>(out.bits.size()));
  return static_cast<bool>(in);
}

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The painted runs of the page's rows: what collecting its components goes through.
std::size_t painted_runs(const Bitmap &page) {
  std::size_t runs = 0;
  for (std::uint32_t y = 0; y < page.height; ++y) {
    int previous = 0;
    for (std::uint32_t x = 0; x < page.width; ++x) {
      const int p = page.pixel(x, y);
      runs += static_cast<std::size_t>(p && !previous);
      previous = p;
    }
  }
  return runs;
}

std::size_t g4_bytes(const Bitmap &page) {
  brellum::pdf::G4Encoder g4(page.width, page.height);
  std::vector<std::uint8_t> row(page.stride);
  for (std::uint32_t y = 0; y < page.height; ++y) {
    // The pixel pass's rows: 1 = white.
    for (std::size_t i = 0; i < page.stride; ++i)
      row[i] = static_cast<std::uint8_t>(~page.bits[y * page.stride + i]);
    g4.add_row(row.data());
  }
  std::string error;
  return g4.finish(error).size();
}

}  // namespace

int main(int argc, char **argv) {
  int run = 10;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--run") == 0) {
    run = std::atoi(argv[2]);
    first = 3;
  }
  for (int i = first; i < argc; ++i) {
    Bitmap page;
    if (!read_pbm(argv[i], page)) {
      std::fprintf(stderr, "%s: not a P4 PBM\n", argv[i]);
      return 1;
    }
    const double t0 = cpu_ms();
    const std::string symbols = brellum::jbig2::encode_page(page.view());
    const double t1 = cpu_ms();
    const std::string generic = brellum::jbig2::encode_generic_page(page.view());
    const double t2 = cpu_ms();

    const brellum::jbig2::PageSymbols parts = brellum::jbig2::collect_symbols(page.view());
    std::vector<const brellum::jbig2::PageSymbols *> pages(static_cast<std::size_t>(run), &parts);
    const brellum::jbig2::EncodedRun encoded = brellum::jbig2::encode_run(pages);
    std::size_t run_bytes = encoded.globals.size();
    for (const std::string &p : encoded.pages) run_bytes += p.size();
    // The page's stream, kept for a look with jbig2dec --dump.
    if (const char *keep = std::getenv("BENCH_JBIG2_KEEP")) {
      std::ofstream out(std::string(keep) + "/" + std::to_string(i) + ".jb2", std::ios::binary);
      out << symbols;
      std::ofstream globals(std::string(keep) + "/" + std::to_string(i) + ".globals.jb2",
                            std::ios::binary);
      globals << encoded.globals;
      std::ofstream page(std::string(keep) + "/" + std::to_string(i) + ".run.jb2",
                         std::ios::binary);
      page << encoded.pages.back();
    }
    const double t3 = cpu_ms();
    const std::size_t g4 = g4_bytes(page);
    const double t4 = cpu_ms();
    std::printf(
        "%s g4 %zu generic %zu symbols %zu run-page %.0f cpu-ms %.1f generic-ms %.1f g4-ms %.1f "
        "components %zu shapes %zu runs %zu kept %zu\n",
        argv[i], g4, generic.size(), symbols.size(), static_cast<double>(run_bytes) / run, t1 - t0,
        t2 - t1, t4 - t3, parts.placements.size(), parts.shapes.size(), painted_runs(page),
        brellum::jbig2::memory_bytes(parts));
  }
  return 0;
}
