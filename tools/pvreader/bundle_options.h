// The command line's part for firmware bundles: the bundle command (create,
// show) and the --bundle options of update and station.
#pragma once

#include <CLI/CLI.hpp>

#include "options.h"

// Adds "bundle create" and "bundle show"; each sets line.command when chosen.
void AddBundleCommand(CLI::App& app, CommandLine& line);

// Adds --bundle, --trust and --allow-older to update or station.
void AddBundleSource(CLI::App& command, BundleSource& source);

// The usage errors of a bundle source: --trust or --allow-older without
// --bundle. Throws CLI::ValidationError.
void CheckBundleSource(const BundleSource& source);
