// Public entry points of the simulated reader.
#include "sim/simulator.h"

namespace pvsim {

std::string MakeBootHeader(const std::string& partNumber, const std::string& major,
                           const std::string& minor)
{
    // "Boot Loader Ver: " is 17 characters, so the part number starts at 17.
    std::string text = "Boot Loader Ver: " + partNumber;
    text.resize(51, ' ');
    text.replace(text.size() - 20, 20, " Built 2012-03-14 R:");
    return text + major + "-" + minor;
}

Trigger Trigger::atExchange(std::uint32_t n)
{
    Trigger t;
    t.exchange = n;
    return t;
}

Trigger Trigger::onCommand(std::uint8_t command)
{
    Trigger t;
    t.command = command;
    return t;
}

Trigger Trigger::onInfo(std::uint32_t selector)
{
    Trigger t;
    t.command = kCmdGetInfo;
    t.selector = selector;
    return t;
}

Trigger Trigger::onSector(std::uint8_t op, std::optional<std::uint16_t> sector)
{
    Trigger t;
    t.command = kCmdSector;
    t.sectorOp = op;
    t.sector = sector;
    return t;
}

Trigger& Trigger::always()
{
    times = -1;
    return *this;
}

}  // namespace pvsim
