/*
 * Handles zero-terminated text within a fixed capacity, changing case only for the plain letters a
 * to z.
 */
#include "frontend/text.h"

uint16_t text_length(const char* text) {
    uint16_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

// The capacity includes the terminator: 41 takes 40 characters. The length is tested first, so a
// text too long is never partly copied.
bool text_copy(char* target, const char* source, uint16_t capacity) {
    if (text_length(source) >= capacity) {
        target[0] = '\0';
        return false;
    }
    uint16_t i = 0;
    do {
        target[i] = source[i];
    } while (source[i++] != '\0');
    return true;
}

char char_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

void text_upper(char* text) {
    for (; *text != '\0'; ++text) {
        *text = char_upper(*text);
    }
}

bool text_contains(const char* text, char c) {
    for (; *text != '\0'; ++text) {
        if (*text == c) {
            return true;
        }
    }
    return false;
}
