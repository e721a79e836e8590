#include "document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <map>
#include <new>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <stdexcept>
#include <string>
#include <string_view>

#include "page_box.h"
#include "page_encoder.h"
#include "save/safe_save.h"
#include "save/write_all.h"

namespace brellum::pdf {

namespace {

using Object = QPDFObjectHandle;

Object real(double value) {
  return Object::newReal(value, 4, true);
}

// Streams the pages share: the JBIG2 globals of each run of pages, and each
// colour profile once, however many pages carry it.
struct SharedStreams {
  std::map<const std::string *, Object> globals;
  std::map<std::string_view, Object> profiles;
};

// The stream's bytes stay where they are until the writer asks for them: the
// document is never held twice.
void provide(Object &stream, const std::string *bytes, const Object &filter,
             const Object &parameters) {
  stream.replaceStreamData(
      [bytes](Pipeline *out) {
        out->write(reinterpret_cast<const unsigned char *>(bytes->data()), bytes->size());
        out->finish();
      },
      filter, parameters);
}

Object raw_stream(QPDF &pdf, const std::string *bytes, const Object &filter,
                  const Object &parameters) {
  Object stream = pdf.newStream();
  provide(stream, bytes, filter, parameters);
  return stream;
}

// A stream whose bytes stay with the page's parts until the writer asks for
// them: the document is never held twice.
// The picture's colours: as its profile describes them, when it has one.
bool is_jpx(const EncodedImage &image) {
  return image.kind == ImageKind::jpx_grey || image.kind == ImageKind::jpx_rgb;
}

Object colour_space(QPDF &pdf, const EncodedImage &image, const PageParts &parts,
                    SharedStreams &shared) {
  const bool grey = image.kind == ImageKind::jpeg_grey || image.kind == ImageKind::jpx_grey;
  const Object device = Object::newName(grey ? "/DeviceGray" : "/DeviceRGB");
  if (!parts.colour_profile || profile_channels(*parts.colour_profile) != (grey ? 1u : 3u))
    return device;
  const std::string *bytes = parts.colour_profile.get();
  auto found = shared.profiles.find(*bytes);
  if (found == shared.profiles.end()) {
    Object profile = raw_stream(pdf, bytes, Object::newNull(), Object::newNull());
    profile.getDict().replaceKey("/N", Object::newInteger(grey ? 1 : 3));
    profile.getDict().replaceKey("/Alternate", device);
    found = shared.profiles.emplace(*bytes, profile).first;
  }
  Object space = Object::newArray();
  space.appendItem(Object::newName("/ICCBased"));
  space.appendItem(found->second);
  return space;
}

Object image_stream(QPDF &pdf, const EncodedImage &image, const PageParts &parts,
                    SharedStreams &shared) {
  Object stream = pdf.newStream();
  Object dictionary = stream.getDict();
  dictionary.replaceKey("/Type", Object::newName("/XObject"));
  dictionary.replaceKey("/Subtype", Object::newName("/Image"));
  dictionary.replaceKey("/Width", Object::newInteger(image.width));
  dictionary.replaceKey("/Height", Object::newInteger(image.height));
  Object filter;
  Object parameters = Object::newNull();
  if (image.kind == ImageKind::g4_mask) {
    dictionary.replaceKey("/ImageMask", Object::newBool(true));
    dictionary.replaceKey("/BitsPerComponent", Object::newInteger(1));
    filter = Object::newName("/CCITTFaxDecode");
    parameters = Object::newDictionary();
    parameters.replaceKey("/K", Object::newInteger(-1));
    parameters.replaceKey("/Columns", Object::newInteger(image.width));
    parameters.replaceKey("/Rows", Object::newInteger(image.height));
  } else if (image.kind == ImageKind::jbig2_mask) {
    if (image.bytes.empty()) throw std::logic_error("a JBIG2 mask whose run was not coded");
    dictionary.replaceKey("/ImageMask", Object::newBool(true));
    dictionary.replaceKey("/BitsPerComponent", Object::newInteger(1));
    filter = Object::newName("/JBIG2Decode");
    if (parts.jbig2_globals) {
      const std::string *bytes = parts.jbig2_globals.get();
      auto found = shared.globals.find(bytes);
      if (found == shared.globals.end())
        found = shared.globals
                    .emplace(bytes, raw_stream(pdf, bytes, Object::newNull(), Object::newNull()))
                    .first;
      parameters = Object::newDictionary();
      parameters.replaceKey("/JBIG2Globals", found->second);
    }
  } else {
    dictionary.replaceKey("/BitsPerComponent", Object::newInteger(8));
    // Drawn larger than it is: smoothed, not in blocks, by readers that ask.
    dictionary.replaceKey("/Interpolate", Object::newBool(true));
    // Given for JPEG 2000 too, where it overrides the colour box of the file:
    // readers then need not read it.
    dictionary.replaceKey("/ColorSpace", colour_space(pdf, image, parts, shared));
    filter = Object::newName(is_jpx(image) ? "/JPXDecode" : "/DCTDecode");
  }
  provide(stream, &image.bytes, filter, parameters);
  return stream;
}

std::string number(double value) {
  return real(value).unparse();
}

// How a page of a TIFF Orientation is seen: turned clockwise by a multiple
// of 90 degrees (the page's /Rotate), after its content is mirrored left to
// right or top to bottom.
struct Placement {
  int rotate = 0;
  bool mirror_across = false;  // x to width - x
  bool mirror_down = false;    // y to height - y
};

Placement placement_of(unsigned orientation) {
  switch (orientation) {
    case 2:
      return {0, true, false};
    case 3:
      return {180, false, false};
    case 4:
      return {0, false, true};
    case 5:
      return {90, false, true};
    case 6:
      return {90, false, false};
    case 7:
      return {90, true, false};
    case 8:
      return {270, false, false};
    default:
      return {};
  }
}

Object make_page(QPDF &pdf, const PageParts &parts, SharedStreams &shared, bool &larger_units) {
  PageBox box;
  std::string why;
  if (!page_box(parts, box, why)) throw std::runtime_error(why);
  const double width = box.width;
  const double height = box.height;
  const std::string fill = number(width) + " 0 0 " + number(height) + " 0 0 cm ";
  const Placement placement = placement_of(parts.orientation);
  const bool mirrored = placement.mirror_across || placement.mirror_down;
  Object mirror_matrix = Object::newArray();
  if (mirrored) {
    const double across = placement.mirror_across ? -1 : 1;
    const double down = placement.mirror_down ? -1 : 1;
    for (const double v : {across, 0.0, 0.0, down, placement.mirror_across ? width : 0.0,
                           placement.mirror_down ? height : 0.0})
      mirror_matrix.appendItem(real(v));
  }
  Object xobjects = Object::newDictionary();
  Object resources = Object::newDictionary();
  std::string content;
  if (parts.background.present()) {
    xobjects.replaceKey("/Picture", image_stream(pdf, parts.background, parts, shared));
    content += "q " + fill + "/Picture Do Q\n";
  }
  if (parts.mask.present()) {
    xobjects.replaceKey("/Text", image_stream(pdf, parts.mask, parts, shared));
    content += "q 0 g " + fill + "/Text Do Q\n";
  }
  if (parts.colour_mask.present() && parts.text_colour.present()) {
    // The colour fills its mask as a pattern of one page-sized cell: a reader
    // paints it through the mask at the mask's resolution, where a soft mask
    // over the colour would be smoothed by some readers.
    xobjects.replaceKey("/ColouredText", image_stream(pdf, parts.colour_mask, parts, shared));
    Object pattern_resources = Object::newDictionary();
    Object pattern_xobjects = Object::newDictionary();
    pattern_xobjects.replaceKey("/Colour", image_stream(pdf, parts.text_colour, parts, shared));
    pattern_resources.replaceKey("/XObject", pattern_xobjects);
    Object pattern = pdf.newStream("q " + fill + "/Colour Do Q\n");
    Object d = pattern.getDict();
    d.replaceKey("/Type", Object::newName("/Pattern"));
    d.replaceKey("/PatternType", Object::newInteger(1));
    d.replaceKey("/PaintType", Object::newInteger(1));
    d.replaceKey("/TilingType", Object::newInteger(1));
    d.replaceKey("/BBox", Object::newArray(QPDFObjectHandle::Rectangle(0, 0, width, height)));
    d.replaceKey("/XStep", real(width));
    d.replaceKey("/YStep", real(height));
    d.replaceKey("/Resources", pattern_resources);
    // A pattern is laid in the page's space, not the content's: mirrored alike.
    if (mirrored) d.replaceKey("/Matrix", mirror_matrix);
    Object patterns = Object::newDictionary();
    patterns.replaceKey("/TextColour", pattern);
    resources.replaceKey("/Pattern", patterns);
    content += "q /Pattern cs /TextColour scn " + fill + "/ColouredText Do Q\n";
  }
  resources.replaceKey("/XObject", xobjects);
  if (mirrored && !content.empty()) {
    std::string matrix;
    for (Object v : mirror_matrix.getArrayAsVector()) matrix += v.unparse() + " ";
    content = "q " + matrix + "cm\n" + content + "Q\n";
  }
  Object page = Object::newDictionary();
  page.replaceKey("/Type", Object::newName("/Page"));
  page.replaceKey("/MediaBox", Object::newArray(QPDFObjectHandle::Rectangle(0, 0, width, height)));
  if (box.unit != 1) {
    page.replaceKey("/UserUnit", real(box.unit));
    larger_units = true;
  }
  if (placement.rotate != 0) page.replaceKey("/Rotate", Object::newInteger(placement.rotate));
  page.replaceKey("/Resources", resources);
  // A blank page's contents are white space: the writer compresses an empty
  // stream to no bytes at all, which is no Deflate data.
  if (content.empty()) content = "\n";
  page.replaceKey("/Contents", pdf.newStream(content));
  return pdf.makeIndirectObject(page);
}

std::string xml_text(const std::string &text) {
  std::string out;
  for (const char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// The metadata as XMP, for readers that look there first (PDF 2.0 keeps it
// nowhere else). Dublin Core for what it has words for, the project's own
// namespace for the rest.
std::string xmp(const DocumentInfo &info, const std::string &created) {
  std::string x =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
      " xmlns:brellum=\"urn:brellum:pdf:1.0:\">\n"
      "<dc:format>application/pdf</dc:format>\n";
  const auto alternative = [](const std::string &tag, const std::string &text) {
    return "<" + tag + "><rdf:Alt><rdf:li xml:lang=\"x-default\">" + xml_text(text) +
           "</rdf:li></rdf:Alt></" + tag + ">\n";
  };
  if (!info.title.empty()) x += alternative("dc:title", info.title);
  if (!info.author.empty())
    x += "<dc:creator><rdf:Seq><rdf:li>" + xml_text(info.author) +
         "</rdf:li></rdf:Seq></dc:creator>\n";
  if (!info.subject.empty()) x += alternative("dc:description", info.subject);
  if (!created.empty())
    x += "<dc:date><rdf:Seq><rdf:li>" + created + "</rdf:li></rdf:Seq></dc:date>\n";
  if (!info.producer.empty())
    x += "<brellum:Producer>" + xml_text(info.producer) + "</brellum:Producer>\n";
  if (!info.making.empty()) x += making_marker + xml_text(info.making) + "</brellum:Making>\n";
  x += "</rdf:Description>\n</rdf:RDF>\n<?xpacket end=\"r\"?>";
  return x;
}

void describe(QPDF &pdf, const DocumentInfo &info) {
  Object dictionary = Object::newDictionary();
  const auto text = [&](const char *key, const std::string &value) {
    if (!value.empty()) dictionary.replaceKey(key, Object::newUnicodeString(value));
  };
  text("/Title", info.title);
  text("/Author", info.author);
  text("/Subject", info.subject);
  text("/Producer", info.producer);
  std::string created;
  if (info.created >= 0) {
    const std::time_t when = static_cast<std::time_t>(info.created);
    std::tm utc{};
    gmtime_r(&when, &utc);
    char pdf_date[32], xmp_date[32];
    std::strftime(pdf_date, sizeof pdf_date, "D:%Y%m%d%H%M%SZ", &utc);
    std::strftime(xmp_date, sizeof xmp_date, "%Y-%m-%dT%H:%M:%SZ", &utc);
    text("/CreationDate", pdf_date);
    created = xmp_date;
  }
  if (dictionary.getKeys().empty() && info.making.empty()) return;
  pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(dictionary));
  // Never compressed by the writer: the making stays readable as bytes.
  Object metadata = pdf.newStream(xmp(info, created));
  metadata.getDict().replaceKey("/Type", Object::newName("/Metadata"));
  metadata.getDict().replaceKey("/Subtype", Object::newName("/XML"));
  pdf.getRoot().replaceKey("/Metadata", metadata);
}

// The least version of PDF the document's pages need.
struct Needs {
  bool larger_units = false;  // UserUnit, PDF 1.6
  bool jpx = false;           // JPXDecode, PDF 1.5
};

Needs build(QPDF &pdf, const std::vector<const PageParts *> &pages, const DocumentInfo &info) {
  pdf.emptyPDF();
  QPDFPageDocumentHelper document(pdf);
  Needs needs;
  SharedStreams shared;
  for (const PageParts *parts : pages) {
    document.addPage(make_page(pdf, *parts, shared, needs.larger_units), false);
    needs.jpx = needs.jpx || is_jpx(parts->background) || is_jpx(parts->text_colour);
  }
  describe(pdf, info);
  return needs;
}

void configure(QPDFWriter &writer, const Needs &needs) {
  if (needs.larger_units)
    writer.setMinimumPDFVersion("1.6");
  else if (needs.jpx)
    writer.setMinimumPDFVersion("1.5");
  // Small dictionaries go into compressed object streams; the images are
  // written as they were coded, the page contents compressed.
  writer.setObjectStreamMode(qpdf_o_generate);
  writer.setCompressStreams(true);
  writer.setDeterministicID(true);
}

// Writes to a descriptor, keeping the first failure.
class DescriptorPipeline : public Pipeline {
 public:
  explicit DescriptorPipeline(int fd) : Pipeline("document", nullptr), fd_(fd) {}
  void write(unsigned char const *data, size_t length) override {
    if (error_ == 0 && !write_all(fd_, data, length)) error_ = errno;
  }
  void finish() override {}
  int error() const noexcept { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// Writes the document to `fd`.
Failure write_to(QPDF &pdf, int fd, const Needs &needs) {
  DescriptorPipeline out(fd);
  try {
    QPDFWriter writer(pdf);
    writer.setOutputPipeline(&out);
    configure(writer, needs);
    writer.write();
  } catch (const std::bad_alloc &) {
    return {"not enough memory to write the document", ENOMEM};
  } catch (const std::exception &e) {
    if (out.error() != 0) return system_failure(out.error());
    return {std::string("the document could not be written: ") + e.what()};
  }
  if (out.error() != 0) return system_failure(out.error());
  return {};
}

template <typename Write>
Failure made(const std::vector<const PageParts *> &pages, const DocumentInfo &info, Write write) {
  try {
    QPDF pdf;
    const Needs needs = build(pdf, pages, info);
    return write(pdf, needs);
  } catch (const std::bad_alloc &) {
    return {"not enough memory to write the document", ENOMEM};
  } catch (const std::exception &e) {
    return {std::string("the document could not be made: ") + e.what()};
  }
}

}  // namespace

Failure write_document(const std::vector<const PageParts *> &pages, const char *path,
                       const DocumentInfo &info) {
  return made(pages, info, [&](QPDF &pdf, const Needs &needs) {
    return save_file(path, [&](int fd) -> Failure { return write_to(pdf, fd, needs); });
  });
}

Failure write_document_to(const std::vector<const PageParts *> &pages, int fd,
                          const DocumentInfo &info) {
  return made(pages, info, [&](QPDF &pdf, const Needs &needs) { return write_to(pdf, fd, needs); });
}

std::string document_bytes(const std::vector<const PageParts *> &pages, const DocumentInfo &info) {
  QPDF pdf;
  const Needs needs = build(pdf, pages, info);
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  configure(writer, needs);
  writer.write();
  const auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char *>(buffer->getBuffer()), buffer->getSize());
}

std::string recorded_making(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  const std::string marker = making_marker;
  constexpr std::size_t most = 256;  // longer than any making
  std::string window;
  char chunk[65536];
  std::string found;
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    window.append(chunk, static_cast<std::size_t>(got));
    const std::size_t at = window.find(marker);
    if (at != std::string::npos) {
      const std::size_t end = window.find('<', at + marker.size());
      if (end != std::string::npos) {
        found = window.substr(at + marker.size(), end - at - marker.size());
        break;
      }
      if (window.size() - at > marker.size() + most) break;
      continue;
    }
    // Keep what may be the start of a marker cut by the chunk's end.
    if (window.size() > marker.size()) window.erase(0, window.size() - marker.size());
  }
  ::close(fd);
  return found;
}

}  // namespace brellum::pdf
