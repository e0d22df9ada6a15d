// The process-wide creator table: 2048 slots addressed by creator handles.
#pragma once

#include <cstdint>

namespace velmora {

struct AVICreator;

constexpr std::int32_t kMaxCreators = 2048;

// Results shared by the exports.
constexpr std::int32_t kOk = 0;
constexpr std::int32_t kErrNoCreator = -1;  // free slot or handle outside the table
constexpr std::int32_t kErrOpenOutput = -2; // the output file cannot be opened
constexpr std::int32_t kErrNoMemory = -3;   // the record cannot be allocated
constexpr std::int32_t kErrTableFull = -4;
constexpr std::int32_t kErrNullArgument = -99; // a null path or packet

// The creator behind a handle; null for a free slot and for any handle
// outside 0..kMaxCreators-1.
AVICreator *LookupCreator(std::int32_t handle);

// Opens the output file of a recording or conversion ("wb+") unless one is
// already open, and makes the next packet start the chunk area afresh.
std::int32_t OpenOutput(AVICreator &creator, const char *szAviPath);

// Destroys the creator in a slot, waiting first for its conversion to end.
void DestroyCreatorInSlot(std::int32_t handle);

} // namespace velmora
