/*
 * Lays out the live board as text lines that fit a given width, and builds the escape sequences
 * that redraw it in place. BoardLines stacks the heading, a PORT/SERIAL/STATE table, a rule that
 * carries the first-pass yield when it fits, a footer of totals, and a notice. All free text goes
 * through Wrap, so only the port and serial cells are ever cut. TotalsParts and YieldText give the
 * footer pieces that TotalsLine also joins. BoardPainter keeps the height and width of the last
 * frame between calls, so its frames must go to one terminal in the order they were built.
 */
#include "line/board.h"
#include "line/record.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// Footer pieces in a fixed order; refused, not updated and journal pieces appear only when they
// are nonzero.
std::vector<std::string> TotalsParts(const BoardTotals& t)
{
    // A rate per hour drawn from a few minutes would promise what the line
    // has not shown: before an hour the board says what it has seen.
    char rate[48];
    // For example, 45 updated in 90 minutes gives 45*60/90 = 30.0 readers/hour, and 3 in 12.7
    // minutes gives "3 in 12 min", with the minutes truncated.
    if (t.minutes >= 60)
        std::snprintf(rate, sizeof rate, "%.1f readers/hour", t.updated * 60 / t.minutes);
    else if (t.minutes >= 1)
        std::snprintf(rate, sizeof rate, "%d in %d min", t.updated, static_cast<int>(t.minutes));
    else
        std::snprintf(rate, sizeof rate, "%d in <1 min", t.updated);
    std::vector<std::string> parts = {"updated " + std::to_string(t.updated), "failed " + std::to_string(t.failed)};
    if (t.refused > 0)
        parts.push_back("refused " + std::to_string(t.refused));
    parts.push_back("already current " + std::to_string(t.current));
    parts.push_back("in progress " + std::to_string(t.inProgress));
    if (t.notUpdated > 0)
        parts.push_back("not updated " + std::to_string(t.notUpdated));
    parts.push_back(rate);
    if (t.journalUndelivered > 0)
        parts.push_back(JournalUndeliveredText(t.journalUndelivered));
    return parts;
}

// text broken at spaces into lines of at most first characters, then at most
// rest; a word longer than its line is split. Nothing of text is lost but
// the spaces where it breaks; the spaces within a line stay as they are.
std::vector<std::string> Wrap(std::string text, std::size_t first, std::size_t rest)
{
    std::vector<std::string> lines;
    // A do-while, so an empty text still yields one empty line.
    do {
        // The first line gets first columns and later ones get rest; the room is at least 1, so
        // each pass removes at least one character and the loop ends.
        const std::size_t room = std::max<std::size_t>(lines.empty() ? first : rest, 1);
        std::size_t cut = text.size();
        std::size_t next = cut;
        // For example, Wrap("ab cd ef", 5, 5): the space at index 5 gives "ab cd", and then "ef"
        // fits whole.
        if (text.size() > room) {
            // rfind starting at room finds a space at an index of at most room, so the text before
            // it fits. A space at index 0 would give an empty line, so the word is split at room
            // instead.
            const std::size_t space = text.rfind(' ', room);
            if (space != std::string::npos && space > 0) {
                cut = space;
                // Skips the whole run of spaces. npos means only spaces were left, and the erase
                // below then empties text.
                next = text.find_first_not_of(' ', space);
            } else {
                cut = next = room;  // no space to break at: the word is split
            }
        }
        std::string line = text.substr(0, cut);
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        lines.push_back(line);
        text.erase(0, next == std::string::npos ? text.size() : next);
    } while (!text.empty());
    return lines;
}

std::string TrimEnd(std::string line)
{
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

}  // namespace

// Integer percent, rounded down: 4 of 6 gives 66%.
std::string YieldText(const BoardTotals& t)
{
    if (t.firstTried <= 0)
        return "";
    return "first-pass yield " + std::to_string(t.firstOk * 100 / t.firstTried) + "% (" + std::to_string(t.firstOk) +
           " of " + std::to_string(t.firstTried) + ")";
}

std::string TotalsLine(const BoardTotals& t)
{
    std::vector<std::string> parts = TotalsParts(t);
    if (const std::string yield = YieldText(t); !yield.empty())
        parts.push_back(yield);
    std::string line;
    for (const std::string& part : parts)
        line += (line.empty() ? "" : "  ") + part;
    return line;
}

std::vector<std::string> BoardLines(const std::vector<BoardRow>& rows, const BoardTotals& totals, int width)
{
    // The same board with no heading and no notice, and the totals always shown.
    return BoardLines(BoardView{{}, rows, totals, {}}, width);
}

std::vector<std::string> BoardLines(const BoardView& view, int width)
{
    // Widths below 20 are raised to 20.
    const std::size_t columns = static_cast<std::size_t>(std::max(width, 20));
    std::vector<std::string> lines;
    // Wraps text so that its first line starts with lead and later lines with indent spaces; each
    // line's room is what its prefix leaves of columns.
    auto block = [&](const std::string& text, const std::string& lead, std::size_t indent) {
        const std::vector<std::string> wrapped =
            Wrap(text, columns - lead.size(), columns - indent);
        for (std::size_t i = 0; i < wrapped.size(); ++i)
            lines.push_back(TrimEnd((i == 0 ? lead : std::string(indent, ' ')) + wrapped[i]));
    };
    for (const std::string& text : view.heading)
        block(text, "", 2);

    auto where = [](const BoardRow& r) { return r.label.empty() ? r.port : r.port + " " + r.label; };
    // The smallest widths are those of the header words PORT (4) and SERIAL (6).
    std::size_t whereWidth = 4, serialWidth = 6;
    for (const BoardRow& r : view.rows) {
        whereWidth = std::max(whereWidth, where(r).size());
        serialWidth = std::max(serialWidth, r.serial.size());
    }
    // At 80 columns the port column gets at most 26 and the serial column at most 20, which leaves
    // the rest to the state.
    whereWidth = std::min(whereWidth, std::max<std::size_t>(columns / 3, 4));
    serialWidth = std::min(serialWidth, std::max<std::size_t>(columns / 4, 6));
    auto cell = [](std::string text, std::size_t w) {
        if (text.size() > w)
            text = text.substr(0, w);
        // Pads to exactly w after cutting, so every state starts in the same column.
        return text + std::string(w - text.size(), ' ');
    };
    const std::size_t stateColumn = whereWidth + 2 + serialWidth + 2;
    // Further lines of a row start under its state while that leaves room
    // for a few words, else near the left edge.
    const std::size_t indent = columns - stateColumn >= 24 ? stateColumn : 4;
    lines.push_back(TrimEnd(cell("PORT", whereWidth) + "  " + cell("SERIAL", serialWidth) + "  STATE"));
    for (const BoardRow& r : view.rows) {
        block(r.state, cell(where(r), whereWidth) + "  " + cell(r.serial.empty() ? "-" : r.serial, serialWidth) + "  ",
              indent);
        if (!r.advice.empty())
            block("-> " + r.advice, std::string(indent, ' '), indent + 3);
        if (!r.health.empty())
            block("!! " + r.health, std::string(indent, ' '), indent + 3);
    }
    if (view.totals) {
        const BoardTotals& totals = *view.totals;
        // The yield sits in the rule when it fits there, else with the totals.
        std::vector<std::string> parts = TotalsParts(totals);
        const std::size_t ruleWidth = std::min<std::size_t>(columns, 60);
        const std::string yield = YieldText(totals);
        if (yield.empty()) {
            lines.push_back(std::string(ruleWidth, '-'));
        } else if (yield.size() + 6 <= ruleWidth) {
            const std::string ruled = "-- " + yield + " ";
            lines.push_back(ruled + std::string(ruleWidth - ruled.size(), '-'));
        } else {
            lines.push_back(std::string(ruleWidth, '-'));
            parts.push_back(yield);
        }
        // The footer on as many lines as the width needs, its parts kept whole.
        std::string footer;
        for (const std::string& part : parts) {
            // Starts a new footer line when the two-space separator and the part would pass
            // columns; a single part longer than columns is still wrapped by block.
            if (!footer.empty() && footer.size() + 2 + part.size() > columns) {
                block(footer, "", 0);
                footer.clear();
            }
            footer += (footer.empty() ? "" : "  ") + part;
        }
        // Writes out the line still being gathered.
        block(footer, "", 0);
    }
    if (!view.notice.empty())
        block(view.notice, "", 2);
    return lines;
}

TerminalSize StdoutTerminalSize()
{
    TerminalSize size;
    winsize window{};
    // Keeps the 80 by 24 defaults when stdout is not a terminal or a size reads as 0.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0) {
        if (window.ws_col > 0)
            size.width = window.ws_col;
        if (window.ws_row > 0)
            size.height = window.ws_row;
    }
    return size;
}

std::string BoardPainter::Frame(const std::vector<std::string>& lines, int width, int height)
{
    std::string out;
    if (drawn_ > 0) {
        // A width change, or a last frame of at least height lines, may have rewrapped or scrolled
        // the old lines, so the cursor goes home and the screen is cleared; otherwise the cursor
        // moves up by the old line count.
        if (width != width_ || static_cast<int>(drawn_) >= height)
            out += "\x1b[H\x1b[J";
        else
            out += "\r\x1b[" + std::to_string(drawn_) + "A";
    }
    // Clearing to the end of each line removes what is left of longer old lines.
    for (const std::string& line : lines)
        out += "\r" + line + "\x1b[K\n";
    // Clearing below removes old lines when the new frame is shorter.
    out += "\r\x1b[J";
    // Kept for the next call; the first call draws from wherever the cursor is.
    drawn_ = lines.size();
    width_ = width;
    return out;
}
