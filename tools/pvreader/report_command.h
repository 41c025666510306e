// pvreader report: a summary of per-reader records from JSON Lines files
// and the system journal: yield, failures, and the health of each port.
#pragma once

#include <CLI/CLI.hpp>

#include "options.h"

// Adds "report"; it sets line.command when chosen.
void AddReportCommand(CLI::App& app, CommandLine& line);

// Reads every source, then prints the summary (a table, or JSON with
// options.json) on standard output and the bad lines' count and places on
// standard error. 0 when every source was read, 1 when any could not be.
int ReportCommand(const ReportOptions& options);
