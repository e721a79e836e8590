// The program without its walls, for the test that shows what they stop.
#include "confine.h"

namespace splitlayers {
void confine(const char *, const char *, const char *) {}
}  // namespace splitlayers
