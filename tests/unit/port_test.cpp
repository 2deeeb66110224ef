// test-labels: threads cross
/* What the core relies on from the POSIX port's mutexes: each one is
 * recursive for its holder and excludes every other thread until the holder
 * has released it as often as it took it. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lumo/port/mutex.h"

namespace
{

using namespace std::chrono_literals;

TEST(PortMutex, RecursiveForTheHolderExclusiveForOthers)
{
    for (lumo_mutex_id_t id : {LUMO_MUTEX_LOG, LUMO_MUTEX_HEAP, LUMO_MUTEX_NETIO}) {
        SCOPED_TRACE(id);
        std::atomic<bool> taken{false};
        lumo_mutex_lock(id);
        lumo_mutex_lock(id); /* a second take by the holder must not block */
        std::thread other([&] {
            lumo_mutex_lock(id);
            taken = true;
            lumo_mutex_unlock(id);
        });
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(taken) << "another thread got the mutex while it was held twice";
        lumo_mutex_unlock(id);
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(taken) << "one release of two let another thread in";
        lumo_mutex_unlock(id);
        other.join();
        EXPECT_TRUE(taken);
    }
}

TEST(PortMutex, IdOutOfRangeDoesNothing)
{
    const auto bad = static_cast<lumo_mutex_id_t>(LUMO_MUTEX_NUM);
    lumo_mutex_unlock(bad);
    lumo_mutex_lock(bad);
    std::thread other(lumo_mutex_lock, bad);
    other.join(); /* would hang if the id named a real mutex */
    lumo_mutex_unlock(bad);
}

} // namespace
