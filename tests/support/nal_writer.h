// H.264 NAL units written field by field, for tests that need bytes an
// encoder would not give: slice headers of a chosen type, SPSs with fields out
// of range, SEIs of any size. Emulation prevention is applied as an encoder
// applies it, so the units read as a decoder reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::testing {

using Bytes = std::vector<std::uint8_t>;

// Writes an RBSP bit by bit, most significant bit first.
class BitWriter {
public:
  void Bits(std::uint64_t value, int count);
  void Bit(unsigned bit);
  void Ue(std::uint64_t value); // ue(v)
  void Se(std::int64_t value);  // se(v)
  // Whole bytes (on a byte boundary), as they are.
  void Append(const Bytes &bytes);
  // rbsp_trailing_bits, then the emulation prevention of the NAL unit.
  Bytes Finish();

private:
  Bytes m_Bytes;
  std::size_t m_nBits = 0;
};

// The bytes of a NAL unit from its RBSP: an 03 in front of every 00, 01, 02
// or 03 that follows two zero bytes.
Bytes EscapeRbsp(const Bytes &rbsp);

// A user_data_unregistered SEI unit behind a 4-byte start code: payload type
// 5, then its size, 16 bytes of UUID and the data, then the stop bit, the
// data escaped where it needs it.
Bytes UserDataSei(const Bytes &data);

} // namespace velmora::testing
