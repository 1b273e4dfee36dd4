// Helpers shared by the engine tests: temporary directories, unwrapping results, the
// stored open end, and the warnings a log capture holds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "util/log.h"

namespace orlith::testing {

// The open end of an interval as the ledger stores it. Spelled out rather than taken
// from the engine, so that a change to the stored form fails the tests.
inline constexpr char kOpenEnd[] = "9999-12-31T23:59:59.999999Z";

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The messages of the warnings `capture` holds, in the order they were logged.
std::vector<std::string> warnings(const log::ScopedCapture& capture);

}  // namespace orlith::testing

namespace orlith::testing {

template <class E>
std::string describe(const E& error) {
  if constexpr (requires { error.describe(); }) {
    return error.describe();
  } else if constexpr (requires { error.message(); }) {
    return error.message();
  } else {
    return "error";
  }
}

// Yields the value of an expected-like result, or records a failure naming the
// expression and its error and ends the test.
template <class R>
decltype(auto) unwrap(R&& result, const char* expr, const char* file, int line) {
  if (!result) {
    ADD_FAILURE_AT(file, line) << expr << " failed: " << describe(result.error());
    throw std::runtime_error("unwrapped a failed result");
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return std::move(*result);
  }
}

}  // namespace orlith::testing

#define ORLITH_ASSERT_OK(expr) ::orlith::testing::unwrap((expr), #expr, __FILE__, __LINE__)
