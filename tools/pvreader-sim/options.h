// Command line of pvreader-sim: reader groups, faults, outputs, the command.
#pragma once

#include "sim/simulator.h"

#include <optional>
#include <string>
#include <vector>

namespace pvsim::tool {

struct Options {
    std::vector<ReaderConfig> readers;  // at least one
    std::optional<std::string> traceFile;
    std::optional<std::string> dumpDir;
    std::optional<std::string> controlFifo;
    std::vector<std::string> command;  // after "--"
    bool help = false;
};

// Parses argv; on a mistake returns nothing and puts the reason in `error`.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error);
// Parses one fault: KIND[=VALUE][@TRIGGER][#TIMES].
std::optional<Fault> ParseFault(const std::string& spec, std::string& error);
std::string HelpText();

}  // namespace pvsim::tool
