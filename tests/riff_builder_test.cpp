// The RIFF builder: lengths of nested lists and chunks filled in when they
// end, and the pad byte of an odd chunk.
#include "avi/riff_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "avi/avi_headers.h"

namespace velmora {
namespace {

constexpr std::uint8_t kFill = 0xCC; // bytes that the builder must not touch

TEST(RiffBuilder, NestedLengthsCountFromTheFieldAndOddChunksArePadded) {
  std::array<std::uint8_t, 64> buffer;
  buffer.fill(kFill);
  RiffBuilder out(buffer.data(), buffer.size());
  const RiffBuilder::Mark form = out.BeginList(kRiffId, FourCC("TEST"));
  const RiffBuilder::Mark list = out.BeginList(kListId, FourCC("abcd"));
  const RiffBuilder::Mark even = out.BeginChunk(FourCC("even"));
  out.U16(0x0504);
  out.End(even);
  // Last in its list: the list counts the pad, the chunk does not.
  const RiffBuilder::Mark odd = out.BeginChunk(FourCC("odd "));
  out.U8(1).U8(2).U8(3);
  out.End(odd);
  out.End(list);
  const RiffBuilder::Mark empty = out.BeginChunk(kJunkId);
  out.End(empty);
  out.End(form);

  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 46, 0, 0, 0, 'T', 'E', 'S', 'T', // form: type, list, JUNK
      'L', 'I', 'S', 'T', 26, 0, 0, 0, 'a', 'b', 'c', 'd', // list: type, 10 + 12
      'e', 'v', 'e', 'n', 2,  0, 0, 0, 4,   5,             //
      'o', 'd', 'd', ' ', 3,  0, 0, 0, 1,   2,   3,   0,   // the pad byte
      'J', 'U', 'N', 'K', 0,  0, 0, 0,                     //
  };
  ASSERT_EQ(out.Offset(), expected.size());
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 54), expected);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 54, buffer.end()),
            std::vector<std::uint8_t>(buffer.size() - 54, kFill));
}

} // namespace
} // namespace velmora
