// The command line: ZEMLAN S|R<port 1-4> <file> [<option word>].
#pragma once

void print_usage();
// Takes the arguments into RunState; false (after saying why) when the file
// name or option word is longer than the 40 characters a DOS name can use.
bool read_arguments(int argc, char** argv);
// Validates the mode letter and port digit and applies the option word.
bool parse_options();
// Tests the file: present when sending (and measures it), absent when
// receiving. A receive into an existing file ends the process with status 1.
bool check_file();
