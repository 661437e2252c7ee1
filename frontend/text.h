// Small text routines for NUL-terminated strings. The subsystems build
// freestanding for DOS, without a C library, so they carry their own.
#pragma once

#include <stdint.h>

uint16_t text_length(const char* text);
// Copies `source` into `target` of `capacity` bytes (terminator included).
// Returns false, leaving `target` empty, when it does not fit.
bool text_copy(char* target, const char* source, uint16_t capacity);
char char_upper(char c);
void text_upper(char* text);
bool text_contains(const char* text, char c);
