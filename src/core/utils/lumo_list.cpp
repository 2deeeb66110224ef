/*
 * Circular doubly linked list whose head is a node like the others; lumo_list_init must run first,
 * as an empty list is a head pointing at itself.
 */
#include "lumo/utils/lumo_list.h"

extern "C" void lumo_list_init(struct lumo_list* list)
{
    list->next = list;
    list->prev = list;
}

extern "C" bool lumo_list_empty(const struct lumo_list* list)
{
    return list->next == list;
}

static void list_link(struct lumo_list* node, struct lumo_list* prev, struct lumo_list* next)
{
    next->prev = node;
    node->next = next;
    node->prev = prev;
    prev->next = node;
}

extern "C" void lumo_list_add(struct lumo_list* node, struct lumo_list* list)
{
    list_link(node, list, list->next);
}

extern "C" void lumo_list_add_tail(struct lumo_list* node, struct lumo_list* list)
{
    list_link(node, list->prev, list);
}

extern "C" void lumo_list_del(struct lumo_list* node)
{
    node->next->prev = node->prev;
    node->prev->next = node->next;
    // The links are gone after this, so a deleting loop must fetch the successor first.
    node->next = nullptr;
    node->prev = nullptr;
}
