// Recursive lock embedded by value in its owners, with a scope guard.
// A section that finds itself held polls it for up to 2000 pauses before it blocks (one thread at
// a time polls; the others block at once); one made ready by init() blocks at once.
#pragma once

namespace QUtils {

class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  // Makes the section block at once instead of spinning; only while nobody holds it.
  void init();
  void enter();
  void leave();
  // Nonzero when the section was entered without waiting.
  int tryEnter();

 private:
  alignas(8) unsigned char storage_[48];
  int spinCount_;
};

class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection* section) : section_(section) { section_->enter(); }
  ~CriticalSectionLock() { section_->leave(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection* section_;
};

}  // namespace QUtils
