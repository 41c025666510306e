/*
 * Parses the console's command line and runs one unattended update, answering the engine's
 * notifications. Status lines go to standard output and the session log. The progress line,
 * refused-open advice and log write failures go to the diagnostics stream, each after the progress
 * line is erased. Run opens the session log and lets the engine drive the update. It then writes
 * one record of how the run ended, built from what the hooks and notifications gathered.
 */
#include "console/console_updater.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <stdio_ext.h>

#include "engine/session_log.h"
#include "engine/string_printf.h"
#include "line/record.h"

bool OverrideRequested(int argc, const char* const* argv)
{
    return argc > 1 && std::strcmp(argv[1], "-o") == 0;
}

std::string InformationRequested(int argc, const char* const* argv)
{
    // With no arguments the result is empty, so an update runs.
    if (argc < 2)
        return {};
    if (std::strcmp(argv[1], "--version") == 0)
        return std::string(kVersionString) + "\n";
    if (std::strcmp(argv[1], "--help") == 0)
        return StringPrintf(
            "Usage: %s [-o]\n"
            "Updates the firmware of one attached PV Series reader.\n"
            "\n"
            "Run it in the directory that holds PVSeriesFirmwareUpdater.ini and the firmware\n"
            "files it names. Every status line is also appended to\n"
            "PVSeriesFirmwareUpdaterLog.txt there.\n"
            "\n"
            "  -o         go on with the update after a firmware mismatch\n"
            "  --help     show this text and exit\n"
            "  --version  show the version and exit\n"
            "\n"
            "The exit status is 1 when the USB library cannot be initialised, and\n"
            "128 + N when signal N (SIGINT, SIGTERM) stopped the update; else 0, and\n"
            "the outcome of an update is told by the last status lines and the log.\n"
            "See %s(1).\n",
            kConsoleProgramName, kConsoleProgramName);
    return {};
}

ConsoleUpdater::ConsoleUpdater(bool overrideMismatch, std::FILE* diagnostics)
    : overrideMismatch_(overrideMismatch), diagnostics_(diagnostics), progress_(diagnostics, ::fileno(diagnostics))
{
    // The hook captures this, so the destructor clears it; otherwise a later log failure would
    // call into a destroyed updater.
    SessionLog::Process().OnWriteFailure([this](const std::string& message) {
        progress_.Clear();
        std::fprintf(diagnostics_, "%s: %s\n", kConsoleProgramName, message.c_str());
        std::fflush(diagnostics_);
    });
}

ConsoleUpdater::~ConsoleUpdater() { SessionLog::Process().OnWriteFailure(nullptr); }

void ConsoleUpdater::ReaderOpenRefused(const std::string& advice)
{
    // Only the first refusal is printed and kept for the run's record, because the engine reports
    // every refused open.
    if (!refusal_.empty())
        return;
    refusal_ = advice;
    progress_.Clear();
    std::fprintf(diagnostics_, "%s: %s\n", kConsoleProgramName, advice.c_str());
    std::fflush(diagnostics_);
}

void ConsoleUpdater::TransferProgress(std::uint64_t done, std::uint64_t total)
{
    // Each call whose done reaches total counts one finished transfer; a zero-length transfer
    // counts at its first call (0 of 0).
    if (done == total)
        ++transfersDone_;
    progress_.Update(done, total);
}

void ConsoleUpdater::ShowStatus(const std::string& text)
{
    // Erasing first keeps the status line from sharing a terminal row with a half-drawn progress
    // line.
    progress_.Clear();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Whoever watches a long locate or update sees each line as it happens.
    if (std::fflush(stdout) != 0) {
        // Nobody reads our output any more (SIGPIPE is ignored, so a closed
        // pipe gives EPIPE here). The line is dropped rather than kept for a
        // later write, and the update goes on: the session log below has it.
        __fpurge(stdout);
        // Resetting the error flag lets later status lines be tried again instead of failing on
        // the stale error.
        std::clearerr(stdout);
    }
    LogLine(text);
}

bool ConsoleUpdater::AskContinue(const std::string& question)
{
    // The question is shown and logged either way; without -o the answer is always no.
    ShowStatus(question);
    if (!overrideMismatch_)
        return false;
    ShowStatus("Override option selected");
    return true;
}

Outcome ConsoleUpdater::Run()
{
    OpenSessionLog(".", false);
    EnableSessionLog();
    ReaderRecord record = BeginRecord(HostName(), "", nullptr);
    std::vector<std::string> images;
    UpdateEngine::RunHooks hooks;
    // Both hooks capture record and images by reference, so they are only valid during the engine
    // call below.
    hooks.identified = [&](const ReaderIdentity& identity) { RecordIdentity(record, identity); };
    hooks.planned = [&](const UpdatePlan& plan) { images = plan.Files(); };
    const Outcome outcome = engine_.RunUnattended(kSettingsPath, hooks);
    // The end time is taken only after the engine returns; transfersDone_ and refusal_ hold what
    // the notifications collected during the run.
    record.end = std::chrono::system_clock::now();
    RecordEnding(record, outcome, images, transfersDone_, refusal_);
    // A failed journal write is only reported on diagnostics; the outcome returned stays the
    // engine's.
    if (const std::string error = WriteRecord(record, kConsoleProgramName, nullptr).journalError; !error.empty()) {
        progress_.Clear();
        std::fprintf(diagnostics_, "%s: %s\n", kConsoleProgramName, error.c_str());
        std::fflush(diagnostics_);
    }
    return outcome;
}
