/*
 * Chooses what "pvreader station" does from its options, with --stop taking precedence over
 * --attach, and --attach over --config. Without any of these, it runs the station in the
 * foreground. The foreground path builds its parts in order: stop signals, the bundle, the
 * settings, an optional report, and the USB arrival monitor. Any failure among them returns
 * kExitFailed before a station exists. The world, sink and station are then wired together and
 * handed to RunStation, which gives the exit status.
 */
#include "station_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "bundle_command.h"
#include "command_support.h"
#include "engine/process_signals.h"
#include "line/station.h"
#include "line/station_world.h"
#include "rdr/usb/arrivals.h"
#include "station_client.h"
#include "station_loop.h"
#include "station_service.h"

int StationCommand(const StationOptions& opt)
{
    if (opt.stop)
        return StopService(opt.now);
    if (opt.attach)
        return AttachToService();
    if (!opt.configPath.empty())
        return RunService(opt.configPath);
    // The stop signals come to the station's thread through the notify
    // descriptor: the station decides what each one does.
    if (!process_signals::Install(process_signals::StopSignals::Notify)) {
        std::fprintf(stderr, "pvreader: cannot catch the stop signals: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    const int signalFd = process_signals::NotifyFd();

    // A bundle is verified whole before any reader is looked at.
    BundleInUse bundle;
    if (!bundle.Start(opt.bundle))
        return kExitFailed;
    UpdateSettings settings;
    if (!CheckSettingsAndFiles(settings))
        return kExitFailed;
    StationSettings station =
        StationSettingsFrom(settings, opt.jobs, opt.stationName, opt.labels, bundle.Description());

    ReportFile report;
    // An empty report path means no report; otherwise the path goes through bundle.Outside before
    // it is opened.
    if (!opt.reportPath.empty() && !OpenReport(bundle.Outside(opt.reportPath), report))
        return kExitFailed;
    ArrivalMonitor monitor;
    // Start returns an error text; an empty one means the monitor is running.
    if (const std::string error = monitor.Start(); !error.empty()) {
        std::fprintf(stderr, "pvreader: %s\n", error.c_str());
        return kExitFailed;
    }
    LiveWorld world({opt.verify, {opt.force, bundle.allowOlder(), opt.overrideMismatch}, bundle.startDirectory(),
                     bundle.rules()});
    // The sink gets a null report when none was opened.
    TerminalSink sink(opt.reportPath, report.IsOpen() ? &report : nullptr);
    Station machine(std::move(station), world, sink);
    // The sink keeps a pointer to machine for drawing its View; both are locals that live until
    // RunStation returns.
    sink.Watch(machine);
    return RunStation(machine, world, sink, signalFd, monitor);
}
