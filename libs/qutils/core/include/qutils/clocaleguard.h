// Scope object under which the calling thread formats and reads numbers with "." as the decimal
// point; the thread's previous locale comes back when it ends. Other threads are not affected.
#pragma once

namespace QUtils {

class CLocaleGuard {
public:
    CLocaleGuard();
    ~CLocaleGuard();
    CLocaleGuard(const CLocaleGuard&) = delete;
    CLocaleGuard& operator=(const CLocaleGuard&) = delete;

    bool switched() const { return switched_ != 0; }

private:
    void* previous_ = nullptr;   // the thread's locale object before the switch
    void* installed_ = nullptr;  // the locale object the guard installed (owned)
    int switched_ = 0;
};

}  // namespace QUtils
