#include "engine/front_end.h"

#include "engine/session_log.h"

void UpdateFrontEnd::ShowSettingsLine(const std::string& text) { LogLine(text); }
