// Which reader a command on one reader works on. A reader is named by its
// USB port ("1-2", as update --port and the station name it), its usbfs node
// ("/dev/bus/usb/001/003"), its device path as list shows it, or its serial
// number. With several readers attached and none named, a command that writes
// refuses and lists them; one that only reads takes the first by port and
// says which.
#pragma once

#include <optional>
#include <string>
#include <vector>

// A reader as the choice sees it.
struct AttachedReader {
    std::string port;
    std::string path;    // the device path that opens it
    std::string serial;  // "" when not read (or the reader has none)
};

// What --device names: a port, a usbfs node, a device path; nothing when the
// text is none of these.
struct DeviceName {
    enum class Kind { Port, Node, Path } kind;
    std::string port;          // Port
    int busnum = 0, devnum = 0;  // Node, Path
};
std::optional<DeviceName> ParseDeviceName(const std::string& text);

// True when the reader matches the name (a Path or Node by its bus and
// device numbers).
bool Names(const DeviceName& name, const std::string& port, int busnum, int devnum);

// "  1-1  SN0001" lines, one per reader, for the refusal and the error when
// nothing matches.
std::string ReaderLines(const std::vector<AttachedReader>& readers);

struct ReaderChoice {
    std::optional<AttachedReader> reader;  // the reader to open; none: see error
    std::string note;                      // for standard error: which reader was taken
    std::string error;                     // why none was chosen
    int exitStatus = 0;                    // with error: 1, or 2 for a name that names nothing
};

// device: --device ("" for none); serial: --serial ("" for none); writes:
// the command changes the reader's flash.
ReaderChoice ChooseReader(const std::string& device, const std::string& serial, bool writes);
