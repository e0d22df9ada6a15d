// The process-wide creator table: 2048 slots addressed by creator handles.
// Several threads may make, destroy and forget creators at once: those take
// one process-wide lock, which a destroy never holds while it waits for a
// conversion. A lookup takes no lock.
#pragma once

#include <cstdint>

#include "velmora.h"

namespace velmora {

struct AVICreator;

constexpr std::int32_t kMaxCreators = 2048;

// Results are the RZ_ codes of velmora.h, which the exports return as they are.

// The creator behind a handle; null for a free slot and for any handle
// outside 0..kMaxCreators-1.
AVICreator *LookupCreator(std::int32_t handle);

// Makes a creator in the lowest free slot: its handle, RZ_ERR_TABLE_FULL or
// RZ_ERR_NO_MEMORY.
std::int32_t CreateCreator(std::int32_t nAudioMode);

// Destroys the creator in a slot, waiting first for its conversion to end;
// a live file left open is completed as RZ_AVIStopRecord completes it.
// The slot is free from the start of the call on, so that a create on another
// thread may reuse the handle while the destroy still waits.
void DestroyCreatorInSlot(std::int32_t handle);
// Empties the table at once, then destroys what it held.
void DestroyAllCreators();

// Empties the table without destroying the creators.
void ForgetAllCreators();

} // namespace velmora
