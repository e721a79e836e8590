/*
 * Runs a program as a child process with its output captured, and provides scratch folders and
 * small file helpers. run builds the argument list and an environment from the parent's plus extra
 * entries, then forks. The child reads /dev/null as standard input and writes standard output and
 * error to files. The parent waits, then reads both files back before the TempDir holding them is
 * removed.
 */
#include "process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace fixture {

namespace {
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

Exit run(const std::vector<std::string> &argv, const std::string &cwd,
         const std::vector<std::string> &extra_env) {
  // The capture files live in this folder and go with it when run returns.
  const TempDir capture;
  const std::string out_path = capture / "out", err_path = capture / "err";
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char *> env;
  for (char **e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const auto &e : extra_env) env.push_back(const_cast<char *>(e.c_str()));
  env.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Status 125 means the redirections or chdir failed. Status 127 means execve failed; execve
    // does no PATH search, so argv[0] must be a path.
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  int wstatus = 0;
  // waitpid is retried until it succeeds, for instance after a signal interrupts it.
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  Exit result;
  // A child killed by signal 9 reports 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, and pattern becomes the created folder's path.
  std::string pattern = (std::filesystem::temp_directory_path() / "brellum-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string &path) {
  std::error_code ec;
  // symlink_status makes a dangling symbolic link count as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace fixture
