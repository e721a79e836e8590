#include "document.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <stdexcept>
#include <string>

#include "page_box.h"
#include "save/safe_save.h"

namespace brellum::pdf {

namespace {

using Object = QPDFObjectHandle;

Object real(double value) {
  return Object::newReal(value, 4, true);
}

// A stream whose bytes stay with the page's parts until the writer asks for
// them: the document is never held twice.
Object image_stream(QPDF &pdf, const EncodedImage &image) {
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
  } else {
    dictionary.replaceKey("/BitsPerComponent", Object::newInteger(8));
    // Drawn larger than it is: smoothed, not in blocks, by readers that ask.
    dictionary.replaceKey("/Interpolate", Object::newBool(true));
    dictionary.replaceKey(
        "/ColorSpace",
        Object::newName(image.kind == ImageKind::jpeg_grey ? "/DeviceGray" : "/DeviceRGB"));
    filter = Object::newName("/DCTDecode");
  }
  const std::string *bytes = &image.bytes;
  stream.replaceStreamData(
      [bytes](Pipeline *out) {
        out->write(reinterpret_cast<const unsigned char *>(bytes->data()), bytes->size());
        out->finish();
      },
      filter, parameters);
  return stream;
}

std::string number(double value) {
  return real(value).unparse();
}

Object make_page(QPDF &pdf, const PageParts &parts, bool &larger_units) {
  PageBox box;
  std::string why;
  if (!page_box(parts, box, why)) throw std::runtime_error(why);
  const double width = box.width;
  const double height = box.height;
  const std::string fill = number(width) + " 0 0 " + number(height) + " 0 0 cm ";
  Object xobjects = Object::newDictionary();
  Object resources = Object::newDictionary();
  std::string content;
  if (parts.background.present()) {
    xobjects.replaceKey("/Picture", image_stream(pdf, parts.background));
    content += "q " + fill + "/Picture Do Q\n";
  }
  if (parts.mask.present()) {
    xobjects.replaceKey("/Text", image_stream(pdf, parts.mask));
    content += "q 0 g " + fill + "/Text Do Q\n";
  }
  if (parts.colour_mask.present() && parts.text_colour.present()) {
    // The colour fills its mask as a pattern of one page-sized cell: a reader
    // paints it through the mask at the mask's resolution, where a soft mask
    // over the colour would be smoothed by some readers.
    xobjects.replaceKey("/ColouredText", image_stream(pdf, parts.colour_mask));
    Object pattern_resources = Object::newDictionary();
    Object pattern_xobjects = Object::newDictionary();
    pattern_xobjects.replaceKey("/Colour", image_stream(pdf, parts.text_colour));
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
    Object patterns = Object::newDictionary();
    patterns.replaceKey("/TextColour", pattern);
    resources.replaceKey("/Pattern", patterns);
    content += "q /Pattern cs /TextColour scn " + fill + "/ColouredText Do Q\n";
  }
  resources.replaceKey("/XObject", xobjects);
  Object page = Object::newDictionary();
  page.replaceKey("/Type", Object::newName("/Page"));
  page.replaceKey("/MediaBox", Object::newArray(QPDFObjectHandle::Rectangle(0, 0, width, height)));
  if (box.unit != 1) {
    page.replaceKey("/UserUnit", real(box.unit));
    larger_units = true;
  }
  page.replaceKey("/Resources", resources);
  // A blank page's contents are white space: the writer compresses an empty
  // stream to no bytes at all, which is no Deflate data.
  if (content.empty()) content = "\n";
  page.replaceKey("/Contents", pdf.newStream(content));
  return pdf.makeIndirectObject(page);
}

// Whether a page is in larger units than the default.
bool build(QPDF &pdf, const std::vector<const PageParts *> &pages) {
  pdf.emptyPDF();
  QPDFPageDocumentHelper document(pdf);
  bool larger_units = false;
  for (const PageParts *parts : pages)
    document.addPage(make_page(pdf, *parts, larger_units), false);
  return larger_units;
}

void configure(QPDFWriter &writer, bool larger_units) {
  if (larger_units) writer.setMinimumPDFVersion("1.6");  // UserUnit's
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
    while (length > 0 && error_ == 0) {
      const ssize_t n = ::write(fd_, data, length);
      if (n > 0) {
        data += n;
        length -= static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        error_ = n < 0 ? errno : EIO;
      }
    }
  }
  void finish() override {}
  int error() const noexcept { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

}  // namespace

Failure write_document(const std::vector<const PageParts *> &pages, const char *path) {
  try {
    QPDF pdf;
    const bool larger_units = build(pdf, pages);
    return save_file(path, [&](int fd) -> Failure {
      DescriptorPipeline out(fd);
      try {
        QPDFWriter writer(pdf);
        writer.setOutputPipeline(&out);
        configure(writer, larger_units);
        writer.write();
      } catch (const std::bad_alloc &) {
        return {"not enough memory to write the document", ENOMEM};
      } catch (const std::exception &e) {
        if (out.error() != 0) return system_failure(out.error());
        return {std::string("the document could not be written: ") + e.what()};
      }
      if (out.error() != 0) return system_failure(out.error());
      return {};
    });
  } catch (const std::bad_alloc &) {
    return {"not enough memory to write the document", ENOMEM};
  } catch (const std::exception &e) {
    return {std::string("the document could not be made: ") + e.what()};
  }
}

std::string document_bytes(const std::vector<const PageParts *> &pages) {
  QPDF pdf;
  const bool larger_units = build(pdf, pages);
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  configure(writer, larger_units);
  writer.write();
  const auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char *>(buffer->getBuffer()), buffer->getSize());
}

}  // namespace brellum::pdf
