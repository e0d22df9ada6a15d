#include "convert/block_ring.h"

#include <new>

#include "platform/thread.h"

namespace velmora {

BlockRing::~BlockRing() { Stop(); }

bool BlockRing::Allocate() {
  for (auto &slot : m_pSlots) {
    slot.reset(new (std::nothrow) std::uint8_t[m_nBlockBytes]);
    if (slot == nullptr)
      return false;
  }
  return true;
}

bool BlockRing::Start(BlockSource &source) {
  Stop();
  for (const auto &slot : m_pSlots)
    if (slot == nullptr)
      return false;
  m_pSource = &source;
  m_nFilled = 0;
  m_nGivenBack = 0;
  m_bEnded = false;
  m_bFailed = false;
  m_bStop = false;
  m_bReaderDone = false;
  // Nothing waits on the thread itself: Stop waits for the reader's last
  // touch of the ring instead.
  const platform::ThreadHandle thread = platform::ThreadStart(ReaderEntry, this);
  if (thread == nullptr)
    return false;
  platform::ThreadRelease(thread);
  m_bRunning = true;
  return true;
}

bool BlockRing::Take(std::int64_t index, Block &block) {
  if (!m_bRunning || index < m_nGivenBack || index >= m_nGivenBack + std::int64_t{kSlots})
    return false;
  platform::LockGuard lock(m_Lock);
  m_Changed.Wait(lock, [&] { return index < m_nFilled || m_bEnded; });
  if (index >= m_nFilled)
    return false;
  const auto slot = static_cast<std::size_t>(index % std::int64_t{kSlots});
  block.nPosition = index * static_cast<std::int64_t>(m_nBlockBytes);
  block.pData = m_pSlots[slot].get();
  block.nSize = m_nSize[slot];
  block.bLast = m_bEnded && index + 1 == m_nFilled;
  return true;
}

void BlockRing::GiveBack() {
  {
    platform::LockGuard lock(m_Lock);
    if (m_nGivenBack >= m_nFilled)
      return;
    ++m_nGivenBack;
  }
  // Outside the lock, so that the reader does not wake only to wait for it.
  m_Changed.NotifyAll();
}

bool BlockRing::ReadFailed() {
  platform::LockGuard lock(m_Lock);
  return m_bFailed;
}

void BlockRing::Stop() {
  if (!m_bRunning)
    return;
  platform::LockGuard lock(m_Lock);
  m_bStop = true;
  m_Changed.NotifyAll();
  m_Changed.Wait(lock, [this] { return m_bReaderDone; });
  m_bRunning = false;
}

void BlockRing::ReaderEntry(void *ring) { static_cast<BlockRing *>(ring)->ReadAhead(); }

void BlockRing::ReadAhead() {
  for (std::int64_t index = 0;; ++index) {
    {
      platform::LockGuard lock(m_Lock);
      m_Changed.Wait(lock, [&] { return m_bStop || index - m_nGivenBack < std::int64_t{kSlots}; });
      if (m_bStop)
        break;
    }
    // The slot is the reader's alone until the count below shows it filled.
    const auto slot = static_cast<std::size_t>(index % std::int64_t{kSlots});
    const std::int64_t got = m_pSource->ReadAt(index * static_cast<std::int64_t>(m_nBlockBytes),
                                               m_pSlots[slot].get(), m_nBlockBytes);
    const bool bLast = got < static_cast<std::int64_t>(m_nBlockBytes);
    {
      platform::LockGuard lock(m_Lock);
      m_nSize[slot] = got > 0 ? static_cast<std::size_t>(got) : 0;
      m_bFailed = got < 0;
      m_nFilled = index + 1;
      m_bEnded = bLast;
    }
    // The ring outlives this: Stop waits for the done below.
    m_Changed.NotifyAll();
    if (bLast)
      break;
  }
  // The last touch of the ring: Stop may free it as soon as it sees this.
  platform::LockGuard lock(m_Lock);
  m_bReaderDone = true;
  m_Changed.NotifyAll();
}

} // namespace velmora
