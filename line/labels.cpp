/*
 * Reads a port label file line by line into a map from USB port to label, and stops at the first
 * bad line with an error that names the file and the line number. The whole line, the port and the
 * label are each trimmed, and labels are made printable before they are stored.
 */
#include "line/labels.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "records/printable.h"

namespace {

std::string Trim(const std::string& s)
{
    const std::size_t from = s.find_first_not_of(" \t\r");
    if (from == std::string::npos)
        return {};
    // Only spaces, tabs and carriage returns are trimmed, so files with CRLF endings read like
    // those with LF endings.
    return s.substr(from, s.find_last_not_of(" \t\r") - from + 1);
}

}  // namespace

std::optional<PortLabels> ReadLabels(const std::string& path, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    PortLabels labels;
    std::string line;
    // The count includes blank and comment lines, so an error names the file's real line.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const std::size_t eq = text.find('=');
        if (eq == std::string::npos) {
            error = where + "not PORT=LABEL";
            return std::nullopt;
        }
        const std::string portText = Trim(text.substr(0, eq));
        const std::optional<UsbPort> port = UsbPort::Parse(portText);
        if (!port) {
            error = where + Printable(portText) + " is not a USB port path such as 1-4 or 1-1.4";
            return std::nullopt;
        }
        // Duplicates are found by the parsed UsbPort, not by its text.
        if (labels.count(*port) != 0) {
            error = where + "port " + port->str() + " labelled twice";
            return std::nullopt;
        }
        // Splits at the first '=', so a label may contain '='; an empty label is accepted.
        labels.emplace(*port, Printable(Trim(text.substr(eq + 1))));
    }
    // bad() marks a read error; reaching the end of the file ends the loop without one.
    if (in.bad()) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return labels;
}
