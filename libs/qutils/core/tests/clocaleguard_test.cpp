// ctest-labels: threads
#include "qutils/clocaleguard.h"

#include <gtest/gtest.h>

#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "qutils/numbertext.h"

using namespace QUtils;

namespace {

// Prints with %g, which takes the decimal point from the locale in force for the calling thread,
// so the text shows which locale applies: 3.5 gives "3.5" or "3,5".
std::string formatted(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// Runs a test under a process-wide numeric locale whose decimal point is ","; skips when the
// system cannot provide it.
class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override
    {
        // setlocale answers null when the locale is not installed. A skip in SetUp keeps the test
        // body from running.
        if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
            GTEST_SKIP() << "locale de_DE.UTF-8 is not available";
        ASSERT_EQ(formatted(3.5), "3,5");
    }
    // The locale set by setlocale belongs to the whole process, so it would leak into later tests
    // of this program if it were not put back.
    void TearDown() override { std::setlocale(LC_NUMERIC, "C"); }
};

}  // namespace

TEST_F(CommaLocale, NumbersUseThePointInsideTheGuardOnly)
{
    {
        CLocaleGuard guard;
        EXPECT_TRUE(guard.switched());
        EXPECT_EQ(formatted(3.5), "3.5");
        EXPECT_EQ(std::strtod("3.5", nullptr), 3.5);
        float f = 0.0f;
        EXPECT_TRUE(parseFloat(f, "2.25"));
        EXPECT_EQ(f, 2.25f);
        char out[16];
        localizeDecimalPoint("3,5", out);
        EXPECT_STREQ(out, "3.5");
    }
    EXPECT_EQ(formatted(3.5), "3,5");
    EXPECT_EQ(std::strtod("3,5", nullptr), 3.5);
    char out[16];
    // The result is the length of the text, 3 for "3,5". Inside the guard the same call turned
    // "3,5" into "3.5", so the separator written follows the locale in force.
    EXPECT_EQ(localizeDecimalPoint("3.5", out), 3);
    EXPECT_STREQ(out, "3,5");
    // Under the comma locale the point is no decimal point: the strict reader refuses "2.25".
    float f = 0.0f;
    EXPECT_FALSE(parseFloat(f, "2.25"));
}

TEST_F(CommaLocale, LocaleComesBackAfterAnException)
{
    try {
        CLocaleGuard guard;
        EXPECT_EQ(formatted(0.5), "0.5");
        // Unwinding destroys the guard before the handler is entered, so the comma must be back
        // after the try block.
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(formatted(0.5), "0,5");
}

TEST_F(CommaLocale, NestedGuardChangesNothing)
{
    {
        CLocaleGuard outer;
        EXPECT_TRUE(outer.switched());
        {
            CLocaleGuard inner;
            // The outer guard has already put the point in force, so the inner one has nothing to
            // switch. Its end must not bring the comma back early, which the check after the inner
            // block shows.
            EXPECT_FALSE(inner.switched());
            EXPECT_EQ(formatted(1.5), "1.5");
        }
        EXPECT_EQ(formatted(1.5), "1.5");
    }
    EXPECT_EQ(formatted(1.5), "1,5");
}

TEST_F(CommaLocale, OtherThreadsKeepTheirLocale)
{
    std::mutex lock;
    std::condition_variable changed;
    int stage = 0;  // 1: the guard is in force, 2: the other thread has formatted
    std::string seenByOther;

    std::thread other([&] {
        std::unique_lock<std::mutex> held(lock);
        // The predicate is tested before sleeping, so a stage set before this thread gets here is
        // not missed.
        changed.wait(held, [&] { return stage == 1; });
        seenByOther = formatted(2.5);
        stage = 2;
        changed.notify_all();
    });
    {
        CLocaleGuard guard;
        std::unique_lock<std::mutex> held(lock);
        stage = 1;
        changed.notify_all();
        // Waiting gives up the mutex, which lets the other thread format while this thread's guard
        // is still alive.
        changed.wait(held, [&] { return stage == 2; });
        EXPECT_EQ(formatted(2.5), "2.5");
    }
    // Joining comes before the read of seenByOther, so the string is complete and no longer
    // shared.
    other.join();
    EXPECT_EQ(seenByOther, "2,5");
}

TEST(CLocaleGuard, NothingSwitchesUnderAPointLocale)
{
    std::setlocale(LC_NUMERIC, "C");
    CLocaleGuard guard;
    EXPECT_FALSE(guard.switched());
    EXPECT_EQ(formatted(3.5), "3.5");
}
