// A record file is whatever a station, a copy or a person left: any bytes,
// any line lengths. This target reads the input as a JSON Lines record file
// and checks what the report relies on: every line is a record or a bad line,
// the counts add up, and every output (text, JSON, the page, CSV, a work
// order's and a reader's views) is made without an exception.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "report_html.h"
#include "report_sources.h"
#include "report_summary.h"
#include "report_views.h"

namespace {

void Check(bool holds)
{
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = memfd_create("records", MFD_CLOEXEC);
    Check(fd >= 0);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        Check(n > 0);
        done += static_cast<std::size_t>(n);
    }
    std::size_t lines = size > 0 && data[size - 1] != '\n' ? 1 : 0;
    for (std::size_t i = 0; i < size; ++i)
        lines += data[i] == '\n' ? 1 : 0;

    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    ReportSummary summary(static_cast<GroupBy>(size % 6));
    Check(ReadRecordFile(path, {}, summary).empty());
    WorkOrderReport order("WO-1", {"SN1", "SN2"});
    SerialHistory history("SN1");
    std::FILE* sink = std::fopen("/dev/null", "w");
    Check(sink != nullptr);
    {
        CsvRecords rows(sink);
        for (RecordSink* view : {static_cast<RecordSink*>(&order), static_cast<RecordSink*>(&history),
                                 static_cast<RecordSink*>(&rows)})
            Check(ReadRecordFile(path, {}, *view).empty());
    }
    order.WriteJson(sink);
    order.WriteCsv(sink);
    Check(!order.Text().empty() && order.Rows().size() >= 2);
    Check(!history.Text().empty() && !CsvOf(kRecordColumns, history.Rows()).empty());
    std::fclose(sink);
    close(fd);
    const ReportFigures f = summary.Figures();
    Check(f.records + f.badCount <= lines);
    std::uint64_t results = 0;
    for (const std::uint64_t n : f.results)
        results += n;
    Check(results == f.records);
    std::uint64_t attempts = 0, failures = 0;
    for (const GroupRow& port : f.ports) {
        attempts += port.attempts;
        failures += port.failures;
    }
    Check(attempts == f.results[0] + f.results[1] && failures == f.results[1]);
    Check(f.firstPassed <= f.firstAttempts && f.firstAttempts <= attempts);
    Check(f.badShown.size() <= ReportSummary::kBadShown);
    Check(!ReportText(f).empty());
    Check(!ReportHtml(f, "fuzz").empty());
    Check(!ReportJson(f).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).empty());
    return 0;
}
