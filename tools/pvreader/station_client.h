// Clients of the running station service, on the system bus
// ($DBUS_SYSTEM_BUS_ADDRESS when set).
#pragma once

// pvreader station --stop [--now]: asks the service to stop (at once with
// now). Exit status 0 when it took the request, 1 otherwise.
int StopService(bool now);

// pvreader station --attach: the service's board, drawn from its properties
// and redrawn on its signals, until the service ends or a stop signal.
int AttachToService();
