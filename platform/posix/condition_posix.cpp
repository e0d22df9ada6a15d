/*
 * Blocks and wakes threads through a pthread condition tied to a Lock's mutex.
 */
#include "platform/condition.h"

namespace velmora::platform {

// May return without a notify, lock held again: recheck the awaited state in a loop.
void Condition::Wait(LockGuard &held) { pthread_cond_wait(&m_Native, &held.Held().m_Native); }

void Condition::NotifyOne() { pthread_cond_signal(&m_Native); }

void Condition::NotifyAll() { pthread_cond_broadcast(&m_Native); }

} // namespace velmora::platform
