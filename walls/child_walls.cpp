#include "child_walls.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace walls {

namespace {

void lower(int resource, std::uint64_t most) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(most);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return;
  limit.rlim_max = wanted;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > wanted) limit.rlim_cur = wanted;
  setrlimit(resource, &limit);
}

// ---- Landlock, through its system calls. The struct and the rights of ABIs
// newer than older installed headers are spelt out here.

struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;  // ABI 4
  std::uint64_t scoped = 0;              // ABI 6
};

constexpr std::uint64_t fs_abi1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr std::uint64_t fs_refer = 1ULL << 13;       // ABI 2
constexpr std::uint64_t fs_truncate = 1ULL << 14;    // ABI 3
constexpr std::uint64_t fs_ioctl_dev = 1ULL << 15;   // ABI 5
constexpr std::uint64_t net_bind_tcp = 1ULL << 0;
constexpr std::uint64_t net_connect_tcp = 1ULL << 1;
constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;
constexpr std::uint64_t scope_signal = 1ULL << 1;

int landlock_abi() {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;  // ENOSYS, or disabled at boot
}

// Every right the ABI knows is handled and none is granted: no path at all
// may be opened, listed, made, removed, executed or truncated, no TCP port
// bound or connected, no signal sent and no abstract socket reached outside
// the helper.
void wall_off_file_system(int abi) {
  RulesetAttr attr;
  attr.handled_access_fs = fs_abi1;
  if (abi >= 2) attr.handled_access_fs |= fs_refer;
  if (abi >= 3) attr.handled_access_fs |= fs_truncate;
  if (abi >= 5) attr.handled_access_fs |= fs_ioctl_dev;
  if (abi >= 4) attr.handled_access_net = net_bind_tcp | net_connect_tcp;
  if (abi >= 6) attr.scoped = scope_abstract_unix_socket | scope_signal;
  // The kernel takes the attribute at the size its ABI knows.
  const std::size_t size = abi >= 6   ? sizeof attr
                           : abi >= 4 ? offsetof(RulesetAttr, scoped)
                                      : offsetof(RulesetAttr, handled_access_net);
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return;
#ifdef BRELLUM_SANITIZED
  // The sanitizers' runtimes read the process's maps at exit and for reports.
  const int proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (proc >= 0) {
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    rule.parent_fd = proc;
    syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    close(proc);
  }
#endif
  syscall(SYS_landlock_restrict_self, ruleset, 0);
  close(ruleset);
}

// ---- seccomp: only what decoding, splitting and encoding into the given
// descriptors needs. Anything else fails with EPERM, an ordinary error that
// a library can report; a process of another architecture's calls is killed.

constexpr const char *allowed[] = {
    // the descriptors it was given
    "read", "write", "pread64", "pwrite64", "readv", "writev", "lseek", "_llseek", "close",
    // memory
    "brk", "mmap", "mmap2", "munmap", "mremap", "mprotect", "madvise",
    // locks, signals, the clock and leaving
    "futex", "futex_time64", "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigreturn",
    "sigaltstack", "restart_syscall", "clock_gettime", "clock_gettime64", "clock_getres",
    "gettimeofday", "time", "getpid", "gettid", "sched_yield", "exit", "exit_group",
    // what the C library asks of the system for sorting and sizing: no secret
    "sysinfo", "getrlimit", "ugetrlimit", "sched_getaffinity"};

#ifdef BRELLUM_SANITIZED
// The sanitizers' runtimes, which look at /proc and at the process's tasks
// (opening and cloning: below).
constexpr const char *sanitizers_need[] = {"newfstatat",
                                           "fstat",
                                           "readlink",
                                           "getdents64",
                                           "getppid",
                                           "prctl",
                                           "ptrace",
                                           "wait4",
                                           "set_robust_list",
                                           "rseq",
                                           "arch_prctl",
                                           "nanosleep",
                                           "clock_nanosleep",
                                           "sched_getparam",
                                           "sched_getscheduler",
                                           "getrusage",
                                           "dup2",
                                           "dup3",
                                           "pipe2",
                                           "fcntl"};
#endif

// One argument's test, spelt out: libseccomp's macros are C compound literals.
scmp_arg_cmp argument(unsigned index, scmp_compare op, scmp_datum_t value, scmp_datum_t mask = 0) {
  return op == SCMP_CMP_MASKED_EQ ? scmp_arg_cmp{index, op, mask, value}
                                  : scmp_arg_cmp{index, op, value, 0};
}

// Allowed when every test holds.
void allow_if(scmp_filter_ctx filter, const char *name, std::initializer_list<scmp_arg_cmp> tests) {
  const int call = seccomp_syscall_resolve_name(name);
  if (call != __NR_SCMP_ERROR)
    seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, static_cast<unsigned>(tests.size()),
                           tests.begin());
}

void add(scmp_filter_ctx filter, const char *name) {
  const int call = seccomp_syscall_resolve_name(name);
  // A call this architecture does not have needs no rule.
  if (call != __NR_SCMP_ERROR) seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
}

void allow_only_what_a_split_needs() {
  const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) return;
  for (const char *name : allowed) add(filter, name);
#ifdef BRELLUM_SANITIZED
  for (const char *name : sanitizers_need) add(filter, name);
#endif
  const auto self = static_cast<scmp_datum_t>(getpid());
  // Limits: its own, read only. Once set, none may be changed, not even
  // lowered: a soft limit raised to its hard one would buy more time.
  const scmp_arg_cmp reading = argument(2, SCMP_CMP_EQ, 0);
  allow_if(filter, "prlimit64", {argument(0, SCMP_CMP_EQ, 0), reading});
  allow_if(filter, "prlimit64", {argument(0, SCMP_CMP_EQ, self), reading});
  // Signals: its own only. abort() signals its own thread.
  allow_if(filter, "tgkill", {argument(0, SCMP_CMP_EQ, self)});
  allow_if(filter, "kill", {argument(0, SCMP_CMP_EQ, self)});
#ifdef BRELLUM_SANITIZED
  // The sanitizers' runtimes read /proc (Landlock lets only that be read),
  // and LeakSanitizer stops the process at exit from a task that shares its
  // memory: files opened for reading only, tasks that share the memory.
  constexpr scmp_datum_t writing = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
  allow_if(filter, "open", {argument(1, SCMP_CMP_MASKED_EQ, O_RDONLY, writing)});
  allow_if(filter, "openat", {argument(2, SCMP_CMP_MASKED_EQ, O_RDONLY, writing)});
#if defined(__s390__) || defined(__s390x__)
  constexpr unsigned clone_flags = 1;  // clone(stack, flags, ...) there
#else
  constexpr unsigned clone_flags = 0;
#endif
  allow_if(filter, "clone", {argument(clone_flags, SCMP_CMP_MASKED_EQ, CLONE_VM, CLONE_VM)});
#endif
  // glibc falls back from clone3 to clone when told it is not implemented.
  const int clone3 = seccomp_syscall_resolve_name("clone3");
  if (clone3 != __NR_SCMP_ERROR) seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), clone3, 0);
  // Calls of another architecture (32-bit int 0x80, x32) would pass a filter
  // written for this one's numbers.
  seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  seccomp_load(filter);
  seccomp_release(filter);
}

}  // namespace

void limit_resources(const Budget &budget) {
  lower(RLIMIT_CORE, 0);
  lower(RLIMIT_NOFILE, 16);
  // The soft limit sends SIGXCPU, which ends the helper; the hard one a
  // second later SIGKILL.
  rlimit cpu{};
  if (getrlimit(RLIMIT_CPU, &cpu) == 0 &&
      (cpu.rlim_max == RLIM_INFINITY || cpu.rlim_max > budget.cpu_seconds + 1)) {
    cpu.rlim_cur = static_cast<rlim_t>(budget.cpu_seconds);
    cpu.rlim_max = static_cast<rlim_t>(budget.cpu_seconds + 1);
    setrlimit(RLIMIT_CPU, &cpu);
  }
  lower(RLIMIT_FSIZE, budget.file_size);
#ifndef BRELLUM_SANITIZED
  // AddressSanitizer reserves terabytes of address space for its shadow.
  lower(RLIMIT_AS, budget.address_space);
#endif
}

void drop_capabilities() {
  // The bounding set first: dropping from it takes CAP_SETPCAP. Past the
  // kernel's last capability, or without the right to drop, it fails.
  for (int capability = 0; capability < 64; ++capability)
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) break;
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  syscall(SYS_capset, &header, none);
}

void raise_walls(const WallChoice &choice) {
  drop_capabilities();
  // Both walls need it when not privileged; it keeps them up for good.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
#ifndef BRELLUM_SANITIZED
  // No core file of the page's bytes, and no other process of the user may
  // look into the helper (ptrace, /proc/PID/mem). LeakSanitizer needs to.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  if (choice.landlock) {
    int abi = landlock_abi();
    if (choice.landlock_abi_cap > 0 && abi > choice.landlock_abi_cap) abi = choice.landlock_abi_cap;
    if (abi > 0) wall_off_file_system(abi);
  }
  if (choice.seccomp) allow_only_what_a_split_needs();
}

}  // namespace walls
