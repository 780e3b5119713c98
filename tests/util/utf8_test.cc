// Cutting text near a position without splitting a character.
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace brindle {
namespace {

TEST(Utf8Test, BoundariesNeverSplitAValidCharacter) {
  // "a", "é" (2 bytes), "€" (3), "𝄞" (4), then a stray continuation byte and a
  // truncated sequence, each an invalid one-byte character.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\x80\xE2\x82";
  struct Case {
    std::size_t pos, floor, ceil;
  } cases[] = {
      {0, 0, 0},  {1, 1, 1},  {2, 1, 3},    {3, 3, 3},    {4, 3, 6},    {5, 3, 6},    {6, 6, 6},
      {7, 6, 10}, {9, 6, 10}, {10, 10, 10}, {11, 11, 11}, {12, 12, 12}, {13, 13, 13},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::FloorBoundary(s, c.pos), c.floor) << c.pos;
    EXPECT_EQ(utf8::CeilBoundary(s, c.pos), c.ceil) << c.pos;
  }
}

}  // namespace
}  // namespace brindle
