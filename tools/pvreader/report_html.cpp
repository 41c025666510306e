/*
 * Builds a self-contained HTML page from ReportFigures: a list of headline figures, two SVG bar
 * charts over the hours, horizontal bars of failures and refusals, a grid of ports shaded by
 * health, and tables per port, label, station and optional --by group. The page is assembled as
 * one string; text taken from records goes through Html, which runs CsvText and then escapes
 * markup. Styles are inline, and the Content-Security-Policy permits nothing but inline styles, so
 * the page fetches nothing. Drawn shapes carry data- attributes with their raw counts beside the
 * picture.
 */
#include "report_html.h"

#include <algorithm>
#include <cstdio>

#include "report_views.h"

namespace {

// Text for HTML content and quoted attributes: the markup characters as
// entities, after CsvText made the bytes that do not print visible.
std::string Html(std::string_view raw)
{
    // Both quote kinds are escaped, so the result fits attributes quoted either way as well as
    // element content.
    std::string out;
    for (const char c : CsvText(raw)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Formats with one decimal by default, such as 12.345 giving "12.3"; the charts pass "%.2f" for
// coordinates.
std::string Number(double value, const char* format = "%.1f")
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string Share(std::uint64_t part, std::uint64_t whole)
{
    // One decimal of percent, such as 3 of 8 giving "37.5%"; a zero whole gives "-" instead of
    // dividing by zero.
    return whole == 0 ? "-" : Number(100.0 * static_cast<double>(part) / static_cast<double>(whole)) + "%";
}

// Every chart is 720 px wide; HourChart's plot also keeps an 8 px top margin and a 4 px right
// margin.
constexpr int kWidth = 720;
constexpr int kHeight = 160;
constexpr int kLeft = 40;   // room for the axis' numbers
constexpr int kBottom = 20; // room for the times

// A bar chart over the hours: one bar per hour with records, its height
// value(row) of top; each bar's attributes from attributes(row).
template <typename Value, typename Attributes>
std::string HourChart(const char* chart, const char* label, const std::vector<HourRow>& hours, double top,
                      const char* topText, Value value, Attributes attributes)
{
    std::string svg = "<svg class=\"chart\" role=\"img\" aria-label=\"" + std::string(label) + "\" viewBox=\"0 0 " +
                      std::to_string(kWidth) + " " + std::to_string(kHeight) + "\" width=\"" +
                      std::to_string(kWidth) + "\" height=\"" + std::to_string(kHeight) + "\">\n";
    // With these sizes the plot is 676 by 132 px, so its baseline lies at y 140.
    const int plotWidth = kWidth - kLeft - 4, plotHeight = kHeight - kBottom - 8;
    svg += "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(8 + plotHeight) +
           "\" x2=\"" + std::to_string(kWidth - 4) + "\" y2=\"" + std::to_string(8 + plotHeight) + "\"/>\n";
    svg += "<text x=\"" + std::to_string(kLeft - 4) + "\" y=\"16\" text-anchor=\"end\">" + topText + "</text>\n";
    svg += "<text x=\"" + std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(8 + plotHeight) +
           "\" text-anchor=\"end\">0</text>\n";
    if (!hours.empty()) {
        // Takes the hours as sorted oldest first: front and back give the range that the x axis
        // spans.
        const std::int64_t first = hours.front().startMs, last = hours.back().startMs;
        // At least a day wide, so that a short run shows as bars and not as a block.
        const double span = std::max<double>(static_cast<double>((last - first) / 3600000 + 1), 24.0);
        const double step = plotWidth / span;
        for (const HourRow& row : hours) {
            const double v = value(row);
            // The yield chart returns -1 for an hour without first attempts, so that hour has no
            // bar instead of a zero-height one.
            if (v < 0)
                continue;  // nothing to show in this hour
            const double x = kLeft + static_cast<double>((row.startMs - first) / 3600000) * step;
            // Heights are clamped at top; a top of 0 draws every bar at zero height.
            const double h = top > 0 ? std::min(v / top, 1.0) * plotHeight : 0;
            // Each bar fills 80% of its hour slot, leaving a gap, and is at least 1 px wide.
            svg += "<rect class=\"bar\" data-chart=\"" + std::string(chart) + "\" data-hour=\"" +
                   std::to_string(row.startMs) + "\" " + attributes(row) + " x=\"" + Number(x, "%.2f") +
                   "\" y=\"" + Number(8 + plotHeight - h, "%.2f") + "\" width=\"" +
                   Number(std::max(step * 0.8, 1.0), "%.2f") + "\" height=\"" + Number(h, "%.2f") + "\"><title>" +
                   Html(HourName(row.startMs)) + "</title></rect>\n";
        }
        svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kHeight - 4) + "\">" +
               Html(HourName(first)) + "</text>\n";
        // Seven hours apart with the 24-hour minimum span puts the last label about 200 px right
        // of the first; it ends under the last bar's right edge because of text-anchor end.
        if ((last - first) / 3600000 >= 7) {
            // Under the last bar's end, where the bars stop; far enough from
            // the first label not to run into it.
            const double end = kLeft + static_cast<double>((last - first) / 3600000 + 1) * step;
            svg += "<text x=\"" + Number(end, "%.2f") + "\" y=\"" + std::to_string(kHeight - 4) +
                   "\" text-anchor=\"end\">" + Html(HourName(last)) + "</text>\n";
        }
    }
    return svg + "</svg>\n";
}

// Horizontal bars, one per row: its name and count.
std::string CountBars(const char* chart, const char* label, const std::vector<std::pair<std::string, std::string>>& attrs,
                      const std::vector<std::string>& names, const std::vector<std::uint64_t>& counts)
{
    // The chart grows 22 px per row; the bars scale to at most 400 px (720 minus 260 for names
    // minus 60 for counts).
    const int rowHeight = 22, nameWidth = 260;
    const int height = static_cast<int>(names.size()) * rowHeight + 4;
    // Starting at 1 keeps the scale from dividing by zero when every count is 0.
    std::uint64_t most = 1;
    for (const std::uint64_t c : counts)
        most = std::max(most, c);
    std::string svg = "<svg class=\"chart\" role=\"img\" aria-label=\"" + std::string(label) + "\" viewBox=\"0 0 " +
                      std::to_string(kWidth) + " " + std::to_string(height) + "\" width=\"" +
                      std::to_string(kWidth) + "\" height=\"" + std::to_string(height) + "\">\n";
    // attrs, names and counts are indexed together, so they must have the same length;
    // attrs[i].first is inserted as raw markup and must come escaped.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int y = static_cast<int>(i) * rowHeight + 2;
        const double w = (kWidth - nameWidth - 60) * static_cast<double>(counts[i]) / static_cast<double>(most);
        svg += "<text x=\"" + std::to_string(nameWidth - 6) + "\" y=\"" + std::to_string(y + 15) +
               "\" text-anchor=\"end\">" + Html(names[i]) + "</text>\n";
        svg += "<rect class=\"bar fail\" data-chart=\"" + std::string(chart) + "\" " + attrs[i].first + " data-count=\"" +
               std::to_string(counts[i]) + "\" x=\"" + std::to_string(nameWidth) + "\" y=\"" + std::to_string(y) +
               "\" width=\"" + Number(std::max(w, 1.0), "%.2f") + "\" height=\"" + std::to_string(rowHeight - 6) +
               "\"/>\n";
        svg += "<text x=\"" + Number(nameWidth + std::max(w, 1.0) + 6, "%.2f") + "\" y=\"" + std::to_string(y + 15) +
               "\">" + std::to_string(counts[i]) + "</text>\n";
    }
    return svg + "</svg>\n";
}

// The ports as a grid of cells, each shaded by its failure rate: green none,
// amber some, red a port that stands out.
std::string PortGrid(const std::vector<GroupRow>& ports)
{
    // Eight 84 px cells with 6 px gaps take 8 × 90 = 720 px, the full chart width.
    const int cell = 84, columns = 8;
    // Rounds up: 9 ports need 2 rows of 48 px; no ports still gets one row's height.
    const int rows = static_cast<int>((ports.size() + columns - 1) / columns);
    const int height = std::max(rows, 1) * (cell / 2 + 6);
    std::string svg = "<svg class=\"chart\" role=\"img\" aria-label=\"port health\" viewBox=\"0 0 " +
                      std::to_string(kWidth) + " " + std::to_string(height) + "\" width=\"" +
                      std::to_string(kWidth) + "\" height=\"" + std::to_string(height) + "\">\n";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const GroupRow& port = ports[i];
        const int x = static_cast<int>(i % columns) * (cell + 6), y = static_cast<int>(i / columns) * (cell / 2 + 6);
        // A marked port shows red whatever its count, and any failure short of that shows amber.
        const char* health = port.marked ? "bad" : port.failures > 0 ? "some" : "good";
        svg += "<g><rect class=\"cell " + std::string(health) + "\" data-chart=\"ports\" data-port=\"" +
               Html(port.name) + "\" data-attempts=\"" + std::to_string(port.attempts) + "\" data-failures=\"" +
               std::to_string(port.failures) + "\" data-marked=\"" + (port.marked ? "true" : "false") + "\" x=\"" +
               std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" + std::to_string(cell) +
               "\" height=\"" + std::to_string(cell / 2) + "\"/>";
        svg += "<text x=\"" + std::to_string(x + 6) + "\" y=\"" + std::to_string(y + 17) + "\">" +
               Html(port.name.empty() ? "-" : port.name) + "</text>";
        svg += "<text x=\"" + std::to_string(x + 6) + "\" y=\"" + std::to_string(y + 34) + "\">" +
               std::to_string(port.failures) + "/" + std::to_string(port.attempts) + "</text></g>\n";
    }
    return svg + "</svg>\n";
}

// Each heading and cell is escaped, so callers pass plain text.
std::string Table(const std::vector<std::string>& heads, const std::vector<std::vector<std::string>>& rows)
{
    std::string out = "<table><thead><tr>";
    for (const std::string& head : heads)
        out += "<th>" + Html(head) + "</th>";
    out += "</tr></thead><tbody>\n";
    for (const auto& row : rows) {
        out += "<tr>";
        for (const std::string& cell : row)
            out += "<td>" + Html(cell) + "</td>";
        out += "</tr>\n";
    }
    return out + "</tbody></table>\n";
}

std::string GroupTable(const char* heading, const std::vector<GroupRow>& groups)
{
    std::vector<std::vector<std::string>> rows;
    for (const GroupRow& g : groups)
        rows.push_back({g.name.empty() ? "-" : g.name, std::to_string(g.attempts), std::to_string(g.failures),
                        Share(g.failures, g.attempts), g.marked ? "stands out" : ""});
    return Table({heading, "Attempts", "Failures", "Rate", ""}, rows);
}

// Inline style is the only kind the page's Content-Security-Policy admits.
constexpr char kStyle[] = R"(
body { font-family: sans-serif; margin: 1.5em; color: #222; max-width: 60em; }
h1 { font-size: 1.4em; } h2 { font-size: 1.1em; margin-top: 1.6em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; margin: 0.5em 0; } th, td { padding: 0.15em 0.8em; text-align: left; }
td:not(:first-child) { font-variant-numeric: tabular-nums; } thead th { border-bottom: 1px solid #888; }
svg.chart { display: block; max-width: 100%; height: auto; margin: 0.4em 0; }
svg text { font-size: 11px; fill: #333; } .axis { stroke: #888; }
.bar { fill: #3a7ca5; } .bar.fail { fill: #c0504d; }
.cell.good { fill: #b7e1b0; } .cell.some { fill: #f4d58d; } .cell.bad { fill: #e8847c; }
dl { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1em; } dt { font-weight: bold; } dd { margin: 0; }
@media print { body { margin: 0; max-width: none; } h2 { break-after: avoid; } svg.chart, table { break-inside: avoid; } }
)";

}  // namespace

std::string ReportHtml(const ReportFigures& f, const std::string& title)
{
    // default-src 'none' blocks scripts, images, fonts and fetches; style-src 'unsafe-inline' lets
    // kStyle apply.
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
        "<title>" + Html(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<h1>" + Html(title) +
        "</h1>\n";

    page += "<dl id=\"figures\">\n";
    // label and name are inserted raw, so a label may carry entities such as &nbsp;; value and
    // shown are escaped. value holds the bare number in data-value, and shown the text for
    // reading.
    const auto figure = [&page](const char* name, const char* label, const std::string& value, const std::string& shown) {
        page += "<dt>" + std::string(label) + "</dt><dd data-figure=\"" + name + "\" data-value=\"" + Html(value) +
                "\">" + Html(shown) + "</dd>\n";
    };
    // LocalTime is only called when there are records; with none the figure reads "none".
    figure("records", "Records", std::to_string(f.records),
           f.records == 0 ? "none" : std::to_string(f.records) + " from " + LocalTime(f.firstStartMs) + " to " + LocalTime(f.lastEndMs));
    // kResultWords and results are indexed together; each result line is indented under Records by
    // two non-breaking spaces.
    for (std::size_t i = 0; i < kResultWords.size(); ++i)
        figure(("result-" + std::string(kResultWords[i])).c_str(), ("&nbsp;&nbsp;" + std::string(kResultWords[i])).c_str(),
               std::to_string(f.results[i]), std::to_string(f.results[i]));
    figure("readers-updated", "Readers updated", std::to_string(f.readersUpdated), std::to_string(f.readersUpdated));
    figure("first-pass-passed", "First-pass yield", std::to_string(f.firstPassed),
           Share(f.firstPassed, f.firstAttempts) + " (" + std::to_string(f.firstPassed) + " of " +
               std::to_string(f.firstAttempts) + " readers updated at their first attempt)");
    // A missing median leaves data-value empty and shows "-".
    figure("median-duration", "Median duration", f.medianSeconds ? Number(*f.medianSeconds) : "",
           f.medianSeconds ? Number(*f.medianSeconds) + " s" : "-");
    figure("readers-per-hour", "Readers per hour", f.readersPerHour ? Number(*f.readersPerHour) : "",
           f.readersPerHour ? Number(*f.readersPerHour) : "-");
    if (f.badCount > 0)
        figure("bad-lines", "Bad lines left out", std::to_string(f.badCount), std::to_string(f.badCount));
    page += "</dl>\n";

    page += "<h2>First-pass yield per hour</h2>\n<p>Of the readers whose first attempt began in the hour, the share "
            "updated by it.</p>\n";
    page += HourChart(
        "yield", "first-pass yield per hour", f.hours, 1.0, "100%",
        [](const HourRow& r) {
            // Yield as 0 to 1 against a top of 1.0 labelled "100%": 3 passed of 4 gives 0.75, a
            // bar 99 px tall out of 132.
            return r.firstAttempts == 0 ? -1.0 : static_cast<double>(r.firstPassed) / static_cast<double>(r.firstAttempts);
        },
        [](const HourRow& r) {
            return "data-first-attempts=\"" + std::to_string(r.firstAttempts) + "\" data-first-passed=\"" +
                   std::to_string(r.firstPassed) + "\"";
        });
    // Starting at 1 keeps top above zero, so an empty run still has an axis reading 1.
    std::uint64_t most = 1;
    for (const HourRow& r : f.hours)
        most = std::max(most, r.ok);
    page += "<h2>Readers updated per hour</h2>\n<p>The ok records that ended in the hour.</p>\n";
    page += HourChart(
        "pace", "readers updated per hour", f.hours, static_cast<double>(most), std::to_string(most).c_str(),
        [](const HourRow& r) { return static_cast<double>(r.ok); },
        [](const HourRow& r) {
            return "data-ok=\"" + std::to_string(r.ok) + "\" data-failed=\"" + std::to_string(r.failed) + "\"";
        });

    page += "<h2>Failures by step and kind</h2>\n";
    if (f.failures.empty()) {
        page += "<p>None.</p>\n";
    } else {
        std::vector<std::pair<std::string, std::string>> attrs;
        std::vector<std::string> names;
        std::vector<std::uint64_t> counts;
        for (const FailureRow& row : f.failures) {
            // Step and kind are escaped here because CountBars inserts these attributes unescaped.
            attrs.push_back({"data-step=\"" + Html(row.step) + "\" data-kind=\"" + Html(row.kind) + "\"", ""});
            names.push_back((row.step.empty() ? "-" : row.step) + " / " + (row.kind.empty() ? "-" : row.kind));
            counts.push_back(row.count);
        }
        page += CountBars("failures", "failures by step and kind", attrs, names, counts);
    }
    page += "<h2>Refusals by reason</h2>\n";
    if (f.refusals.empty()) {
        page += "<p>None.</p>\n";
    } else {
        std::vector<std::pair<std::string, std::string>> attrs;
        std::vector<std::string> names;
        std::vector<std::uint64_t> counts;
        for (const RefusalRow& row : f.refusals) {
            attrs.push_back({"data-reason=\"" + Html(row.reason) + "\"", ""});
            names.push_back(row.reason.empty() ? "-" : row.reason);
            counts.push_back(row.count);
        }
        page += CountBars("refusals", "refusals by reason", attrs, names, counts);
    }

    page += "<h2>Port health</h2>\n<p>Failures of attempts per port; red marks a port whose failure rate stands "
            "clearly above the others'.</p>\n";
    page += PortGrid(f.ports);
    // The port table is always present, even when empty; the label table only appears when some
    // record had a label.
    page += "<h2>Per port</h2>\n" + GroupTable("Port", f.ports);
    if (!f.labels.empty())
        page += "<h2>Per label</h2>\n" + GroupTable("Label", f.labels);
    page += "<h2>Per station</h2>\n" + GroupTable("Station", f.stations);
    if (f.by != GroupBy::None) {
        std::vector<std::vector<std::string>> rows;
        for (const ByRow& row : f.byRows)
            rows.push_back({row.name.empty() ? "-" : row.name, std::to_string(row.records), std::to_string(row.ok),
                            std::to_string(row.failed), std::to_string(row.refused), Share(row.failed, row.Attempts())});
        std::string heading = ByName(f.by);
        // Turns a lower-case first letter into upper case by ASCII arithmetic, such as "day" to
        // "Day" and "work-order" to "Work-order"; the h2 below keeps ByName's form.
        heading[0] = static_cast<char>(heading[0] - 'a' + 'A');
        page += "<h2>Per " + std::string(ByName(f.by)) + "</h2>\n" +
                Table({heading, "Records", "Updated", "Failed", "Refused", "Rate"}, rows);
    }
    return page + "</body>\n</html>\n";
}
