/*
 * Gives output regions defaults that do nothing or answer 0, and runs a singly linked list of
 * fragments looked up by id. New fragments come from the list's manager and go back to it on
 * release; without a manager, lookups still work but nothing can be added. The arithmetic methods
 * pass their factor or colour on to each fragment in turn.
 */
#include "qutils/framebuffer/outputregion.h"

namespace QUtils {

int OutputRegion::samplesDiffer(InterfaceList&, void*, InterfaceList&, float) { return 0; }
int OutputRegion::getBuffer(void*, int) { return 0; }
void OutputRegion::setBuffer(const void*, int) {}

Fragment* InterfaceList::findOrCreate(int id) {
  int found = 0;
  return findOrCreateFlag(id, found);
}

// Sets found to 1 for a fragment already in the list and to 0 for one newly appended at the end;
// with a null result it is 0 too.
Fragment* InterfaceList::findOrCreateFlag(int id, int& found) {
  found = 0;
  Fragment* last = nullptr;
  for (Fragment* f = head; f; f = f->next) {
    if (f->getId() == id) {
      found = 1;
      return f;
    }
    last = f;
  }
  if (!manager) return nullptr;
  Fragment* fresh = manager->allocFragment();
  if (!fresh) return nullptr;
  fresh->next = nullptr;
  fresh->setId(id);
  if (last)
    last->next = fresh;
  else
    head = fresh;
  return fresh;
}

// Does not look for the id first, so a duplicate can arise; a search then meets the newer
// fragment.
Fragment* InterfaceList::pushFront(int id) {
  if (!manager) return nullptr;
  Fragment* fresh = manager->allocFragment();
  if (!fresh) return nullptr;
  fresh->setId(id);
  fresh->next = head;
  head = fresh;
  return fresh;
}

void InterfaceList::releaseAll() {
  Fragment* f = head;
  head = nullptr;
  while (f) {
    // The link is read before the manager gets the fragment back and may reuse it.
    Fragment* next = f->next;
    if (manager) manager->freeFragment(f);
    f = next;
  }
}

int InterfaceList::releaseAndDetach() {
  // Has to come before the manager is cleared, or the fragments would be unlinked without being
  // given back.
  releaseAll();
  manager = nullptr;
  return 0;
}

void InterfaceList::addWeighted(InterfaceList& other, float w) {
  const float weight[3] = {w, w, w};
  for (Fragment* f = other.head; f; f = f->next)
    if (Fragment* mine = findOrCreate(f->getId())) mine->add(f, weight, 0);
}

void InterfaceList::scale(float w) {
  const float c[3] = {w, w, w};
  for (Fragment* f = head; f; f = f->next) f->multiply(c, 0);
}

void InterfaceList::setColor(const float color[3]) {
  for (Fragment* f = head; f; f = f->next) f->setColor(color);
}

void InterfaceList::finish(ShadingContext* context, int mode, double d, void* extra) {
  for (Fragment* f = head; f; f = f->next) f->finish(context, mode, d, extra);
}

}  // namespace QUtils
