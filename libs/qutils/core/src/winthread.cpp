#include "core/src/winthread.h"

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
    ++pendingCount;
  }
  wakeup.set();
}

int WinThread::take() {
  for (;;) {
    {
      CriticalSectionLock guard(&queueLock);
      if (ThreadMessage* node = pending) {
        pending = node->next;
        if (!pending) pendingTail = nullptr;
        node->next = freeNodes;
        freeNodes = node;
        --pendingCount;
        return node->code;
      }
      wakeup.reset();
    }
    wakeup.wait(0);
  }
}

}  // namespace QUtils
