/* The result buffer, and the two memory functions that gcc may call even in
 * freestanding code. */
#include "guest_test.h"

struct guest_results guest_results;

void* memcpy(void* destination, const void* source, unsigned long size) {
    unsigned char* d = destination;
    const unsigned char* s = source;
    while (size-- != 0) *d++ = *s++;
    return destination;
}

void* memset(void* destination, int value, unsigned long size) {
    unsigned char* d = destination;
    while (size-- != 0) *d++ = (unsigned char)value;
    return destination;
}
