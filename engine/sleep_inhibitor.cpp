/*
 * Asks logind, over the system bus through sd-bus, for a blocking inhibitor lock and keeps the
 * file descriptor it returns, since the lock lasts while that descriptor is open. Take builds the
 * Inhibit call, sends it with a two-second timeout, reads the descriptor from the reply and
 * duplicates it. Each failure leaves the inhibitor without a descriptor and with a one-line reason
 * in error_. Release or destruction closes the descriptor.
 */
#include "engine/sleep_inhibitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <systemd/sd-bus.h>

namespace {

// The colon-separated list of what is blocked, sent as Inhibit's first argument.
constexpr const char* kWhat = "sleep:shutdown:handle-lid-switch:handle-suspend-key";
// logind answers at once; a bus that does not must not hold up the update.
constexpr std::uint64_t kCallTimeoutUsec = 2'000'000;

}  // namespace

SleepInhibitor SleepInhibitor::Take(const std::string& who, const std::string& why)
{
    SleepInhibitor inhibitor;
    sd_bus* bus = nullptr;
    // The system bus at DBUS_SYSTEM_BUS_ADDRESS, or at its standard socket.
    if (const int r = sd_bus_open_system(&bus); r < 0) {
        inhibitor.error_ = std::string("no system bus: ") + std::strerror(-r);
        return inhibitor;
    }
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> owned(bus, sd_bus_flush_close_unref);
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "Inhibit");
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> request(call, sd_bus_message_unref);
    // Appending is skipped when the call could not be built; both failures share the error below.
    if (r >= 0)
        r = sd_bus_message_append(call, "ssss", kWhat, who.c_str(), why.c_str(), "block");
    if (r < 0) {
        inhibitor.error_ = std::string("cannot ask logind: ") + std::strerror(-r);
        return inhibitor;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus, call, kCallTimeoutUsec, &error, &reply);
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> answer(reply, sd_bus_message_unref);
    if (r < 0) {
        // logind's own error message is preferred; the errno text is the fallback when the bus
        // error has none.
        inhibitor.error_ = std::string("logind: ") + (error.message ? error.message : std::strerror(-r));
        sd_bus_error_free(&error);
        return inhibitor;
    }
    int fd = -1;
    if ((r = sd_bus_message_read(reply, "h", &fd)) < 0) {
        inhibitor.error_ = std::string("logind's answer: ") + std::strerror(-r);
        return inhibitor;
    }
    // The answer owns its descriptor; the lock lasts as long as our copy.
    inhibitor.fd_.reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!inhibitor.fd_.isValid())
        inhibitor.error_ = std::string("cannot keep logind's lock: ") + std::strerror(errno);
    return inhibitor;
}

void SleepInhibitor::Release()
{
    fd_.reset();
}

std::string ProgramName()
{
    return program_invocation_short_name;
}
