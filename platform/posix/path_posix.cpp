#include "platform/path.h"

#include <cstdint>

namespace velmora::platform {

namespace {

// The lead bytes of UTF-8: how many bytes follow them, and how many UTF-16
// units the character takes (two for one past the basic plane).
constexpr std::uint8_t kContinuationMask = 0xC0;
constexpr std::uint8_t kContinuation = 0x80;
constexpr std::uint8_t kLeadOfTwo = 0xC0;
constexpr std::uint8_t kLeadOfThree = 0xE0;
constexpr std::uint8_t kLeadOfFour = 0xF0;
constexpr std::uint8_t kPastLeads = 0xF8;

int FollowingBytes(std::uint8_t lead) {
  if (lead >= kLeadOfFour && lead < kPastLeads)
    return 3;
  if (lead >= kLeadOfThree && lead < kLeadOfFour)
    return 2;
  if (lead >= kLeadOfTwo && lead < kLeadOfThree)
    return 1;
  return 0;
}

} // namespace

std::size_t PathUnits(const char *path) {
  std::size_t nUnits = 0;
  const auto *p = reinterpret_cast<const std::uint8_t *>(path);
  while (*p != 0) {
    const int nFollowing = FollowingBytes(*p);
    int nFound = 0;
    while (nFound < nFollowing && (p[1 + nFound] & kContinuationMask) == kContinuation)
      ++nFound;
    if (nFound == nFollowing && nFollowing > 0) {
      nUnits += nFollowing == 3 ? 2 : 1;
      p += 1 + nFollowing;
    } else {
      // ASCII, or a byte that does not begin a whole character.
      ++nUnits;
      ++p;
    }
  }
  return nUnits;
}

} // namespace velmora::platform
