// RIFF blocks written into a fixed buffer: a list or chunk is begun with its
// length left open and ended once its content is written, when the length is
// known; lists nest. The field writers are ByteWriter's.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "avi/bytestream.h"

namespace velmora {

class RiffBuilder : public ByteWriter {
public:
  // An open list or chunk: where its length field lies.
  struct Mark {
    std::size_t nLengthAt;
  };

  using ByteWriter::ByteWriter;

  // A chunk with this code; its content follows.
  [[nodiscard]] Mark BeginChunk(std::uint32_t id) {
    Fcc(id);
    const Mark mark{Offset()};
    U32(0);
    return mark;
  }

  // A list, "LIST" or the "RIFF" form, of this type; its length counts the
  // type.
  [[nodiscard]] Mark BeginList(std::uint32_t id, std::uint32_t type) {
    const Mark mark = BeginChunk(id);
    Fcc(type);
    return mark;
  }

  // Writes the length of all that came after the mark's length field. An odd
  // length gets a zero pad byte, which it does not count: the next block
  // starts even, and an enclosing list counts the pad.
  void End(Mark mark) {
    const std::size_t nLength = Offset() - mark.nLengthAt - kLengthFieldSize;
    assert(Offset() + (nLength & 1) <= Size());
    WriteLe32(At(mark.nLengthAt), static_cast<std::uint32_t>(nLength));
    if ((nLength & 1) != 0)
      U8(0);
  }

private:
  static constexpr std::size_t kLengthFieldSize = 4;
};

} // namespace velmora
