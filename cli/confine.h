// The program's walls. The decoders that parse a page are not ours and have
// a record of crafted files that take them over; once the program knows its
// paths, a page that does so finds the page to read, the layers' folders to
// write, and nothing else: no other file, no network, no new program or
// process. Linux only; the library never confines its host.
#pragma once

namespace splitlayers {

// Confines this process, for the rest of its life, to reading `page` and to
// replacing `text_path` and `picture_path` the way the safe save does. A null
// `page` grants no read right at all: for a page opened before the call.
// Applies what the kernel offers (Landlock, seccomp) and silently goes without
// what it lacks; never fails and never prints. Call before any thread starts.
void confine(const char *page, const char *text_path, const char *picture_path);

}  // namespace splitlayers
