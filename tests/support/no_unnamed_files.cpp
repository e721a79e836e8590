// Linked into a test program to give it, and every program it starts, a
// file system that cannot make unnamed files: opening with O_TMPFILE fails
// with EOPNOTSUPP, as it does on file systems without them. The layers'
// files are then the named ones beside their targets.
#include <fcntl.h>
#include <seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void refuse_unnamed_files() {
  // O_TMPFILE is O_DIRECTORY with a bit of its own; the bit alone tells.
  constexpr unsigned long long unnamed_bit = O_TMPFILE & ~O_DIRECTORY;
  const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  bool made = filter != nullptr && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  // {argument, test, mask, value}: libseccomp's macros are C compound literals.
  const scmp_arg_cmp openat_flags{2, SCMP_CMP_MASKED_EQ, unnamed_bit, unnamed_bit};
  const scmp_arg_cmp open_flags{1, SCMP_CMP_MASKED_EQ, unnamed_bit, unnamed_bit};
  made = made && seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EOPNOTSUPP), SCMP_SYS(openat), 1,
                                        &openat_flags) == 0;
  const int open_call = seccomp_syscall_resolve_name("open");
  if (open_call != __NR_SCMP_ERROR)
    made = made && seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EOPNOTSUPP), open_call, 1,
                                          &open_flags) == 0;
  made = made && seccomp_load(filter) == 0;
  if (filter != nullptr) seccomp_release(filter);
  if (!made) {
    std::fputs("cannot take unnamed files away from this test\n", stderr);
    std::abort();
  }
}

}  // namespace
