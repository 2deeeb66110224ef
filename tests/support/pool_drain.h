/* Checks statically configured pools the way the core uses them: reset, then
 * allocate until exhausted, write every slot's data whole, free everything.
 *
 *   pool_cases_check({{"reader history", &r->history.cache_change, 5, sizeof(rcc) + SIZE},
 *                     {"timers", &p->timers, 25, sizeof(timer_handler)}});
 */
#ifndef LUMO_TESTS_SUPPORT_POOL_DRAIN_H
#define LUMO_TESTS_SUPPORT_POOL_DRAIN_H

#include <gtest/gtest.h>
#include <string.h>

#include <initializer_list>
#include <vector>

#include "lumo/utils/mem_pool.h"

/* The number of slots handed out; every slot holds at least min_data bytes
 * (written, so that ASan sees an overrun) and the pool is whole again after. */
inline size_t pool_drain(mem_pool* mp, size_t min_data)
{
    EXPECT_EQ(mem_pool_reset(mp), 0);
    std::vector<void*> got;
    for (void* p; (p = mem_pool_alloc(mp)) != nullptr && got.size() < 1000;)
        got.push_back(p);
    for (void* p : got) {
        EXPECT_GE(mp->blk_size, min_data);
        memset(p, 0xA5, min_data);
    }
    for (void* p : got)
        mem_pool_free(p);
    EXPECT_EQ(mp->blk_free, mp->blk_total);
    return got.size();
}

struct pool_case {
    const char* name;
    mem_pool* pool;
    size_t blocks;   /* the configured block count */
    size_t min_data; /* bytes each slot must hold */
};

/* Every pool has its configured block count and lends exactly that many
 * slots. */
inline void pool_cases_check(std::initializer_list<pool_case> cases)
{
    for (const pool_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tc.pool->blk_total, tc.blocks);
        EXPECT_EQ(pool_drain(tc.pool, tc.min_data), tc.blocks);
    }
}

#endif
