// The live board of pvreader station and pvreader update: one row per port,
// then the totals; and the bytes that redraw it in place on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct BoardRow {
    std::string port;
    std::string label;   // empty: none
    std::string serial;  // empty: not known
    std::string state;   // "waiting", "updating 42%", "failed - <cause>", ...
    std::string advice{};  // what the operator does next; empty: nothing to do
    std::string health{};  // why the port is marked ("keeps failing: ..."); empty: not marked
};

struct BoardTotals {
    int updated = 0;
    int failed = 0;  // refused readers are counted apart: nothing was written to them
    int current = 0;
    int inProgress = 0;
    double minutes = 0;  // since the start: the rate is per hour only after an hour
    int notUpdated = 0;  // left without a turn when the station stopped; shown only when not 0
    // First-pass yield: of the serials whose first turn of the run tried an
    // update (firstTried), those that this first turn updated (firstOk).
    // Shown only when firstTried is not 0.
    int firstTried = 0;
    int firstOk = 0;
    int refused = 0;  // shown only when not 0
    // Records the system journal did not take, or has not taken yet at the
    // end: "journal: 2 entries not delivered", shown only when not 0.
    std::uint64_t journalUndelivered = 0;
};

// What the board shows.
struct BoardView {
    std::vector<std::string> heading;  // above the table, such as the bundle in use
    std::vector<BoardRow> rows;
    std::optional<BoardTotals> totals;  // none: no rule and no footer
    std::string notice;                 // below everything, such as a stop warning; empty: none
};

// The lines of the board, none longer than width columns (at least 20). No
// text is cut: a state, an advice or a notice longer than its room is wrapped
// at spaces onto further lines (a word longer than a whole line is split).
// Only the port, label and serial columns are shortened when the width needs
// it, because the state is what the operator acts on.
std::vector<std::string> BoardLines(const BoardView& view, int width);
std::vector<std::string> BoardLines(const std::vector<BoardRow>& rows, const BoardTotals& totals, int width);

// The footer alone: "updated 3  failed 1  already current 1  in progress 2
// 3 in 12 min" (after an hour: "12.0 readers/hour").
std::string TotalsLine(const BoardTotals& totals);

// "first-pass yield 80% (4 of 5)"; empty when no first turn tried an update.
std::string YieldText(const BoardTotals& totals);

// The columns and rows of the terminal on standard output; 80 by 24 when it
// does not say.
struct TerminalSize {
    int width = 80;
    int height = 24;
};
TerminalSize StdoutTerminalSize();

// Draws a board over its previous drawing on a terminal. Each frame goes
// back up over the lines the last one wrote; after a change of the width, or
// when the last drawing was as tall as the screen, the terminal may have
// rewrapped or scrolled those lines, so the frame starts from the screen's
// top left corner and clears the screen instead.
class BoardPainter {
public:
    // The bytes that replace the last drawing with lines, for a terminal of
    // width columns and height rows. The lines must be narrower than width.
    std::string Frame(const std::vector<std::string>& lines, int width, int height);

private:
    std::size_t drawn_ = 0;
    int width_ = 0;
};
