#include "jbig2.h"
#include "region_coding.h"
#include "segments.h"

namespace brellum::jbig2 {

std::string encode_generic_page(const BitmapView &page, std::uint32_t first_segment) {
  std::string out;
  put_segment(out, first_segment, kPageInformation, 1, {},
              page_information(page.width, page.height));
  std::string data;
  put_region_info(data, page.width, page.height, 0, 0);
  // Arithmetic coding, template 0, typical prediction on.
  put_u8(data, 0x08);
  for (int v : {3, -1, -3, -1, 2, -2, -2, -2}) put_u8(data, static_cast<unsigned>(v));
  MqEncoder mq;
  MqContexts contexts(kGenericContexts, 0);
  encode_generic(mq, contexts, page, true);
  data += mq.finish();
  put_segment(out, first_segment + 1, kImmediateGenericRegion, 1, {}, data);
  return out;
}

}  // namespace brellum::jbig2
