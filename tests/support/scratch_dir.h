#pragma once

#include <string>

namespace tarqen_test {

// A fresh directory under the temporary directory, removed with everything in it at the end of
// the scope.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarqen_test
