// The program's entry point and the fixed sequence of a run.
//
// zemlan_main takes the command line (argv[0] is the program's name) and
// returns the exit status: 0 only when the file was transferred completely,
// 1 for every other ending. A platform's start-up calls it and ends the
// process with its result through pc_exit.
#pragma once

int zemlan_main(int argc, char** argv);
