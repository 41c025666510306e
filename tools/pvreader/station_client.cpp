/*
 * Talks to the running station service over the system bus through sd-bus, either asking it to
 * stop or following its board. ReadView builds a BoardView from three requests in a fixed order:
 * the Bundle property, the Totals property, then the Readers method. The first failure skips the
 * rest and reports whether the service has left the bus. AttachToService matches the service's
 * signals and the loss of its bus name, and redraws whenever a signal sets its dirty flag. Between
 * redraws it polls the bus descriptor together with the stop-signal notify descriptor. The Bus
 * holder closes the connection on every return path.
 */
#include "station_client.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/process_signals.h"
#include "line/board.h"
#include "options.h"
#include "station_bus.h"

namespace {

// The system bus, closed at the end.
struct Bus {
    sd_bus* bus = nullptr;
    // sd_bus_flush_close_unref sends any queued messages before closing, and does nothing for a
    // null bus, as when opening failed.
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

// Prints the bus error's own message when it has one, else strerror of r made positive, since
// sd-bus returns negative errno values. Always returns kExitFailed, so callers can return its
// result directly.
int Failed(const char* what, const sd_bus_error& error, int r)
{
    std::fprintf(stderr, "pvreader: %s: %s\n", what,
                 error.message ? error.message : std::strerror(r < 0 ? -r : r));
    return kExitFailed;
}

// The board as the service's properties and Readers() give it.
bool ReadView(sd_bus* bus, BoardView& view, std::string& error, bool& gone)
{
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Cleared first, so the view holds only what this reading finds.
    view = BoardView{};
    // One struct of six strings, read below in the order name, sha, signer, fw, boot, order.
    int r = sd_bus_get_property(bus, kBusName, kBusPath, kBusInterface, "Bundle", &e, &reply, "(ssssss)");
    if (r >= 0) {
        const char *name, *sha, *signer, *fw, *boot, *order;
        r = sd_bus_message_read(reply, "(ssssss)", &name, &sha, &signer, &fw, &boot, &order);
        // An empty bundle name adds no heading line. Otherwise the sha256 is cut to its first 12
        // characters and the signer to its first 16.
        if (r >= 0 && *name) {
            std::string line = std::string("bundle ") + name + "  sha256 " + std::string(sha).substr(0, 12) + "  " +
                               (*signer ? "signed by trusted key " + std::string(signer).substr(0, 16)
                                        : std::string("not signed by a trusted key"));
            if (*order)
                line += std::string("  work order ") + order;
            view.heading.push_back(line);
        }
    }
    // unref returns null, which clears reply before the next request fills it.
    reply = sd_bus_message_unref(reply);
    BoardTotals totals;
    if (r >= 0)
        r = sd_bus_get_property(bus, kBusName, kBusPath, kBusInterface, "Totals", &e, &reply, "a{si}");
    // Totals is a dictionary of string to int. Unknown keys are skipped, and keys that are absent
    // keep BoardTotals' defaults.
    if (r >= 0 && (r = sd_bus_message_enter_container(reply, 'a', "{si}")) >= 0) {
        const char* key;
        int value;
        // read returns 0 at the end of the array, which leaves r at 0 and counts as success below.
        while ((r = sd_bus_message_read(reply, "{si}", &key, &value)) > 0) {
            const std::string k = key;
            int* into = k == "updated"       ? &totals.updated
                        : k == "failed"      ? &totals.failed
                        : k == "current"     ? &totals.current
                        : k == "refused"     ? &totals.refused
                        : k == "not_updated" ? &totals.notUpdated
                        : k == "in_progress" ? &totals.inProgress
                        : k == "first_tried" ? &totals.firstTried
                        : k == "first_ok"    ? &totals.firstOk
                                             : nullptr;
            if (into)
                *into = value;
        }
    }
    reply = sd_bus_message_unref(reply);
    view.totals = totals;
    if (r >= 0)
        r = sd_bus_call_method(bus, kBusName, kBusPath, kBusInterface, "Readers", &e, &reply, "");
    // Each reader is a nine-field struct. All fields are read to step through the message, but
    // only port, label, serial and text reach the row.
    if (r >= 0 && (r = sd_bus_message_enter_container(reply, 'a', "(sssssisss)")) >= 0) {
        const char *port, *label, *serial, *state, *text, *fw, *boot, *last;
        int percent;
        while ((r = sd_bus_message_read(reply, "(sssssisss)", &port, &label, &serial, &state, &text, &percent, &fw,
                                        &boot, &last)) > 0)
            view.rows.push_back({port, label, serial, text});
    }
    reply = sd_bus_message_unref(reply);
    // Each later step runs only while r >= 0, so e holds the error of the first request that
    // failed.
    if (r < 0) {
        error = e.message ? e.message : std::strerror(-r);
        // gone is set to whether the error means the service has no name on the bus or stopped
        // answering. The caller uses it to tell an ended service from other failures.
        gone = sd_bus_error_has_names(&e, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                                      SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_DISCONNECTED);
        sd_bus_error_free(&e);
        return false;
    }
    sd_bus_error_free(&e);
    return true;
}

// Sets the bool that userdata points at; returning 0 leaves the message to any other handlers.
int OnSignal(sd_bus_message*, void* userdata, sd_bus_error*)
{
    *static_cast<bool*>(userdata) = true;
    return 0;
}

}  // namespace

int StopService(bool now)
{
    Bus b;
    if (const int r = sd_bus_open_system(&b.bus); r < 0) {
        std::fprintf(stderr, "pvreader: cannot connect to the system bus: %s\n", std::strerror(-r));
        return kExitFailed;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // No reply is kept: only whether the call succeeded matters.
    const int r = sd_bus_call_method(b.bus, kBusName, kBusPath, kBusInterface, "Stop", &error, nullptr, "s",
                                     now ? "now" : "finish");
    if (r < 0) {
        const int status = Failed("the station service did not stop", error, r);
        sd_bus_error_free(&error);
        return status;
    }
    std::printf("%s\n", now ? "station: stopping at once" : "station: stopping once the turns in progress end");
    return kExitOk;
}

int AttachToService()
{
    // Installed before connecting, so a stop signal arrives on NotifyFd, which the loop below
    // polls.
    process_signals::Install(process_signals::StopSignals::Notify);
    Bus b;
    if (const int r = sd_bus_open_system(&b.bus); r < 0) {
        std::fprintf(stderr, "pvreader: cannot connect to the system bus: %s\n", std::strerror(-r));
        return kExitFailed;
    }
    // dirty starts true so the first pass reads and draws before any signal arrives.
    bool dirty = true, gone = false;
    const std::string match = std::string("type='signal',sender='") + kBusName + "',path='" + kBusPath + "'";
    // NameOwnerChanged with an empty new owner (arg2) for the service's name means it left the
    // bus, which sets gone.
    const std::string owner = std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                                          "arg0='") + kBusName + "',arg2=''";
    if (sd_bus_add_match(b.bus, nullptr, match.c_str(), OnSignal, &dirty) < 0 ||
        sd_bus_add_match(b.bus, nullptr, owner.c_str(), OnSignal, &gone) < 0) {
        std::fprintf(stderr, "pvreader: cannot follow the station service's signals\n");
        return kExitFailed;
    }
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    BoardPainter painter;
    for (bool first = true; !gone; first = false) {
        if (dirty) {
            dirty = false;
            BoardView view;
            std::string error;
            if (!ReadView(b.bus, view, error, gone)) {
                // Ended between its last signal and this reading: the board
                // drawn last stays.
                if (gone && !first)
                    break;
                // On the first pass there is no board yet, so any failure, including a service
                // that is not running, is an error.
                std::fprintf(stderr, "pvreader: the station service cannot be read: %s\n", error.c_str());
                return kExitFailed;
            }
            // Off a terminal a fixed 80 by 24 is used; width - 1 leaves the last column unused.
            const auto [width, height] = terminal ? StdoutTerminalSize() : TerminalSize{80, 24};
            const std::vector<std::string> lines = BoardLines(view, width - 1);
            if (terminal) {
                const std::string out = painter.Frame(lines, width, height);
                std::fwrite(out.data(), 1, out.size(), stdout);
            } else {
                // Off a terminal each reading is printed whole, followed by a blank line.
                for (const std::string& line : lines)
                    std::printf("%s\n", line.c_str());
                std::printf("\n");
            }
            std::fflush(stdout);
        }
        // A positive result means a message was handled and more may be waiting, so the loop goes
        // back without polling and redraws first if a signal set dirty. A negative result ends
        // attaching with status 0.
        const int processed = sd_bus_process(b.bus, nullptr);
        if (processed < 0)
            break;
        if (processed > 0)
            continue;
        pollfd fds[2] = {{sd_bus_get_fd(b.bus), static_cast<short>(sd_bus_get_events(b.bus)), 0},
                         {process_signals::NotifyFd(), POLLIN, 0}};
        // No timeout: only bus traffic or a stop signal wakes it, and EINTR just repeats the loop.
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        // A stop signal ends attaching; only the client stops here.
        if (fds[1].revents & POLLIN)
            break;
    }
    if (gone)
        std::printf("station: the service has ended\n");
    return kExitOk;
}
