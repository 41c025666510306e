// Test support shared by the simulator and USB tests.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// libusb frees its record of a transfer's URB when the URB is reaped; a
// transfer given up without ever being reaped (its file closed first) leaves
// that record behind. Allocations made on this thread while a pause exists are
// not reported as leaks by the address sanitizer's leak check.
class LeakCheckPause {
public:
    LeakCheckPause()
    {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();
#endif
    }
    ~LeakCheckPause()
    {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
    LeakCheckPause(const LeakCheckPause&) = delete;
    LeakCheckPause& operator=(const LeakCheckPause&) = delete;
};
