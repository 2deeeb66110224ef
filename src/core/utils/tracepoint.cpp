/*
 * Keeps caller-supplied checkpoint nodes in one linked list sorted by ascending num, and runs or
 * looks up their callbacks by walking it. Registration finds the sorted place, and the dispatcher
 * counts on that order to stop at the first larger num. The links live inside each node, so a node
 * must stay in memory until it is unregistered.
 */
#include "lumo/utils/tracepoint.h"

#include "lumo/utils/string.h"

namespace
{

LUMO_LIST_DEFINE(hook_list);

bool is_registered(const struct checkpoint* cp)
{
    const struct checkpoint* pos;
    lumo_list_for_each_entry(pos, &hook_list, list)
    {
        if (pos == cp) return true;
    }
    return false;
}

} // namespace

extern "C" uint32_t checkpoint_covert_tag(const char* str)
{
    uint32_t sum = 0;
    if (str == nullptr) return 0;
    // Bytes count as signed, so values from 0x80 up subtract: 0x61 followed by 0xFF gives 97 - 1 =
    // 96.
    for (; *str != '\0'; str++)
        sum += (uint32_t)(int32_t)(int8_t)*str;
    return sum;
}

extern "C" int32_t checkpoint_register(struct checkpoint* cp)
{
    if (cp == nullptr || is_registered(cp)) return -1;
    struct checkpoint* pos;
    lumo_list_for_each_entry(pos, &hook_list, list)
    {
        // The strict comparison puts a node after those with an equal num, so equal ones run in
        // registration order.
        if (pos->num > cp->num) break;
    }
    /* Before the first larger entry, or at the end when pos is the head. */
    lumo_list_add_tail(&cp->list, &pos->list);
    return 0;
}

extern "C" int32_t checkpoint_unregister(struct checkpoint* cp)
{
    if (cp == nullptr || !is_registered(cp)) return -1;
    lumo_list_del(&cp->list);
    return 0;
}

extern "C" int32_t checkpoint_hook(uint32_t num, const char* key, int32_t id, void* args)
{
    struct checkpoint* pos;
    lumo_list_for_each_entry(pos, &hook_list, list)
    {
        if (pos->fn == nullptr || pos->num < num) continue;
        if (pos->num > num) return -1;
        struct checkpoint_args a = {key, id, args};
        // A nonzero result hands the call on to the next node with the same num.
        if (pos->fn(&a, (int32_t)sizeof(a)) == 0) return 0;
    }
    return 0;
}

extern "C" int32_t checkpoint_hook_default(const void* buff, int32_t size)
{
    (void)buff;
    (void)size;
    return 0;
}

extern "C" checkpoint_cb_t checkpoint_find_fn(const char* str)
{
    struct checkpoint* pos;
    lumo_list_for_each_entry(pos, &hook_list, list)
    {
        if (pos->fn != nullptr && lumo_strcmp(pos->str, str) == 0) return pos->fn;
    }
    return checkpoint_hook_default;
}
