#pragma once
// Mutex-protected singly linked queue with optional length and size limits. Items are opaque
// pointers; a popped or removed item belongs to the caller, the deque frees only what it discards.

#include <pthread.h>
#include <cstdint>

struct DequeItem {
    void* value;
    DequeItem* next;
};

struct Deque {
    int32_t max_length;
    int32_t max_size;
    int32_t (*item_size)(void* item);
    void (*item_free)(void* item);
    void* (*item_clone)(void* item);
    DequeItem* head;
    DequeItem* tail;
    int32_t length;
    int32_t size;
    uint8_t overflow;
    pthread_mutex_t mutex;
};

Deque* deque_new();
int deque_push_back(Deque* q, void* item);
int deque_push_front(Deque* q, void* item);
void* deque_pop_front(Deque* q);
void* deque_peek_front(Deque* q);
void* deque_remove(Deque* q, void* item);
void deque_filter(Deque* q, int (*predicate)(void* item, void* context), void* context);
void deque_clear(Deque* q);
Deque* deque_clone(Deque* q);
void deque_free(Deque* q);
int32_t deque_length(Deque* q);
