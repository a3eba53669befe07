/*
 * Implements Deque as a singly linked list of malloc'd nodes, each operation holding the deque's
 * mutex through the Lock guard. The optional item_size callback feeds the running size total, so
 * it must give the same number for an item at push and at removal. overflow records that a push
 * was refused by a limit; pop, remove, clear and any filter that drops an item reset it. Items
 * leave through pop or remove to the caller, or through filter and clear to item_free.
 */
#include "RTMPC/core/deque.h"

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/thread.h"

#include <cstdlib>

namespace {
// Locks on construction and unlocks on destruction, so every early return releases the mutex.
struct Lock {
    explicit Lock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~Lock() { pthread_mutex_unlock(m_); }
    pthread_mutex_t* m_;
};

int push(Deque* q, void* item, bool front)
{
    Lock lock(&q->mutex);
    // A limit of 0 means no limit; e.g. max_length 3 with 3 items refuses the fourth push, sets
    // overflow and leaves the item with the caller.
    if (q->max_length > 0 && q->length >= q->max_length) {
        q->overflow = 1;
        return 0;
    }
    int32_t itemSize = q->item_size ? q->item_size(item) : 0;
    // Widened to 64 bits so adding the item's size cannot overflow int32 before the comparison.
    if (q->max_size > 0 && int64_t(q->size) + itemSize > q->max_size) {
        q->overflow = 1;
        return 0;
    }
    DequeItem* node = static_cast<DequeItem*>(malloc(sizeof(DequeItem)));
    if (!node)
        return 0;
    node->value = item;
    node->next = nullptr;
    // An empty deque takes the node as both head and tail, whichever end was asked for.
    if (!q->head) {
        q->head = q->tail = node;
    } else if (front) {
        node->next = q->head;
        q->head = node;
    } else {
        q->tail->next = node;
        q->tail = node;
    }
    q->length++;
    q->size += itemSize;
    return 1;
}
} // namespace

Deque* deque_new()
{
    Deque* q = static_cast<Deque*>(calloc(1, sizeof(Deque)));
    if (q)
        rtmpc_mutex_init(&q->mutex);
    return q;
}

int deque_push_back(Deque* q, void* item) { return push(q, item, false); }
int deque_push_front(Deque* q, void* item) { return push(q, item, true); }

void* deque_pop_front(Deque* q)
{
    Lock lock(&q->mutex);
    // Cleared even when the deque is empty and nothing is popped.
    q->overflow = 0;
    DequeItem* node = q->head;
    if (!node)
        return nullptr;
    q->head = node->next;
    if (!q->head)
        q->tail = nullptr;
    void* value = node->value;
    free(node);
    q->length--;
    if (q->item_size)
        q->size -= q->item_size(value);
    return value;
}

void* deque_peek_front(Deque* q)
{
    Lock lock(&q->mutex);
    return q->head ? q->head->value : nullptr;
}

int32_t deque_length(Deque* q)
{
    Lock lock(&q->mutex);
    return q->length;
}

void* deque_remove(Deque* q, void* item)
{
    Lock lock(&q->mutex);
    DequeItem* prev = nullptr;
    for (DequeItem* node = q->head; node; prev = node, node = node->next) {
        if (node->value != item)
            continue;
        if (prev)
            prev->next = node->next;
        else
            q->head = node->next;
        // Removing the last node moves tail back to its predecessor, or to null when it was the
        // only node.
        if (q->tail == node)
            q->tail = prev;
        free(node);
        q->length--;
        if (q->item_size)
            q->size -= q->item_size(item);
        q->overflow = 0;
        return item;
    }
    return nullptr;
}

void deque_filter(Deque* q, int (*predicate)(void* item, void* context), void* context)
{
    Lock lock(&q->mutex);
    DequeItem* prev = nullptr;
    DequeItem* node = q->head;
    bool dropped = false;
    while (node) {
        DequeItem* next = node->next;
        // A nonzero predicate keeps the item; zero unlinks it, subtracts its size and hands it to
        // item_free while the mutex is still held.
        if (predicate(node->value, context)) {
            prev = node;
        } else {
            if (prev)
                prev->next = next;
            else
                q->head = next;
            if (q->tail == node)
                q->tail = prev;
            q->length--;
            if (q->item_size)
                q->size -= q->item_size(node->value);
            if (q->item_free)
                q->item_free(node->value);
            free(node);
            dropped = true;
        }
        node = next;
    }
    if (dropped)
        q->overflow = 0;
}

void deque_clear(Deque* q)
{
    Lock lock(&q->mutex);
    DequeItem* node = q->head;
    // Detach first: an item's free function may look at the deque (the run loop's lists do).
    q->head = q->tail = nullptr;
    q->length = 0;
    q->size = 0;
    q->overflow = 0;
    while (node) {
        DequeItem* next = node->next;
        if (q->item_free)
            q->item_free(node->value);
        free(node);
        node = next;
    }
}

Deque* deque_clone(Deque* q)
{
    Lock lock(&q->mutex);
    // Cloning needs item_clone; each copy is pushed through deque_push_back, which takes the
    // clone's own mutex, not q's.
    RTMPC_ASSERT(q->item_clone, "core/deque");
    Deque* clone = deque_new();
    if (!clone)
        return nullptr;
    clone->max_length = q->max_length;
    clone->max_size = q->max_size;
    clone->item_size = q->item_size;
    clone->item_free = q->item_free;
    clone->item_clone = q->item_clone;
    for (DequeItem* node = q->head; node; node = node->next) {
        // The clone carries q's limits and callbacks, so every push is expected to succeed and the
        // totals to match q's.
        int result = deque_push_back(clone, q->item_clone(node->value));
        RTMPC_ASSERT(result, "core/deque");
    }
    RTMPC_ASSERT(clone->length == q->length, "core/deque");
    RTMPC_ASSERT(clone->size == q->size, "core/deque");
    return clone;
}

void deque_free(Deque* q)
{
    if (!q)
        return;
    // Items still queued go to item_free before the mutex and the deque itself are released.
    deque_clear(q);
    rtmpc_mutex_destroy(&q->mutex);
    free(q);
}
