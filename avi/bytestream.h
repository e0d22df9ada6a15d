// Little-endian reads and writes and four-character codes: every binary field
// of the formats goes through these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

constexpr std::uint32_t FourCC(const char (&code)[5]) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(code[0])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(code[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(code[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(code[3])) << 24;
}

inline std::uint16_t ReadLe16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline std::uint32_t ReadLe32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void WriteLe16(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void WriteLe32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Appends fields to a fixed block, in the order of a byte map.
class ByteWriter {
public:
  ByteWriter(std::uint8_t *begin, std::size_t size)
      : m_pBegin(begin), m_pPos(begin), m_nSize(size) {}

  ByteWriter &U8(std::uint32_t v) {
    *m_pPos++ = static_cast<std::uint8_t>(v);
    return *this;
  }
  ByteWriter &U16(std::uint32_t v) {
    WriteLe16(m_pPos, v);
    m_pPos += 2;
    return *this;
  }
  ByteWriter &U32(std::uint32_t v) {
    WriteLe32(m_pPos, v);
    m_pPos += 4;
    return *this;
  }
  ByteWriter &Fcc(std::uint32_t fcc) { return U32(fcc); }
  ByteWriter &Bytes(const std::uint8_t *data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      *m_pPos++ = data[i];
    return *this;
  }
  ByteWriter &Zeros(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      *m_pPos++ = 0;
    return *this;
  }

  std::size_t Offset() const { return static_cast<std::size_t>(m_pPos - m_pBegin); }
  std::size_t Size() const { return m_nSize; }
  // The byte at offset of the block, for a field filled in after what follows it.
  std::uint8_t *At(std::size_t offset) const { return m_pBegin + offset; }

private:
  std::uint8_t *m_pBegin;
  std::uint8_t *m_pPos;
  std::size_t m_nSize;
};

} // namespace velmora
