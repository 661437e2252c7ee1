// The small file routines of the front end. Each open acts on the name in
// name_buffer, stores the stream (or pc_no_file) in the caller's handle and
// sets file_error.
#pragma once

#include <stdint.h>

#include "platform/pc.h"
#include "protocol/front_end.h"

enum : uint16_t {
    name_buffer_size = 64,
    write_buffer_size = 512,
};

extern char name_buffer[name_buffer_size];
extern uint16_t file_error;  // 1 when the last open or delete failed

void file_open_read(PcFile& handle);
// Creates the file for writing raw bytes, never over an existing name, with
// write_buffer as its stream buffer.
void file_open_write(PcFile& handle);
void file_open_append(PcFile& handle);
void file_delete(const char* name);
// The transfer file's open, close and drop are declared with the rest of
// what the transfer asks of the front end.
