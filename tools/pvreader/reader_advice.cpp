/*
 * Builds one line of advice for a disabled reader, using its port in the sysfs authorized path.
 */
#include "reader_advice.h"

std::string DisabledReaderAdvice(const std::string& port)
{
    return "the reader on USB port " + port +
           " is disabled by the system (its sysfs \"authorized\" is 0): enable it with "
           "'echo 1 | sudo tee /sys/bus/usb/devices/" + port + "/authorized', or unplug it and plug it in again";
}
