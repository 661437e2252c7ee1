// The memory routines that compiled code calls for block copies and clears.
// Written with string instructions so the compiler cannot turn them back into
// calls to themselves. ES equals DS throughout the program.

#include <stddef.h>
#include <stdint.h>

extern "C" {

void* memset(void* destination, int value, size_t count) {
    void* d = destination;
    asm volatile("rep stosb" : "+D"(d), "+c"(count) : "a"(value) : "memory");
    return destination;
}

void* memcpy(void* destination, const void* source, size_t count) {
    void* d = destination;
    asm volatile("rep movsb" : "+D"(d), "+S"(source), "+c"(count) : : "memory");
    return destination;
}

void* memmove(void* destination, const void* source, size_t count) {
    uintptr_t d = reinterpret_cast<uintptr_t>(destination);
    uintptr_t s = reinterpret_cast<uintptr_t>(source);
    if (d <= s || d >= s + count)
        return memcpy(destination, source, count);
    // Overlapping with the destination above: copy backwards.
    d += count - 1;
    s += count - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
    return destination;
}

int memcmp(const void* a, const void* b, size_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(a);
    const uint8_t* q = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < count; ++i) {
        if (p[i] != q[i])
            return p[i] < q[i] ? -1 : 1;
    }
    return 0;
}

size_t strlen(const char* text) {
    size_t n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}
}
