// Finalisation: the header blocks in front of the chunks, the movi list
// header between them, and the idx1 index rebuilt from the file behind them.
#pragma once

#include <cstdint>

#include "avi/avi_headers.h"

namespace velmora {

struct AVICreator;

// Completes and closes the creator's open file under its mutex. 0 when there
// was no file or the file was completed with its index; 1 when the index was
// not written, or when any write, seek or tell, or the close, failed. The
// file is closed and m_pFile cleared in every case.
std::int32_t FinishRecord(AVICreator &creator);
// The same; writeFailed tells a failed write, seek, tell or close apart from
// an index that was left out for want of chunks.
std::int32_t FinishRecord(AVICreator &creator, bool &writeFailed);

// The 12-byte movi list header at the header end of the layout. 1 without a
// file or for a length of 0 or less (nothing written), kErrWriteFailed when
// the seek or the write failed, else 0.
std::int32_t WriteMoviList(AviLayout layout, std::int64_t length, AVICreator &creator);

// "idx1" and the u32 length 16 x count at the end of the file. 1 without a
// file or for a count of 0 or less (nothing written), kErrWriteFailed when
// the seek or the write failed, else 0.
std::int32_t WriteIndexHeader(std::int32_t count, AVICreator &creator);

// Reads the chunk headers back from the first chunk on and appends one index
// entry per chunk, four at a time. 0 when all count entries were appended; 1
// without a file, for a count of 0 or less, or when the scan met a header it
// does not know or reached the end of the chunk data (dataEnd) early;
// kErrWriteFailed when a seek or write failed.
std::int32_t WriteIndex(AVICreator &creator, std::int32_t count, AviLayout layout,
                        std::int64_t dataEnd);

} // namespace velmora
