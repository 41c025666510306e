// The station's live board: one row per port, then the totals.
#pragma once

#include <string>
#include <vector>

struct BoardRow {
    std::string port;
    std::string label;   // empty: none
    std::string serial;  // empty: not known
    std::string state;   // "waiting", "updating 42%", "done - pull", ...
};

struct BoardTotals {
    int updated = 0;
    int failed = 0;  // refused readers too
    int current = 0;
    int inProgress = 0;
    double perHour = 0;  // readers finished per hour since the start
    int notUpdated = 0;  // left waiting for a job when the station stopped; shown only when not 0
};

// The lines of the board, none longer than width columns (at least 20):
// a heading, the rows in the given order, a rule and the footer, which takes
// a second line or more when the width needs them.
std::vector<std::string> BoardLines(const std::vector<BoardRow>& rows, const BoardTotals& totals, int width);

// The footer alone: "updated 3  failed 1  already current 1  in progress 2  12.0 readers/hour".
std::string TotalsLine(const BoardTotals& totals);
