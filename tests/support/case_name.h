// Names the cases of a parameterised test (gtest's name generator, the last argument of
// INSTANTIATE_TEST_SUITE_P): a row's `name` field, or what `case_name(row)` returns for a row
// that makes its name from other fields (found by argument-dependent lookup, beside the row's type).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tarqen_test {

template <typename Param>
auto case_name(const Param &param) -> decltype(std::string(param.name)) {
  return std::string(param.name);
}

struct CaseName {
  template <typename Param>
  std::string operator()(const testing::TestParamInfo<Param> &info) const {
    return case_name(info.param);
  }
};

}  // namespace tarqen_test
