#include "confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "safe_save.h"

namespace splitlayers {

namespace {

// ---- Landlock, through its system calls. The struct and the rights of ABIs
// newer than older installed headers are spelt out here.

struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;  // ABI 4
  std::uint64_t scoped = 0;              // ABI 6
};

constexpr std::uint64_t fs_truncate = 1ULL << 14;   // ABI 3
constexpr std::uint64_t fs_ioctl_dev = 1ULL << 15;  // ABI 5
constexpr std::uint64_t net_bind_tcp = 1ULL << 0;
constexpr std::uint64_t net_connect_tcp = 1ULL << 1;
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;
constexpr std::uint64_t scope_signal = 1ULL << 1;

// Every file-system right of ABI 1: what is handled and not granted is denied.
constexpr std::uint64_t fs_abi1 =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// The safe save in a target's folder: a temporary file made beside the
// target (opened read-write, hence the read right), written, renamed over the
// target in the same folder (no REFER), or removed on failure or a signal;
// then the folder itself opened to sync the rename to disk.
constexpr std::uint64_t target_folder_rights =
    LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_REMOVE_FILE | fs_truncate | LANDLOCK_ACCESS_FS_READ_DIR;
// A device or a FIFO is written where it is.
constexpr std::uint64_t target_in_place_rights = LANDLOCK_ACCESS_FS_WRITE_FILE;
constexpr std::uint64_t page_rights = LANDLOCK_ACCESS_FS_READ_FILE;

int landlock_abi() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;  // ENOSYS, or disabled at boot
}

std::uint64_t handled_fs(int abi) {
  std::uint64_t rights = fs_abi1;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= fs_truncate;
  if (abi >= 5) rights |= fs_ioctl_dev;
  return rights;
}

// The kernel takes the attribute at the size its ABI knows.
std::size_t attr_size(int abi) {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return offsetof(RulesetAttr, scoped);
  return offsetof(RulesetAttr, handled_access_net);
}

class Ruleset {
 public:
  explicit Ruleset(int abi) : handled_(handled_fs(abi)) {
    RulesetAttr attr;
    attr.handled_access_fs = handled_;
    if (abi >= 4) attr.handled_access_net = net_bind_tcp | net_connect_tcp;  // no port allowed
    if (abi >= 6) attr.scoped = scope_abstract_unix_socket | scope_signal;
    fd_ = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, attr_size(abi), 0));
  }
  ~Ruleset() {
    if (fd_ >= 0) close(fd_);
  }
  Ruleset(const Ruleset &) = delete;
  Ruleset &operator=(const Ruleset &) = delete;

  bool valid() const { return fd_ >= 0; }

  // A path that cannot be opened gets no rule: whatever the program would do
  // there fails as it would have without the walls.
  void allow(const std::string &path, std::uint64_t rights, bool folder) {
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return;
    // File rights on a folder would reach every file below it.
    struct stat st {};
    if (!folder && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
      close(fd);
      return;
    }
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights & handled_;
    rule.parent_fd = fd;
    syscall(SYS_landlock_add_rule, fd_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    close(fd);
  }

  void allow_target(const char *path) {
    // The same file the save will replace, found the same way.
    brellum::Failure loop;
    const std::string target = brellum::follow_links(path, loop);
    if (target.empty()) return;
    struct stat st {};
    if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      // A folder is never written; anything else that is not a regular file
      // is written in place, and only it.
      if (!S_ISDIR(st.st_mode)) allow(target, target_in_place_rights, false);
      return;
    }
    allow(brellum::directory_of(target), target_folder_rights, true);
  }

  bool enforce() const { return syscall(SYS_landlock_restrict_self, fd_, 0) == 0; }

 private:
  std::uint64_t handled_;
  int fd_ = -1;
};

void confine_file_system(const char *page, const char *text_path, const char *picture_path) {
  const int abi = landlock_abi();
  if (abi == 0) return;
  Ruleset rules(abi);
  if (!rules.valid()) return;
  if (page != nullptr) rules.allow(page, page_rights, false);
  rules.allow_target(text_path);
  rules.allow_target(picture_path);
#ifdef BRELLUM_SANITIZED
  // The sanitizers' runtimes read the process's maps and threads at exit
  // and for their reports.
  rules.allow("/proc", LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR, true);
#endif
  rules.enforce();
}

// ---- seccomp: calls a page splitter never makes. Everything else is
// allowed, so that no library call we did not foresee fails.

// Refused with EPERM: a library that tries one sees an ordinary error.
constexpr const char *refused[] = {
    // new programs and processes (clone is filtered below)
    "execve", "execveat", "fork", "vfork",
    // sockets of any family; io_uring could make them without these calls
    "socket", "socketpair", "io_uring_setup", "io_uring_enter", "io_uring_register",
    // other processes
    "ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd", "process_madvise",
    // namespaces and mounts
    "unshare", "setns", "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree",
    "fsopen", "fsconfig", "fsmount", "fspick", "mount_setattr",
    // modes, owners and extended attributes by path, which Landlock does
    // not cover (the safe save sets them on its own descriptor)
    "chmod", "fchmodat", "fchmodat2", "chown", "lchown", "fchownat", "setxattr", "lsetxattr",
    "removexattr", "lremovexattr",
    // the kernel's other doors
    "bpf", "perf_event_open", "userfaultfd", "keyctl", "add_key", "request_key", "personality",
    "name_to_handle_at", "open_by_handle_at", "acct", "quotactl", "swapon", "swapoff", "syslog",
    "settimeofday", "clock_settime", "clock_adjtime", "adjtimex", "sethostname", "setdomainname",
    "lookup_dcookie", "uselib", "vhangup", "fanotify_init"};

// Nothing but an exploit makes these: the process ends on the spot.
constexpr const char *fatal[] = {"kexec_load",    "kexec_file_load", "init_module", "finit_module",
                                 "delete_module", "reboot",          "iopl",        "ioperm"};

#ifdef BRELLUM_SANITIZED
// LeakSanitizer stops the process at exit from a task it clones without
// CLONE_THREAD and that attaches to the threads with ptrace.
constexpr bool leak_checker = true;
#else
constexpr bool leak_checker = false;
#endif

void add(scmp_filter_ctx filter, std::uint32_t action, const char *name) {
  if (leak_checker && std::string(name) == "ptrace") return;
  const int call = seccomp_syscall_resolve_name(name);
  // A call this architecture does not have needs no rule.
  if (call != __NR_SCMP_ERROR) seccomp_rule_add(filter, action, call, 0);
}

void confine_system_calls() {
  const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return;
  for (const char *name : refused) add(filter, SCMP_ACT_ERRNO(EPERM), name);
  for (const char *name : fatal) add(filter, SCMP_ACT_KILL_PROCESS, name);
#if defined(__s390__) || defined(__s390x__)
  constexpr unsigned clone_flags = 1;  // clone(stack, flags, ...) there
#else
  constexpr unsigned clone_flags = 0;
#endif
  // Threads, yes; processes, no. clone3 passes its flags in memory, where a
  // filter cannot look: "not implemented" makes glibc fall back to clone.
  const scmp_arg_cmp no_thread{clone_flags, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0};
  if (!leak_checker)
    seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, &no_thread);
  add(filter, SCMP_ACT_ERRNO(ENOSYS), "clone3");
  // Calls of another architecture (32-bit int 0x80, x32) would pass a filter
  // written for this one's numbers.
  seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  seccomp_load(filter);
  seccomp_release(filter);
}

}  // namespace

void confine(const char *page, const char *text_path, const char *picture_path) {
  // Both walls need it when not privileged, and it keeps a set-id program
  // from ever lifting them.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
  confine_file_system(page, text_path, picture_path);
  confine_system_calls();
}

}  // namespace splitlayers
