/* Intrusive circular doubly linked list. A list is a head node; an empty head
 * points to itself both ways. Elements embed a struct lumo_list member. */
#ifndef LUMO_UTILS_LUMO_LIST_H
#define LUMO_UTILS_LUMO_LIST_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct lumo_list {
    struct lumo_list* next;
    struct lumo_list* prev;
};

#define LUMO_LIST_INIT(name)                                                                       \
    {                                                                                              \
        &(name), &(name)                                                                           \
    }
#define LUMO_LIST_DEFINE(name) struct lumo_list name = LUMO_LIST_INIT(name)

void lumo_list_init(struct lumo_list* list);
bool lumo_list_empty(const struct lumo_list* list);
/* Insert right behind the head (front of the list). */
void lumo_list_add(struct lumo_list* node, struct lumo_list* list);
/* Insert right before the head (end of the list). */
void lumo_list_add_tail(struct lumo_list* node, struct lumo_list* list);
/* Unlink; the node's links become null so a stale use faults early. */
void lumo_list_del(struct lumo_list* node);

/* Type of an expression without reference, usable in C and C++. */
#define LUMO_TYPEOF(x) __typeof__(x)

#define lumo_list_entry(ptr, type, member) ((type*)((char*)(ptr)-offsetof(type, member)))
#define lumo_list_first_entry(head, type, member) lumo_list_entry((head)->next, type, member)
#define lumo_list_last_entry(head, type, member) lumo_list_entry((head)->prev, type, member)
#define lumo_list_next_entry(pos, member)                                                          \
    lumo_list_entry((pos)->member.next, LUMO_TYPEOF(*(pos)), member)
#define lumo_list_prev_entry(pos, member)                                                          \
    lumo_list_entry((pos)->member.prev, LUMO_TYPEOF(*(pos)), member)

/* Front to back. */
#define lumo_list_for_each_entry(pos, head, member)                                                \
    for ((pos) = lumo_list_first_entry(head, LUMO_TYPEOF(*(pos)), member);                         \
         &(pos)->member != (head); (pos) = lumo_list_next_entry(pos, member))

/* Front to back; the current entry may be removed. */
#define lumo_list_for_each_entry_safe(pos, n, head, member)                                        \
    for ((pos) = lumo_list_first_entry(head, LUMO_TYPEOF(*(pos)), member),                         \
        (n) = lumo_list_next_entry(pos, member);                                                   \
         &(pos)->member != (head); (pos) = (n), (n) = lumo_list_next_entry(n, member))

/* Back to front. */
#define lumo_list_for_each_pre_entry(pos, head, member)                                            \
    for ((pos) = lumo_list_last_entry(head, LUMO_TYPEOF(*(pos)), member);                          \
         &(pos)->member != (head); (pos) = lumo_list_prev_entry(pos, member))

#ifdef __cplusplus
}
#endif

#endif
