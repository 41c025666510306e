/*
 * Lays out the station board as text lines sized to a terminal width. TotalsParts builds the
 * footer pieces, which TotalsLine joins on one line and BoardLines wraps. BoardLines sizes the
 * PORT and SERIAL columns from the rows, caps them by the width, and pads, trims and cuts every
 * line to fit.
 */
#include "board.h"

#include <algorithm>
#include <cstdio>

namespace {

// Parts come in a fixed order. "not updated" appears only when above 0, and the rate keeps one
// decimal, e.g. "12.0 readers/hour".
std::vector<std::string> TotalsParts(const BoardTotals& t)
{
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f readers/hour", t.perHour);
    std::vector<std::string> parts = {"updated " + std::to_string(t.updated), "failed " + std::to_string(t.failed),
                                      "already current " + std::to_string(t.current),
                                      "in progress " + std::to_string(t.inProgress)};
    if (t.notUpdated > 0)
        parts.push_back("not updated " + std::to_string(t.notUpdated));
    parts.push_back(rate);
    return parts;
}

}  // namespace

std::string TotalsLine(const BoardTotals& t)
{
    std::string line;
    for (const std::string& part : TotalsParts(t))
        line += (line.empty() ? "" : "  ") + part;
    return line;
}

std::vector<std::string> BoardLines(const std::vector<BoardRow>& rows, const BoardTotals& totals, int width)
{
    // A width below 20, zero or negative included, is treated as 20.
    const std::size_t columns = static_cast<std::size_t>(std::max(width, 20));
    auto where = [](const BoardRow& r) { return r.label.empty() ? r.port : r.port + " " + r.label; };
    // The minimums are the lengths of "PORT" and "SERIAL", so the headings always fit.
    std::size_t whereWidth = 4, serialWidth = 6;
    for (const BoardRow& r : rows) {
        whereWidth = std::max(whereWidth, where(r).size());
        serialWidth = std::max(serialWidth, r.serial.size());
    }
    // The state is what the operator acts on: the port and the serial give
    // way first when the terminal is narrow.
    whereWidth = std::min(whereWidth, std::max<std::size_t>(columns / 3, 4));
    // At width 80 the location column is capped at 26 and the serial column at 20. At width 20
    // both get 6.
    serialWidth = std::min(serialWidth, std::max<std::size_t>(columns / 4, 6));
    // Cuts longer text, then pads with spaces to exactly w.
    auto cell = [](std::string text, std::size_t w) {
        if (text.size() > w)
            text = text.substr(0, w);
        return text + std::string(w - text.size(), ' ');
    };
    // Trailing spaces go first, so a row with a short state carries no padding; then anything past
    // the width is cut.
    auto fit = [columns](std::string line) {
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        return line.size() > columns ? line.substr(0, columns) : line;
    };
    std::vector<std::string> lines;
    lines.push_back(fit(cell("PORT", whereWidth) + "  " + cell("SERIAL", serialWidth) + "  STATE"));
    for (const BoardRow& r : rows)
        lines.push_back(fit(cell(where(r), whereWidth) + "  " + cell(r.serial.empty() ? "-" : r.serial, serialWidth) +
                            "  " + r.state));
    lines.push_back(std::string(std::min<std::size_t>(columns, 60), '-'));
    // The footer on as many lines as the width needs, its parts kept whole.
    std::string footer;
    for (const std::string& part : TotalsParts(totals)) {
        // A part starts a new line when it and its two-space separator would pass the width. A
        // single part wider than the width still gets a line of its own and is cut by fit.
        if (!footer.empty() && footer.size() + 2 + part.size() > columns) {
            lines.push_back(fit(footer));
            footer.clear();
        }
        footer += (footer.empty() ? "" : "  ") + part;
    }
    lines.push_back(fit(footer));
    return lines;
}
