#include "engine/update_record.h"

#include <algorithm>

#include "engine/outcome_text.h"

void RecordEnding(ReaderRecord& record, const Outcome& outcome, const std::vector<std::string>& images,
                  std::size_t transfersDone, const std::string& refusal)
{
    // Every image whose transfer reached its end was written.
    const std::size_t written = outcome.ok() ? images.size() : std::min(transfersDone, images.size());
    record.images.clear();
    for (std::size_t i = 0; i < written; ++i)
        record.images.push_back({images[i], FileSha256(images[i])});
    record.failure.reset();
    if (outcome.ok()) {
        record.result = RecordResult::Ok;
        return;
    }
    // Once the bootloader went in, any ending short of the update is a
    // failure of the step it ended in, whatever its cause.
    const bool changed = outcome.step == UpdateStep::Restart || outcome.step == UpdateStep::Copy ||
                         outcome.step == UpdateStep::FinalReboot || outcome.step == UpdateStep::Return ||
                         outcome.step == UpdateStep::Verify || written > 0;
    const bool refused = !changed && (outcome.kind == OutcomeKind::RefusedOpen || outcome.kind == OutcomeKind::Disabled ||
                                      outcome.kind == OutcomeKind::InUse ||
                                      (outcome.kind == OutcomeKind::NotFound && !refusal.empty()));
    record.result = refused ? RecordResult::Refused : RecordResult::Failed;
    // The cause names the refusal itself. Only a reader refused while it was
    // being looked for has no cause of its own beyond the advice.
    std::string detail = CauseText(outcome);
    if (outcome.kind == OutcomeKind::NotFound && !refusal.empty())
        detail = refusal;
    record.failure = RecordFailure{StepName(outcome.step), KindName(outcome.kind), detail};
}
