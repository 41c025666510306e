// Keeps the machine awake while a reader is written: a reader whose flash is
// half written when the machine suspends or shuts down is left without
// firmware. The lock is logind's "block" inhibitor for sleep, shutdown, the
// lid switch and the suspend key, taken over the system bus and held for as
// long as the SleepInhibitor lives.
#pragma once

#include <string>

#include "base/unique_fd.h"

class SleepInhibitor {
public:
    // Asks logind for the lock: who names the program, why the reader being
    // written. Without a system bus or without logind on it, or when logind
    // refuses, nothing is held and the write goes on as it would anyway;
    // error() then says why.
    static SleepInhibitor Take(const std::string& who, const std::string& why);

    SleepInhibitor() = default;
    ~SleepInhibitor() = default;
    SleepInhibitor(SleepInhibitor&& other) noexcept = default;
    SleepInhibitor& operator=(SleepInhibitor&& other) noexcept = default;
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    bool held() const { return fd_.isValid(); }
    const std::string& error() const { return error_; }
    // Lets go of the lock now.
    void Release();

private:
    UniqueFd fd_;  // logind keeps the lock while any copy of it is open
    std::string error_;
};

// The name the running program was started by, for the lock's "who".
std::string ProgramName();
