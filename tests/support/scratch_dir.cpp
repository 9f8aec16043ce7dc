/*
 * Creates a uniquely named directory and deletes its whole tree when the object goes.
 */
#include "scratch_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace tarqen_test {

ScratchDir::ScratchDir() {
  std::string dir = (std::filesystem::temp_directory_path() / "tarqen_test_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = dir;
}

ScratchDir::~ScratchDir() {
  // With an error code remove_all reports failure without throwing a filesystem error from the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tarqen_test
