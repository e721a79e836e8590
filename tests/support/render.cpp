/*
 * Drives PDF tools installed in /usr/bin to draw pages as netpbm rasters and to report on PDFs.
 * Each of the three readers draws one page at a given resolution into a file at the path it is
 * given. draw calls a reader for pages 1 to n in a scratch folder and parses each file with
 * read_pnm. images, page_count, page_size and qpdf_check run pdfimages, pdfinfo and qpdf and parse
 * their text output. The tools run in the root folder, so any relative path passed to them
 * resolves from there.
 */
#include "render.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process.h"

namespace fixture {

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The Debian packages' tools, not whatever wrapper may come first on the PATH.
Exit tool(const std::vector<std::string> &argv) {
  std::vector<std::string> full = argv;
  // run uses execve, which needs a full path rather than a bare tool name.
  full[0] = "/usr/bin/" + argv[0];
  return run(full, "/");
}

int poppler(const std::string &pdf, unsigned page, unsigned dpi, bool colour,
            const std::string &out) {
  // pdftoppm names its output from a root; -singlefile leaves the page number out.
  const std::string root = out.substr(0, out.rfind('.'));
  std::vector<std::string> argv{"pdftoppm",           "-r", std::to_string(dpi),  "-f",
                                std::to_string(page), "-l", std::to_string(page), "-singlefile"};
  if (!colour) argv.push_back("-gray");
  argv.push_back(pdf);
  argv.push_back(root);
  const int status = tool(argv).status;
  // The file is renamed to out only on success; the extension chosen here must match the one
  // pdftoppm picks for -gray.
  if (status == 0) std::rename((root + (colour ? ".ppm" : ".pgm")).c_str(), out.c_str());
  return status;
}

int mupdf(const std::string &pdf, unsigned page, unsigned dpi, bool colour,
          const std::string &out) {
  // mutool writes out plus an extension, for example "x.ppm.ppm", which is renamed to "x.ppm"
  // after success.
  const std::string file = out + (colour ? ".ppm" : ".pgm");
  const int status = tool({"mutool", "draw", "-q", "-r", std::to_string(dpi), "-c",
                           colour ? "rgb" : "gray", "-o", file, pdf, std::to_string(page)})
                         .status;
  if (status == 0) std::rename(file.c_str(), out.c_str());
  return status;
}

int ghostscript(const std::string &pdf, unsigned page, unsigned dpi, bool colour,
                const std::string &out) {
  // gs writes straight to out through -o, so no rename is needed.
  return tool({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE",
               colour ? "-sDEVICE=ppmraw" : "-sDEVICE=pgmraw", "-r" + std::to_string(dpi),
               "-dFirstPage=" + std::to_string(page), "-dLastPage=" + std::to_string(page), "-o",
               out, pdf})
      .status;
}

std::string next_token(std::istringstream &in) {
  std::string token;
  while (in >> token) {
    // A token starting with '#' begins a comment, and the rest of its line is discarded.
    if (token[0] != '#') return token;
    std::string rest;
    std::getline(in, rest);
  }
  throw std::runtime_error("netpbm header cut short");
}

}  // namespace

Raster read_pnm(const std::string &path) {
  const std::string bytes = slurp(path);
  std::istringstream in(bytes);
  const std::string magic = next_token(in);
  if (magic != "P5" && magic != "P6") throw std::runtime_error(path + ": not P5 or P6");
  Raster r;
  r.channels = magic == "P5" ? 1 : 3;
  r.width = static_cast<std::uint32_t>(std::stoul(next_token(in)));
  r.height = static_cast<std::uint32_t>(std::stoul(next_token(in)));
  if (std::stoul(next_token(in)) != 255) throw std::runtime_error(path + ": not 8 bits");
  // tellg stands on the one whitespace byte after maxval. For "P5\n2 2\n255\n" it is 10, so the
  // pixels start at 11.
  const auto start = static_cast<std::size_t>(in.tellg()) + 1;  // one blank after the header
  const std::size_t size = std::size_t{r.width} * r.height * r.channels;
  // A 2x2 grey image needs 4 bytes from start onward. Bytes past them are ignored.
  if (bytes.size() < start + size) throw std::runtime_error(path + ": pixels cut short");
  r.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                  bytes.begin() + static_cast<std::ptrdiff_t>(start + size));
  return r;
}

const std::vector<Reader> &readers() {
  // The list is built once, on the first call, and is shared by every caller.
  static const std::vector<Reader> all{
      {"poppler", poppler}, {"mupdf", mupdf}, {"ghostscript", ghostscript}};
  return all;
}

std::vector<Raster> draw(const Reader &reader, const std::string &pdf, unsigned pages, unsigned dpi,
                         bool colour, const std::string &scratch) {
  std::vector<Raster> drawn;
  for (unsigned page = 1; page <= pages; ++page) {
    // Names such as scratch/mupdf-3.pgm keep readers and pages apart in one folder.
    const std::string out =
        scratch + "/" + reader.name + "-" + std::to_string(page) + (colour ? ".ppm" : ".pgm");
    const int status = reader.render(pdf, page, dpi, colour, out);
    if (status != 0)
      throw std::runtime_error(std::string(reader.name) + " failed on page " +
                               std::to_string(page) + ": " + std::to_string(status));
    drawn.push_back(read_pnm(out));
  }
  return drawn;
}

std::vector<PdfImage> images(const std::string &pdf) {
  const Exit r = tool({"pdfimages", "-list", pdf});
  if (r.status != 0) throw std::runtime_error("pdfimages failed: " + r.err);
  std::vector<PdfImage> list;
  const std::vector<std::string> all = lines(r.out);
  // Two lines of heading, then: page num type width height color comp bpc enc ...
  for (std::size_t i = 2; i < all.size(); ++i) {
    std::istringstream row(all[i]);
    PdfImage image;
    unsigned number = 0;
    // The image number, compression and bits-per-component columns are read only to move past
    // them.
    row >> image.page >> number >> image.type >> image.width >> image.height >> image.colour;
    std::string comp, bpc;
    row >> comp >> bpc >> image.encoding;
    list.push_back(image);
  }
  return list;
}

unsigned page_count(const std::string &pdf) {
  const Exit r = tool({"pdfinfo", pdf});
  for (const std::string &line : lines(r.out))
    if (line.rfind("Pages:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6)));
  throw std::runtime_error("pdfinfo tells no page count: " + r.err);
}

void page_size(const std::string &pdf, unsigned page, double &width, double &height) {
  const Exit r = tool({"pdfinfo", "-f", std::to_string(page), "-l", std::to_string(page), pdf});
  for (const std::string &line : lines(r.out)) {
    // "Page    1 size: 11.04 x 8.64 pts"
    const auto at = line.find("size:");
    if (line.rfind("Page", 0) != 0 || at == std::string::npos) continue;
    std::istringstream in(line.substr(at + 5));
    std::string x;
    in >> width >> x >> height;
    return;
  }
  throw std::runtime_error("pdfinfo tells no page size: " + r.err);
}

std::string qpdf_check(const std::string &pdf) {
  const Exit r = tool({"qpdf", "--check", pdf});
  // The check counts as clean only with status 0, nothing on standard error, and qpdf's success
  // sentence in its output. Otherwise it returns the status and both outputs.
  if (r.status == 0 && r.err.empty() &&
      r.out.find("No syntax or stream encoding errors found") != std::string::npos)
    return {};
  return "status " + std::to_string(r.status) + ": " + r.out + r.err;
}

}  // namespace fixture
