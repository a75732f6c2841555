#include "util/json_number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(JsonNumber, LaysOutShortestDigits) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},        {2.0, "2.0"},        {100.0, "100.0"},       {1.25, "1.25"},
      {1.1, "1.1"},        {0.5, "0.5"},        {0.67, "0.67"},         {0.001234, "0.001234"},
      {1e16, "1e16"},      {1.5e-7, "1.5e-7"},  {0.0, "0.0"},           {-0.0, "-0.0"},
      {-1.25, "-1.25"},    {9999999999999998.0, "9999999999999998.0"}, {1e-5, "0.00001"}, {1e-6, "1e-6"},
      {0.0001, "0.0001"},  {123456.789, "123456.789"},  {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},  {12e20, "1.2e21"},
  };
  for (const auto& c : cases) EXPECT_EQ(palvorn::format_json_number(c.value), c.text) << c.text;
}

TEST(JsonNumber, NonFiniteIsNull) {
  EXPECT_EQ(palvorn::format_json_number(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(palvorn::format_json_number(std::nan("")), "null");
}
