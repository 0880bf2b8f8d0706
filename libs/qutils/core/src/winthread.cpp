/*
 * Hands integer codes to a worker through a linked list under queueLock: post appends at the tail,
 * take removes at the head, and nodes already taken are kept for reuse.
 */
#include "core/src/winthread.h"

#include "core/src/spinwait.h"

namespace QUtils {

WinThread::WinThread() = default;

void WinThread::post(int code) {
  {
    CriticalSectionLock guard(&queueLock);
    ThreadMessage* node = freeNodes;
    if (node)
      freeNodes = node->next;
    else
      node = messages.newElement();
    node->code = code;
    node->next = nullptr;
    if (pendingTail)
      pendingTail->next = node;
    else
      pending = node;
    pendingTail = node;
    pendingCount.fetch_add(1, std::memory_order_release);
  }
  wakeup.set();
}

int WinThread::take() {
  for (;;) {
    spinWait([this] { return pendingCount.load(std::memory_order_acquire) > 0; }, spinThreadCount);
    {
      CriticalSectionLock guard(&queueLock);
      if (ThreadMessage* node = pending) {
        pending = node->next;
        if (!pending) pendingTail = nullptr;
        node->next = freeNodes;
        freeNodes = node;
        pendingCount.fetch_sub(1, std::memory_order_relaxed);
        return node->code;
      }
      // Reset under the lock and only when the list is empty: post sets the event after its
      // append, so a later message still ends the wait.
      wakeup.reset();
    }
    wakeup.wait(0);
  }
}

}  // namespace QUtils
