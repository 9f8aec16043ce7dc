// Runs a fuzz target's body over every file of its seed corpus, in builds without libFuzzer, so that
// the normal and sanitizer builds check the seeds too (the reference-model comparison of the parser
// target aborts on a disagreement; the sanitizers report the frame path's faults).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size);

namespace {

// Catches a seed that crashes, trips a sanitizer or breaks the parser's agreement with the reference
// model, and a corpus that went missing (an empty directory would pass vacuously).
TEST(SeedCorpus, EverySeedRunsCleanly) {
  const std::filesystem::path dir = TARQEN_SEED_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::size_t seeds = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    ASSERT_TRUE(in) << entry.path();
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    ++seeds;
  }
  EXPECT_GE(seeds, static_cast<std::size_t>(TARQEN_MIN_SEEDS));
}

}  // namespace
