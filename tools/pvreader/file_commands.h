// pvreader ls, get, put, rm and fsck: the files in one reader's flash, on the
// reader at the command line's --device or the first one attached. put, rm
// and fsck --repair hold the reader's lock, as an update does.
#pragma once

#include "options.h"

// Runs line.command, one of Ls, Get, Put, Rm, Fsck. Exit status 0 on
// success, 1 on any failure, told on standard error with its result code.
int FileCommand(const CommandLine& line);
