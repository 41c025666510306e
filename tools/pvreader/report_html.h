// The summary as one self-contained HTML page for people to look at and
// print: the summary's tables and inline SVG charts (first-pass yield and
// readers updated per hour, failures by step and kind, refusals by reason,
// a grid of the ports' health). No script, no font, no image and no address
// outside the page; its content security policy forbids loading any.
//
// Every bar and cell carries its numbers as data-* attributes (data-chart
// names its chart), the same numbers as the summary's JSON, so that a test
// or a script can read them back from the page.
#pragma once

#include <string>

#include "report_summary.h"

// The page for these figures; title names what it reports on.
std::string ReportHtml(const ReportFigures& figures, const std::string& title);
