// Temporary directories and log reading for the engine tests.
#include "test_support.h"

#include <atomic>
#include <random>

namespace orlith::testing {

// The directory name joins a random_device reading with a per-process counter: the random part
// keeps names apart across concurrently running test processes, and the counter keeps them apart
// within one process.
TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  auto name = "orlith-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
  path_ = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload of remove_all reports a failed removal through ec instead of throwing
  // filesystem_error, so a failed cleanup does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> warnings(const log::ScopedCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) {
    if (e.level == log::Level::Warn) lines.push_back(e.message);
  }
  return lines;
}

}  // namespace orlith::testing
