#include "jbig2.h"
#include "region_coding.h"
#include "segments.h"

namespace brellum::jbig2 {

std::string encode_generic_page(const BitmapView &page, std::uint32_t first_segment) {
  std::string head;
  put_region_info(head, page.width, page.height, 0, 0);
  // Arithmetic coding, template 0, typical prediction on.
  put_u8(head, 0x08);
  for (int v : {3, -1, -3, -1, 2, -2, -2, -2}) put_u8(head, static_cast<unsigned>(v));
  MqEncoder mq;
  MqContexts contexts(kGenericContexts, 0);
  encode_generic(mq, contexts, page, true);
  std::string code = mq.finish();
  // The segments go in front of the code, which is not copied whole: a
  // page of noise codes to about its bits.
  std::string front;
  put_segment(front, first_segment, kPageInformation, 1, {},
              page_information(page.width, page.height));
  put_segment_header(front, first_segment + 1, kImmediateGenericRegion, 1, {},
                     head.size() + code.size());
  front += head;
  code.insert(0, front);
  return code;
}

}  // namespace brellum::jbig2
