// The public header in a C++ program, with C linkage for `layer`.
#include <brellum.h>

#include <cstdio>
#include <type_traits>

static_assert(
    std::is_same<decltype(&layer), void (*)(const char *, const char *, const char *)>::value,
    "layer takes three paths and returns nothing");

int main() {
  layer("no-such-page.tif", "txt_none.tif", "pic_none.tif");
  layer(nullptr, nullptr, nullptr);
  return std::fopen("txt_none.tif", "rb") == nullptr && std::fopen("pic_none.tif", "rb") == nullptr
             ? 0
             : 1;
}
