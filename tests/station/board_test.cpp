// The board as a terminal shows it: BoardLines and BoardPainter write into a
// model of a terminal (autowrap at the right margin, scrolling, the cursor
// and erase sequences the painter uses, and a resize that rewraps the lines
// above the cursor as tmux does). The captures in docs/ are this test's
// screens; PV_WRITE_CAPTURES=1 writes them afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "line/board.h"
#include "line/advice.h"

namespace {

// A model of a terminal. rows_ holds the scrollback and then the height_ visible rows, and row_
// and col_ index the cursor into rows_. Write() accepts carriage return, line feed, CSI sequences
// with an optional decimal number, and printable bytes. Any other byte fails the test.
class Terminal {
public:
    Terminal(std::size_t width, std::size_t height) : width_(width), height_(height), rows_(height) {}

    void Write(const std::string& bytes)
    {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\r') {
                col_ = 0;
            } else if (c == '\n') {
                LineFeed();
            } else if (c == '\x1b') {
                ASSERT_LT(i + 1, bytes.size());
                ASSERT_EQ(bytes[i + 1], '[') << "only CSI sequences are known";
                std::size_t end = i + 2;
                while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end])))
                    ++end;
                ASSERT_LT(end, bytes.size());
                const std::size_t n = end > i + 2 ? std::stoul(bytes.substr(i + 2, end - i - 2)) : 1;
                Control(bytes[end], n, end > i + 2);
                i = end;
            } else {
                ASSERT_GE(static_cast<unsigned char>(c), 0x20) << "control byte " << int(c);
                // The wrap is deferred: after the last column is written, the cursor rests at col_
                // == width_. Only the next printable byte marks the row as wrapped and moves on,
                // so text that exactly fills a row does not wrap on its own.
                if (col_ >= width_) {  // a character past the margin wraps first
                    rows_[row_].wrapped = true;
                    LineFeed();
                    col_ = 0;
                }
                std::string& text = rows_[row_].text;
                // The cursor can stand past the row's text, for example after 'A', so the gap is
                // filled with spaces.
                if (text.size() <= col_)
                    text.resize(col_ + 1, ' ');
                text[col_++] = c;
            }
        }
    }

    // A new width: the lines are rewrapped, the cursor stays at its place in
    // its line.
    void Resize(std::size_t width)
    {
        // Joins rows into logical lines: a row starts a new line unless the row above it was
        // wrapped. Wrapped rows are padded to the old width, so the text after them keeps its
        // offset. The cursor is kept as an offset into its logical line.
        std::vector<std::string> lines;
        std::size_t cursorLine = 0, cursorOffset = 0;
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            if (r == 0 || !rows_[r - 1].wrapped)
                lines.emplace_back();
            if (r == row_) {
                cursorLine = lines.size() - 1;
                // The offset is the length of the line so far plus the column. Row 2 of a line,
                // column 5, at width 100 gives 105.
                cursorOffset = lines.back().size() + col_;
            }
            std::string text = rows_[r].text;
            if (rows_[r].wrapped)
                text.resize(width_, ' ');
            lines.back() += text;
        }
        // Blank lines below the cursor are not kept.
        while (lines.size() > cursorLine + 1 && lines.back().empty())
            lines.pop_back();
        width_ = width;
        rows_.clear();
        for (std::size_t l = 0; l < lines.size(); ++l) {
            const std::string& line = lines[l];
            const std::size_t first = rows_.size();
            // Splits each line into pieces of the new width, and an empty line still makes one
            // row. Every piece but the last is marked wrapped. For example, a 150-character line
            // at width 60 gives rows of 60, 60 and 30.
            for (std::size_t at = 0; at == 0 || at < line.size(); at += width) {
                rows_.push_back({line.substr(at, width), at + width < line.size()});
            }
            if (l == cursorLine) {
                // The cursor row is clamped to its line's last row. For example, offset 120 on a
                // 120-character line at width 60 gives rows 60 and 60. 120 / 60 is 2, clamped to
                // 1, and col_ becomes 60: the deferred-wrap spot at the margin.
                row_ = first + std::min(cursorOffset / width, rows_.size() - 1 - first);
                col_ = cursorOffset - (row_ - first) * width;
            }
        }
        // Padding to height_ rows keeps Top() from going below zero.
        while (rows_.size() < height_)
            rows_.emplace_back();
    }

    // The visible rows, without trailing blanks and blank rows at the end.
    std::vector<std::string> Screen() const
    {
        std::vector<std::string> screen;
        // Only rows from Top() on are visible. Trailing spaces are dropped from each row, then
        // blank rows at the end.
        for (std::size_t r = Top(); r < rows_.size(); ++r) {
            std::string text = rows_[r].text;
            while (!text.empty() && text.back() == ' ')
                text.pop_back();
            screen.push_back(text);
        }
        while (!screen.empty() && screen.back().empty())
            screen.pop_back();
        return screen;
    }

private:
    struct Row {
        std::string text;
        bool wrapped = false;  // continues on the next row
    };
    // rows_ never holds fewer than height_ rows: the constructor makes height_ rows, and rows are
    // only added, or padded back by Resize().
    std::size_t Top() const { return rows_.size() - height_; }
    void LineFeed()
    {
        // At the last row, a line feed adds a row, so the top visible row becomes scrollback.
        if (row_ + 1 == rows_.size())
            rows_.emplace_back();  // scrolls: the top row goes to the scrollback
        ++row_;
    }
    void Control(char final, std::size_t n, bool hasNumber)
    {
        switch (final) {
        case 'A':
            // Moving up stops at the top visible row, and the column is pulled back from the
            // deferred-wrap spot at the margin.
            row_ = row_ >= Top() + n ? row_ - n : Top();
            col_ = std::min(col_, width_ - 1);
            break;
        case 'H':
            // 'H' is accepted only bare, as a move to the top-left of the screen.
            ASSERT_FALSE(hasNumber);
            row_ = Top();
            col_ = 0;
            break;
        case 'K':
            EraseRest(row_);
            break;
        // 'J' erases from the cursor to the end of its row and clears every row below it.
        case 'J':
            ASSERT_FALSE(hasNumber) << "only erase below is known";
            EraseRest(row_);
            for (std::size_t r = row_ + 1; r < rows_.size(); ++r)
                rows_[r] = {};
            break;
        default:
            FAIL() << "unknown CSI " << final;
        }
    }
    void EraseRest(std::size_t r)
    {
        // Cuts the row at the cursor and clears its wrapped flag, so a later rewrap does not join
        // it to the next row.
        rows_[r].text.resize(std::min(col_, rows_[r].text.size()));
        rows_[r].wrapped = false;
    }

    std::size_t width_, height_;
    std::vector<Row> rows_;  // the scrollback, then the screen's height_ rows
    std::size_t row_ = 0, col_ = 0;
};

// Words separated by single spaces: a text wrapped over lines, read back.
std::string Words(const std::string& text)
{
    // Any whitespace, newlines included, collapses to single spaces. Text wrapped at any point
    // therefore compares equal to the same text unwrapped.
    std::string out;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

std::string Joined(const std::vector<std::string>& lines)
{
    // Each line is followed by a newline, and no lines give an empty string.
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

// A station near its end: a bundle in use, readers in every state, a port
// that keeps failing, and the second stop signal's warning.
BoardView StoppingStation()
{
    // Six rows: done, two failures with advice (one of them with a health mark), restarting,
    // updating 42%, and not updated. The totals' 1 of 3 first turns gives the 33% yield named in
    // KeyTexts.
    BoardView view;
    view.heading = {"bundle line-7.pvb  sha256 3f9a1c22b7e0  signed by trusted key 86839040c1f2a9e4  work order "
                    "WO-2291"};
    view.rows = {
        {"1-1", "Slot A", "SN0001", "done - pull", "", ""},
        {"1-2", "Slot B", "SN0002", "failed - flash status -122 (a program attempt failed) writing FW31484-01-03.bin",
         "no application firmware: update again, do not ship",
         "port keeps failing: 3 of its last 5 turns failed (copy flash-status, return not-found)"},
        {"1-3", "", "SN0003", "failed - the reader left the bus restoring the bootloader FW31479-01-03.bin",
         "bootloader not restored: update again at once, do not ship", ""},
        {"1-4", "", "SN0004", "restarting", "", ""},
        {"1-5", "", "SN0005", "updating 42%", "", ""},
        {"1-6", "", "", "not updated (stopped)", "", ""},
    };
    BoardTotals totals;
    totals.updated = 1;
    totals.failed = 2;
    totals.inProgress = 2;
    totals.minutes = 5;
    totals.notUpdated = 1;
    totals.firstTried = 3;
    totals.firstOk = 1;
    view.totals = totals;
    view.notice = "still in progress: 1-4 SN0004, 1-5 SN0005; stopping now can leave them without firmware. "
                  "Signal once more (Ctrl-C) to stop anyway";
    return view;
}

// Every text the operator acts on, whole: causes, advice, marks, warning.
std::vector<std::string> KeyTexts(const BoardView& view)
{
    // Advice is looked for with a "-> " prefix and health with "!! ". The yield and not-updated
    // texts are the strings expected from these totals.
    std::vector<std::string> texts = view.heading;
    for (const BoardRow& r : view.rows) {
        texts.push_back(r.state);
        if (!r.advice.empty())
            texts.push_back("-> " + r.advice);
        if (!r.health.empty())
            texts.push_back("!! " + r.health);
    }
    texts.push_back(view.notice);
    texts.push_back("first-pass yield 33% (1 of 3)");
    texts.push_back("not updated 1");
    return texts;
}

std::vector<std::string> Draw(Terminal& terminal, BoardPainter& painter, const BoardView& view, int width)
{
    // The lines are laid out for width - 1 columns, so no line reaches the margin and autowraps.
    // The test checks that every line is shorter than the width. 40 is the terminal's height.
    terminal.Write(painter.Frame(BoardLines(view, width - 1), width, 40));
    return terminal.Screen();
}

TEST(BoardOnATerminal, ShowsEveryCauseAdviceAndWarningWholeAt60And100Columns)
{
    // Draws the board, changes one row's progress, and draws it again on the same terminal, so the
    // second screen must fully cover the first.
    for (const int width : {60, 100}) {
        SCOPED_TRACE(width);
        Terminal terminal(static_cast<std::size_t>(width), 40);
        BoardPainter painter;
        BoardView view = StoppingStation();
        Draw(terminal, painter, view, width);
        view.rows[4].state = "updating 43%";
        const std::vector<std::string> screen = Draw(terminal, painter, view, width);

        // Both sides go through Words(), so a text wrapped anywhere on the board is still found
        // whole.
        const std::string shown = Words(Joined(screen));
        for (const std::string& text : KeyTexts(view))
            EXPECT_NE(shown.find(Words(text)), std::string::npos) << "missing: " << text << "\n" << Joined(screen);
        EXPECT_EQ(shown.find("updating 42%"), std::string::npos) << "the first drawing shows through";
        // Exactly one line starts with "PORT".
        EXPECT_EQ(std::count_if(screen.begin(), screen.end(), [](const std::string& l) { return l.starts_with("PORT"); }),
                  1);
        for (const std::string& line : screen)
            EXPECT_LT(line.size(), static_cast<std::size_t>(width)) << line;
        // A row's own line starts with its port; what it continues with is indented.
        for (const char* port : {"1-1 Slot A", "1-2 Slot B", "1-3", "1-4", "1-5", "1-6"})
            EXPECT_EQ(std::count_if(screen.begin(), screen.end(),
                                    [&](const std::string& l) { return l.starts_with(std::string(port) + " "); }),
                      1)
                << port;

        // With PV_WRITE_CAPTURES set, the file is written just before it is read, so the
        // comparison only checks the write.
        const std::string capture =
            std::string(PV_SOURCE_DIR) + "/docs/station-board-" + std::to_string(width) + ".txt";
        if (std::getenv("PV_WRITE_CAPTURES"))
            std::ofstream(capture) << Joined(screen);
        std::ifstream in(capture);
        std::stringstream stored;
        stored << in.rdbuf();
        EXPECT_EQ(stored.str(), Joined(screen)) << capture << " is not this board's screen";
    }
}

// A terminal that rewraps its lines when it narrows moves the board's rows
// down under the cursor; going back up by the count of lines drawn then
// lands inside the old board, and its heading stays on the screen twice.
TEST(BoardOnATerminal, IsDrawnOnceAfterTheTerminalNarrowsOrWidens)
{
    // Each case draws at the from width, resizes the terminal, and then draws twice at the to
    // width.
    const struct {
        int from, to;
    } cases[] = {{100, 60}, {60, 100}, {100, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        Terminal terminal(static_cast<std::size_t>(c.from), 40);
        // A prompt line is written before the board, so the board does not start at the terminal's
        // first row.
        terminal.Write("$ pvreader station\r\n");
        BoardPainter painter;
        BoardView view = StoppingStation();
        Draw(terminal, painter, view, c.from);
        terminal.Resize(static_cast<std::size_t>(c.to));
        view.rows[3].state = "verifying";
        Draw(terminal, painter, view, c.to);
        const std::vector<std::string> screen = Draw(terminal, painter, view, c.to);

        // The whole visible screen must be exactly the board's lines, with no part of the earlier
        // drawing left.
        EXPECT_EQ(screen, BoardLines(view, c.to - 1)) << Joined(screen);
    }
}

// A 70-character word, laid out at 30 columns: no line is longer than 30, all 70 x's are still
// there, and "at all" still follows the word.
TEST(BoardLines, WrapsAWordLongerThanTheLineAndLosesNothing)
{
    BoardView view;
    const std::string path(70, 'x');
    view.rows = {{"1-1", "", "SN1", "failed - cannot read /" + path + " at all", "", ""}};
    const std::vector<std::string> lines = BoardLines(view, 30);
    std::string all;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 30u) << line;
        all += line;
    }
    EXPECT_EQ(std::count(all.begin(), all.end(), 'x'), 70) << Joined(lines);
    EXPECT_NE(Words(Joined(lines)).find("at all"), std::string::npos);
}

TEST(BoardTotals, CountYieldOnlyWhenAFirstTurnTriedAnUpdate)
{
    // In field order: updated 2, failed 1, already current 1, in progress 0, and 90 minutes. 2
    // readers in 1.5 hours prints as 1.3 readers/hour. No yield is shown while no first turn has
    // tried an update.
    BoardTotals totals{2, 1, 1, 0, 90.0};
    EXPECT_EQ(YieldText(totals), "");
    EXPECT_EQ(TotalsLine(totals), "updated 2  failed 1  already current 1  in progress 0  1.3 readers/hour");
    totals.firstTried = 3;
    totals.firstOk = 2;
    // 2 of 3 shows as 66%, cut down rather than rounded to 67.
    EXPECT_EQ(TotalsLine(totals),
              "updated 2  failed 1  already current 1  in progress 0  1.3 readers/hour  first-pass yield 66% (2 of 3)");
}

// A refusal wrote nothing: it is counted apart from the failures. Before an
// hour the rate is what was seen, not a rate drawn from a few minutes.
TEST(BoardTotals, RefusalsApartAndNoRateBeforeAnHour)
{
    struct Case {
        double minutes;
        int refused;
        const char* line;
        std::uint64_t undelivered = 0;  // journal entries
    };
    // Under an hour, the count and whole minutes are shown, with 12.7 shown as 12 and 0.1 as <1.
    // At 60 minutes a rate is shown. refused appears only when it is not zero, and the journal
    // note uses entry or entries by count.
    const Case cases[] = {
        {0.1, 0, "updated 1  failed 0  already current 0  in progress 0  1 in <1 min"},
        {12.7, 2, "updated 1  failed 0  refused 2  already current 0  in progress 0  1 in 12 min"},
        {60.0, 0, "updated 1  failed 0  already current 0  in progress 0  1.0 readers/hour"},
        {0.1, 0, "updated 1  failed 0  already current 0  in progress 0  1 in <1 min  journal: 1 entry not delivered",
         1},
        {2.0, 0, "updated 1  failed 0  already current 0  in progress 0  1 in 2 min  journal: 3 entries not delivered",
         3},
    };
    for (const Case& c : cases) {
        BoardTotals totals;
        totals.updated = 1;
        totals.minutes = c.minutes;
        totals.refused = c.refused;
        totals.journalUndelivered = c.undelivered;
        EXPECT_EQ(TotalsLine(totals), c.line);
    }
}

// Builds a finished record. A failure with the detail "detail" is added only when step is given,
// and each written file becomes one image whose second field is empty.
ReaderRecord Ended(RecordResult result, const char* step, const char* kind, std::vector<std::string> written)
{
    ReaderRecord record;
    record.result = result;
    if (step)
        record.failure = RecordFailure{step, kind, "detail"};
    for (const std::string& file : written)
        record.images.push_back({file, ""});
    return record;
}

TEST(NextStepAdvice, FollowsWhatTheReaderNowHolds)
{
    const std::string boot = "FW31479-01-03.bin", app = "FW31484-01-03.bin";
    const struct {
        ReaderRecord record;
        const char* advice;
    } cases[] = {
        {Ended(RecordResult::Ok, nullptr, nullptr, {boot, app}), ""},
        {Ended(RecordResult::AlreadyCurrent, nullptr, nullptr, {}), ""},
        {Ended(RecordResult::Failed, "identify", "identity-unread", {}), "nothing written: plug it in again to retry"},
        {Ended(RecordResult::Failed, "match", "mismatch", {}), "its firmware does not match the settings"},
        {Ended(RecordResult::Failed, "bootloader", "flash-status", {}), "bootloader not restored: update again"},
        {Ended(RecordResult::Failed, "restart", "not-found", {boot}), "no application firmware: update again, do not ship"},
        {Ended(RecordResult::Failed, "copy", "flash-status", {boot}), "no application firmware: update again, do not ship"},
        {Ended(RecordResult::Failed, "copy", "interrupted", {boot, app}), "firmware files incomplete: update again"},
        {Ended(RecordResult::Failed, "final-reboot", "timeout", {boot, app}), "written but not restarted"},
        {Ended(RecordResult::Failed, "verify", "not-running", {boot, app}), "still runs its old firmware"},
        {Ended(RecordResult::Failed, "return", "not-found", {boot, app}), "did not come back after its restart"},
        {Ended(RecordResult::Failed, "verify", "verify-difference", {boot, app}), "its flash differs from the images"},
        {Ended(RecordResult::Refused, "identify", "downgrade", {}), "--allow-older"},
        {Ended(RecordResult::Refused, "identify", "not-in-work-order", {}), "not in this work order: set it aside"},
        {Ended(RecordResult::Refused, "identify", "unknown-version", {}), "cannot be compared with the bundle's"},
        {Ended(RecordResult::Refused, "open", "in-use", {}), "another program is using it"},
        {Ended(RecordResult::Refused, "open", "lock-unusable", {}), "its lock file is not trusted"},
        {Ended(RecordResult::Refused, "identify", "disabled", {}), "disabled by the system"},
        {Ended(RecordResult::NotUpdated, "queued", "stopped", {}), "nothing written: update it on the next run"},
    };
    for (const auto& c : cases) {
        // The advice follows the result, the failure's step and kind, and which images were
        // written; the application image's name is passed in.
        const std::string advice = NextStepAdvice(c.record, app);
        SCOPED_TRACE(std::string(ResultName(c.record.result)) + " " +
                     (c.record.failure ? c.record.failure->step + " " + c.record.failure->kind : ""));
        // An empty expectation means that no advice may be given at all. Otherwise, the expected
        // text may appear anywhere in the advice.
        if (std::string(c.advice).empty())
            EXPECT_EQ(advice, "");
        else
            EXPECT_TRUE(advice.starts_with(c.advice) || advice.find(c.advice) != std::string::npos) << advice;
    }
}

}  // namespace
