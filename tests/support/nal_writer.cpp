/*
 * Builds H.264 NAL units in memory from single fields. BitWriter gathers bits in m_Bytes, and
 * m_nBits tells where the next one goes; Ue, Se and Append all come down to Bits. Finish closes
 * the payload and passes it through EscapeRbsp. UserDataSei adds the start code and NAL header
 * afterwards, as escaping would break up the start code's zeros.
 */
#include "support/nal_writer.h"

namespace velmora::testing {

namespace {

constexpr std::uint8_t kEmulationByte = 3;
constexpr std::uint8_t kSeiNalHeader = 0x06;
constexpr std::uint8_t kSeiUserDataUnregistered = 5;
constexpr std::uint8_t kSeiSizeRun = 0xFF; // payloadSize goes on in the next byte
constexpr std::size_t kUuidBytes = 16;
// Any UUID will do: the decoders pass over messages they do not know.
constexpr std::uint8_t kUuid[kUuidBytes] = {0x3C, 0x5E, 0x91, 0x0A, 0x6B, 0x42, 0x4F, 0xD7,
                                            0x8E, 0x19, 0x27, 0xC4, 0x55, 0xA0, 0x6D, 0x13};

} // namespace

void BitWriter::Bits(std::uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i)
    Bit(static_cast<unsigned>((value >> i) & 1));
}

void BitWriter::Bit(unsigned bit) {
  if (m_nBits % 8 == 0)
    m_Bytes.push_back(0);
  if (bit != 0)
    m_Bytes.back() = static_cast<std::uint8_t>(m_Bytes.back() | 0x80 >> (m_nBits % 8));
  ++m_nBits;
}

// Writes value + 1 in binary behind one zero for each bit after its first: 4 becomes 5, binary
// 101, so length is 2 and the code is 00101.
void BitWriter::Ue(std::uint64_t value) {
  int length = 0;
  while ((value + 1) >> (length + 1) != 0)
    ++length;
  Bits(0, length);
  Bits(value + 1, length + 1);
}

void BitWriter::Se(std::int64_t value) {
  Ue(value > 0 ? static_cast<std::uint64_t>(2 * value - 1)
               : static_cast<std::uint64_t>(-2 * value));
}

void BitWriter::Append(const Bytes &bytes) {
  for (const std::uint8_t byte : bytes)
    Bits(byte, 8);
}

Bytes BitWriter::Finish() {
  Bit(1);
  while (m_nBits % 8 != 0)
    Bit(0);
  return EscapeRbsp(m_Bytes);
}

Bytes EscapeRbsp(const Bytes &rbsp) {
  Bytes out;
  int zeros = 0;
  for (const std::uint8_t byte : rbsp) {
    if (zeros >= 2 && byte <= kEmulationByte) {
      out.push_back(kEmulationByte);
      // The inserted byte ends the run, so four zero bytes become 00 00 03 00 00.
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes UserDataSei(const Bytes &data) {
  BitWriter w;
  w.Bits(kSeiUserDataUnregistered, 8);
  std::size_t size = kUuidBytes + data.size();
  // A remainder of exactly 255 is taken here too: 239 data bytes give size 255, written as FF 00.
  for (; size >= kSeiSizeRun; size -= kSeiSizeRun)
    w.Bits(kSeiSizeRun, 8);
  w.Bits(size, 8);
  w.Append(Bytes(std::begin(kUuid), std::end(kUuid)));
  w.Append(data);
  Bytes sei = {0, 0, 0, 1, kSeiNalHeader};
  const Bytes body = w.Finish();
  sei.insert(sei.end(), body.begin(), body.end());
  return sei;
}

} // namespace velmora::testing
