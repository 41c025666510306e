/*
 * Defaults for the optional notifications: settings lines only reach the session log, and the
 * others do nothing.
 */
#include "engine/front_end.h"

#include "engine/session_log.h"

void UpdateFrontEnd::ShowSettingsLine(const std::string& text) { LogLine(text); }

void UpdateFrontEnd::ReaderOpenRefused(const std::string&) {}

void UpdateFrontEnd::TransferProgress(std::uint64_t, std::uint64_t) {}
