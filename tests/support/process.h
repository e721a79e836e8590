// Running the program as a user would, and scratch folders for its files.
#pragma once

#include <string>
#include <vector>

namespace fixture {

struct Exit {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs `argv` in `cwd` with standard input closed. `extra_env` entries
// ("NAME=value") are added to the environment.
Exit run(const std::vector<std::string> &argv, const std::string &cwd,
         const std::vector<std::string> &extra_env = {});

// Lines of `text`, without their line ends.
std::vector<std::string> lines(const std::string &text);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  // Names of the entries, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

bool exists(const std::string &path);

}  // namespace fixture
