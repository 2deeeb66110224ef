// test-labels: cross
#include <gtest/gtest.h>

#include <vector>

#include "lumo/utils/lumo_list.h"

namespace
{

// The node is not the first member, so the entry macros must subtract its offset to get from a
// link back to the item.
struct item {
    int v;
    struct lumo_list node;
};

std::vector<int> forward(struct lumo_list* head)
{
    std::vector<int> out;
    item* pos;
    lumo_list_for_each_entry(pos, head, node) out.push_back(pos->v);
    return out;
}

// Walks the prev links, which forward() cannot check: a wrong prev shows up here alone.
std::vector<int> backward(struct lumo_list* head)
{
    std::vector<int> out;
    item* pos;
    lumo_list_for_each_pre_entry(pos, head, node) out.push_back(pos->v);
    return out;
}

TEST(ListTest, AddDeleteAndWalkBothWays)
{
    LUMO_LIST_DEFINE(head);
    EXPECT_TRUE(lumo_list_empty(&head));
    item it[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    lumo_list_add_tail(&it[1].node, &head);
    lumo_list_add_tail(&it[2].node, &head);
    // Added third but placed right after the head, so 0 comes out first.
    lumo_list_add(&it[0].node, &head);
    lumo_list_add_tail(&it[3].node, &head);
    EXPECT_EQ(forward(&head), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(backward(&head), (std::vector<int>{3, 2, 1, 0}));
    EXPECT_EQ(lumo_list_first_entry(&head, item, node), &it[0]);
    EXPECT_EQ(lumo_list_last_entry(&head, item, node), &it[3]);
    EXPECT_EQ(lumo_list_next_entry(&it[1], node), &it[2]);
    EXPECT_EQ(lumo_list_prev_entry(&it[1], node), &it[0]);

    lumo_list_del(&it[2].node);
    // Deleting clears both links of the removed node, so a walk cannot go on from it.
    EXPECT_EQ(it[2].node.next, nullptr);
    EXPECT_EQ(it[2].node.prev, nullptr);
    EXPECT_EQ(forward(&head), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(backward(&head), (std::vector<int>{3, 1, 0}));
}

TEST(ListTest, SafeWalkRemovesCurrentEntry)
{
    struct lumo_list head;
    lumo_list_init(&head);
    EXPECT_TRUE(lumo_list_empty(&head));
    // The nodes start uninitialised; adding one has to set both of its links.
    item it[5];
    for (int i = 0; i < 5; i++) {
        it[i].v = i;
        lumo_list_add_tail(&it[i].node, &head);
    }
    item *pos, *n;
    // n holds the following entry before the body runs. That is needed because deleting pos clears
    // its next link.
    lumo_list_for_each_entry_safe(pos, n, &head, node)
    {
        if (pos->v % 2 == 0) lumo_list_del(&pos->node);
    }
    EXPECT_EQ(forward(&head), (std::vector<int>{1, 3}));
    lumo_list_for_each_entry_safe(pos, n, &head, node) lumo_list_del(&pos->node);
    // Once the last entry has gone, the head must point to itself again.
    EXPECT_TRUE(lumo_list_empty(&head));
    EXPECT_TRUE(forward(&head).empty());
}

} // namespace
