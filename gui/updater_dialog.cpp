#include "gui/updater_dialog.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QSettings>
#include <QTimer>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/interruption.h"
#include "engine/outcome_text.h"
#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "engine/string_printf.h"
#include "line/preview.h"
#include "line/record.h"
#include "line/version.h"
#include "records/printable.h"
#include "records/journal.h"
#include "gui/about_dialog.h"
#include "gui/app_icon.h"
#include "gui/control_ids.h"
#include "gui/updater_app.h"

namespace {

constexpr const char* kAboutMenuText = "&About PVSeriesFirmwareUpdater...";
constexpr const char* kInitialTitle = "PV Series Firmware Updater - SW 40718";
constexpr const char* kInitialScanCaption = "Scan for PV/HN/Lx2";

// Dialog size in dialog units; one unit is a quarter of the font's average
// character width across and an eighth of its height down.
constexpr int kDialogWidthUnits = 256;
constexpr int kDialogHeightUnits = 290;

QString Q(const std::string& text) { return QString::fromStdString(text); }

QSize DialogUnitsToPixels(const QFontMetrics& metrics, int width, int height)
{
    const QString alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const int baseX = (metrics.horizontalAdvance(alphabet) / 26 + 1) / 2;
    const int baseY = metrics.height();
    return {width * baseX / 4, height * baseY / 8};
}

}  // namespace

PVSeriesFirmwareUpdaterDlg::PVSeriesFirmwareUpdaterDlg(ProcessingMutex& processingMutex,
                                                       MessageBoxes& boxes, QWidget* parent,
                                                       const WorkingBundle* bundle)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      processingMutex_(processingMutex),
      boxes_(boxes),
      calls_(this),
      bundle_(bundle)
{
    if (bundle_ != nullptr)
        rules_ = RulesOf(*bundle_);
    BuildControls();
    // A session log that cannot be written is said once, in the status list
    // only: the log is what failed. The handler runs on the thread that
    // logged, with the log's lock held, so it only posts.
    SessionLog::Process().OnWriteFailure([this](const std::string& message) {
        calls_.Post([this, message] {
            statusList_->addItem(Q(message));
            statusList_->scrollToBottom();
        });
    });
    monitorTimer_.setInterval(kMonitorPeriod);
    connect(&monitorTimer_, &QTimer::timeout, this, &PVSeriesFirmwareUpdaterDlg::OnTimer);
    OnInitDialog();
}

PVSeriesFirmwareUpdaterDlg::~PVSeriesFirmwareUpdaterDlg()
{
    // The update worker reports to this dialog until it ends; it is never cut
    // short, so the reader is not left half-written by our side.
    while (updateRunning_)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    SessionLog::Process().OnWriteFailure(nullptr);
}

void PVSeriesFirmwareUpdaterDlg::BuildControls()
{
    setWindowTitle(kInitialTitle);

    serialEdit_ = new QLineEdit(this);
    TagControl(serialEdit_, "serialEdit", kSerialEditId);
    bootEdit_ = new QLineEdit(this);
    TagControl(bootEdit_, "bootEdit", kBootEditId);
    firmwareEdit_ = new QLineEdit(this);
    TagControl(firmwareEdit_, "firmwareEdit", kFirmwareEditId);
    // They show what the reader said; a click still selects for copying, but
    // Tab and the first focus pass them by.
    for (QLineEdit* edit : {serialEdit_, bootEdit_, firmwareEdit_}) {
        edit->setReadOnly(true);
        edit->setFocusPolicy(Qt::ClickFocus);
    }
    auto* frame = new QGroupBox(this);
    auto* identity = new QFormLayout(frame);
    identity->addRow("Serial String", serialEdit_);
    identity->addRow("Bootstrap", bootEdit_);
    identity->addRow("Firmware", firmwareEdit_);

    updateButton_ = new QPushButton("Update Reader  Files", this);
    TagControl(updateButton_, "updateButton", kUpdateButtonId);
    updateButton_->setAutoDefault(false);

    progressBar_ = new QProgressBar(this);
    TagControl(progressBar_, "progressBar", kProgressBarId);
    progressBar_->setRange(0, 100);
    progressBar_->setValue(0);
    progressBar_->setTextVisible(false);

    stepLabel_ = new QLabel("Progress Info", this);
    TagControl(stepLabel_, "stepLabel", kStepLabelId);
    stepLabel_->setAlignment(Qt::AlignCenter);
    stepLabel_->setTextFormat(Qt::PlainText);
    warningLabel_ = new QLabel(this);
    TagControl(warningLabel_, "warningLabel", kWarningLabelId);
    warningLabel_->setAlignment(Qt::AlignCenter);
    warningLabel_->setTextFormat(Qt::PlainText);
    resultLabel_ = new QLabel(this);
    TagControl(resultLabel_, "resultLabel", kResultLabelId);
    resultLabel_->setTextFormat(Qt::PlainText);
    resultLabel_->setWordWrap(true);
    resultLabel_->setFrameShape(QFrame::StyledPanel);
    resultLabel_->setMargin(4);
    resultLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    resultLabel_->hide();

    statusList_ = new QListWidget(this);
    TagControl(statusList_, "statusList", kStatusListId);
    statusList_->setSelectionMode(QAbstractItemView::NoSelection);
    statusList_->setSortingEnabled(false);
    statusList_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    statusList_->setFocusPolicy(Qt::NoFocus);

    resetButton_ = new QPushButton("Reset", this);
    TagControl(resetButton_, "resetButton", kResetButtonId);
    resetButton_->setAutoDefault(false);
    scanButton_ = new QPushButton(kInitialScanCaption, this);
    TagControl(scanButton_, "scanButton", kScanButtonId);
    scanButton_->setAutoDefault(false);
    closeButton_ = new QPushButton("Close", this);
    TagControl(closeButton_, "closeButton", kOkId);
    closeButton_->setDefault(true);

    auto* resetAndScan = new QHBoxLayout;
    resetAndScan->addWidget(resetButton_);
    resetAndScan->addWidget(scanButton_);
    auto* closeRow = new QHBoxLayout;
    closeRow->addStretch();
    closeRow->addWidget(closeButton_);
    closeRow->addStretch();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addWidget(updateButton_);
    layout->addWidget(progressBar_);
    layout->addWidget(stepLabel_);
    layout->addWidget(warningLabel_);
    layout->addWidget(resultLabel_);
    layout->addWidget(statusList_, 1);
    layout->addLayout(resetAndScan);
    layout->addLayout(closeRow);

    setFixedSize(DialogUnitsToPixels(fontMetrics(), kDialogWidthUnits, kDialogHeightUnits));

    // Window menus cannot take entries here, so the About entry lives in the
    // dialog's context menu, and on F1.
    aboutAction_ = new QAction(kAboutMenuText, this);
    aboutAction_->setShortcut(Qt::Key_F1);
    aboutAction_->setShortcutContext(Qt::WindowShortcut);
    addAction(aboutAction_);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    connect(updateButton_, &QPushButton::clicked, this, &PVSeriesFirmwareUpdaterDlg::OnUpdateReaderFiles);
    connect(scanButton_, &QPushButton::clicked, this, &PVSeriesFirmwareUpdaterDlg::OnScan);
    connect(resetButton_, &QPushButton::clicked, this, &PVSeriesFirmwareUpdaterDlg::OnReset);
    connect(closeButton_, &QPushButton::clicked, this, &PVSeriesFirmwareUpdaterDlg::OnClose);
    connect(aboutAction_, &QAction::triggered, this, &PVSeriesFirmwareUpdaterDlg::OnAbout);
}

void PVSeriesFirmwareUpdaterDlg::OnInitDialog()
{
    setWindowIcon(AppIcon());

    if (bundle_ != nullptr) {
        // The bundle's folder is the working directory; it goes when the
        // program ends, the log stays where the program was started.
        OpenSessionLog(bundle_->startDirectory(), false);
    } else {
        if (!EnterSettingsFolder()) {
            // Nothing is logged: there is no folder to log into.
            QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
            return;
        }
        OpenSessionLog(".", false);
    }
    EnableSessionLog();

    if (!engine_.SettingsFromIni(kSettingsPath)) {
        boxes_.Inform(this, kMessageBoxCaption, kUnrecognizedSettingsText);
        // The close request ends the dialog as soon as its event loop runs.
        QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
        return;
    }
    scanButton_->setText(Q(engine_.settings().scanButtonCaption));

    closing_ = false;
    LogLine(StringPrintf("Session Start - Version %s\n\n", kVersionString));

    // The controls' initial texts become the fields once.
    identity_.serial = serialEdit_->text().toStdString();
    identity_.boot = bootEdit_->text().toStdString();
    identity_.firmware = firmwareEdit_->text().toStdString();
    SetStepText(stepLabel_->text().toStdString());
    SetWarningText(warningLabel_->text().toStdString());

    connected_ = false;
    updateButton_->setEnabled(false);

    setWindowTitle(kVersionString);
    ShowBundle();
    StartMonitor();
}

void PVSeriesFirmwareUpdaterDlg::ShowBundle()
{
    if (bundle_ == nullptr)
        return;
    const pvbundle::Opened& opened = bundle_->opened();
    const std::string name = bundle_->archive().filename().string();
    std::string trust;
    switch (opened.signature) {
    case pvbundle::Signature::Trusted:
        trust = "signed by trusted key " + pvbundle::ShortFingerprint(opened.signer.value_or(""));
        break;
    case pvbundle::Signature::Unsigned:
        trust = "not signed";
        break;
    case pvbundle::Signature::Untrusted:
        trust = "signed by a key that is not trusted";
        break;
    }
    setWindowTitle(Q(std::string(kVersionString) + " - " + name + ", " + trust));
    AddStatusLine("Firmware bundle " + name + ": " + trust);
    for (const std::string& ignored : bundle_->ignoredKeys())
        AddStatusLine(ignored);
    if (opened.warning)
        AddStatusLine(*opened.warning);
}

bool PVSeriesFirmwareUpdaterDlg::EnterSettingsFolder()
{
    namespace fs = std::filesystem;
    std::error_code hereError;
    const fs::path here = fs::current_path(hereError);
    if (!hereError && fs::exists(here / kSettingsFileName, hereError))
        return true;
    std::error_code error;

    QSettings remembered(kSettingsOrganization, kSettingsApplication);
    const std::string folder = remembered.value(kSettingsFolderKey).toString().toStdString();
    if (!folder.empty() && fs::exists(fs::path(folder) / kSettingsFileName, error)) {
        fs::current_path(folder, error);
        if (!error)
            return true;
    }

    // Each round waits for the user, who ends it by choosing or giving up.
    fs::path missing = (here.empty() ? fs::path(".") : here) / kSettingsFileName;
    std::string start = folder.empty() ? QDir::homePath().toStdString() : folder;
    for (;;) {
        const std::string text = "The settings file " + missing.string() +
                                 " does not exist.\n\nChoose the folder that holds " + kSettingsFileName +
                                 " and the firmware files it names. It is remembered for the next start.";
        const std::string chosen = boxes_.ChooseFolder(this, kMessageBoxCaption, text, start);
        if (chosen.empty())
            return false;
        missing = fs::path(chosen) / kSettingsFileName;
        start = chosen;
        if (!fs::exists(missing, error))
            continue;
        fs::current_path(chosen, error);
        if (error) {
            boxes_.Inform(this, kMessageBoxCaption, "Cannot work in " + chosen + ": " + error.message() + ".");
            continue;
        }
        remembered.setValue(kSettingsFolderKey, QString::fromStdString(chosen));
        remembered.sync();
        return true;
    }
}

// ---- Status list, texts, progress bar ----

void PVSeriesFirmwareUpdaterDlg::AddStatusLine(const std::string& text)
{
    statusList_->addItem(Q(text));
    // The list has no selection to move; showing the newest line is what
    // selecting it was for.
    statusList_->scrollToBottom();
    LogLine(text);
}

void PVSeriesFirmwareUpdaterDlg::CaptureIdentity(const std::string& serial, const std::string& firmware,
                                                 const std::string& boot)
{
    std::lock_guard lock(textsMutex_);
    texts_.serial = serial;
    texts_.firmware = firmware;
    texts_.boot = boot;
}

void PVSeriesFirmwareUpdaterDlg::SetStepText(const std::string& text)
{
    std::lock_guard lock(textsMutex_);
    texts_.step = text;
    transferText_.clear();
}

void PVSeriesFirmwareUpdaterDlg::SetWarningText(const std::string& text)
{
    std::lock_guard lock(textsMutex_);
    texts_.warning = text;
}

void PVSeriesFirmwareUpdaterDlg::Refresh()
{
    // While an update runs, the worker captures the engine's identity strings
    // itself before it asks for a refresh.
    if (!updateRunning_)
        CaptureIdentity(identity_.serial, identity_.firmware, identity_.boot);
    ShownTexts shown;
    {
        std::lock_guard lock(textsMutex_);
        shown = texts_;
        shown.step += transferText_;
    }
    serialEdit_->setText(Q(shown.serial));
    firmwareEdit_->setText(Q(shown.firmware));
    bootEdit_->setText(Q(shown.boot));
    stepLabel_->setText(Q(shown.step));
    warningLabel_->setText(Q(shown.warning));
}

void PVSeriesFirmwareUpdaterDlg::EnableButtons(bool enable)
{
    scanButton_->setEnabled(enable);
    updateButton_->setEnabled(enable);
    resetButton_->setEnabled(enable);
}

void PVSeriesFirmwareUpdaterDlg::StepProgressBar()
{
    // The bar stops at its end rather than wrapping round.
    progressBar_->setValue(std::min(progressBar_->value() + progressStep_, progressBar_->maximum()));
}

void PVSeriesFirmwareUpdaterDlg::StartMonitor() { monitorTimer_.start(kMonitorPeriod); }

// ---- Notifications of the update engine ----

void PVSeriesFirmwareUpdaterDlg::ShowStatus(const std::string& text)
{
    calls_.Send([&] { AddStatusLine(text); });
}

void PVSeriesFirmwareUpdaterDlg::SetStatusText(const std::string& text)
{
    SetStepText(text);
    RefreshDisplay();
}

void PVSeriesFirmwareUpdaterDlg::RefreshDisplay()
{
    if (!calls_.OnOwningThread())
        CaptureIdentity(engine_.serialString(), engine_.firmwareString(), engine_.bootString());
    calls_.Post([this] { Refresh(); });
}

void PVSeriesFirmwareUpdaterDlg::StepProgress()
{
    calls_.Send([this] { StepProgressBar(); });
}

bool PVSeriesFirmwareUpdaterDlg::AskContinue(const std::string& question)
{
    bool goOn = false;
    calls_.Send([&] { goOn = boxes_.AskYesNo(this, kMessageBoxCaption, question); });
    // The log tells later why a mismatched reader was, or was not, written.
    LogLine("Question: " + question);
    LogLine(goOn ? "Answer: Yes, the update goes on" : "Answer: No, the update does not start");
    return goOn;
}

void PVSeriesFirmwareUpdaterDlg::TransferProgress(std::uint64_t done, std::uint64_t total)
{
    if (done == total)
        ++transfersDone_;
    const std::uint64_t percent = total == 0 ? 100 : std::min<std::uint64_t>(done * 100 / total, 100);
    const std::string text = StringPrintf(" - %llu%% (%llu of %llu KiB)", static_cast<unsigned long long>(percent),
                                          static_cast<unsigned long long>(done / 1024),
                                          static_cast<unsigned long long>((total + 1023) / 1024));
    {
        std::lock_guard lock(textsMutex_);
        if (text == transferText_)
            return;
        transferText_ = text;
    }
    RefreshDisplay();
}

void PVSeriesFirmwareUpdaterDlg::ReaderOpenRefused(const std::string& advice)
{
    // Also from the dialog's own thread, inside a handler: the box waits for
    // the event loop.
    calls_.Post([this, advice] { ShowOpenRefusal(advice); });
}

void PVSeriesFirmwareUpdaterDlg::ShowOpenRefusal(const std::string& advice)
{
    if (refusalShown_)
        return;
    refusalShown_ = true;
    std::string text = advice;
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    boxes_.Inform(this, kMessageBoxCaption, text + ".");
}

void PVSeriesFirmwareUpdaterDlg::UpdateFinished()
{
    StepProgress();
    RefreshDisplay();
    calls_.Post([this] { StartMonitor(); });
    calls_.Post([this] { OnUpdateFinishedMessage(); });
}

void PVSeriesFirmwareUpdaterDlg::OnUpdateFinishedMessage()
{
    // The worker's last act was to post this message.
    if (updateWorker_.joinable())
        updateWorker_.join();
    updateRunning_ = false;
    // The fields show what the update left of the reader's identity.
    identity_.serial = engine_.serialString();
    identity_.firmware = engine_.firmwareString();
    identity_.boot = engine_.bootString();

    SetWarningText("");
    // A copy that failed part way leaves its step named, not a byte count
    // that reads as if it were still going.
    if (!result_.ok) {
        std::lock_guard lock(textsMutex_);
        transferText_.clear();
    }
    Refresh();
    StartMonitor();
    progressBar_->setValue(0);
    ShowResult(result_);
    if (!result_.ok && pendingRecord_) {
        WriteUpdateRecord(std::move(*pendingRecord_));
        pendingRecord_.reset();
    }

    // SIGINT or SIGTERM stopped the update between two steps: the program
    // ends, with the session's end in the log (the exit status says which).
    if (interruption::Requested() != 0)
        pendingEnd_ = PendingEnd::WithSessionEnd;
    const PendingEnd end = std::exchange(pendingEnd_, PendingEnd::None);
    if (end == PendingEnd::None)
        return;
    // The result stays up for a moment; nothing scans meanwhile, so the
    // session log ends with the update's last line.
    monitorTimer_.stop();
    SetResultText(resultText_ + "\nThe window closes now.");
    QTimer::singleShot(kResultShownBeforeClose, this, [this, end] {
        if (ending_)
            return;  // closed meanwhile by another way
        if (end == PendingEnd::WithSessionEnd)
            CloseWithSessionEnd();
        else
            done(QDialog::Rejected);
    });
}

namespace {
// The advice of an update that went through, until the reader is back.
constexpr const char* kUntilBack = "The reader restarts with its new firmware and is shown here once it is back.";
}  // namespace

PVSeriesFirmwareUpdaterDlg::UpdateResult PVSeriesFirmwareUpdaterDlg::ResultOf(const Outcome& outcome)
{
    UpdateResult result;
    result.ok = outcome.ok();
    if (result.ok) {
        result.advice = kUntilBack;
        return result;
    }
    result.cause = CauseText(outcome);
    constexpr const char* kAgain = "run Update Reader  Files again once it is found";
    switch (outcome.step) {
    case UpdateStep::Open:
        result.advice = std::string("Nothing was written to the reader. Check its cable, then ") + kAgain + ".";
        break;
    case UpdateStep::Bootloader:
        result.advice = std::string("The reader's bootloader may be incomplete now: do not unplug the reader or "
                                    "switch it off; ") + kAgain + ".";
        break;
    case UpdateStep::Restart:
        result.advice = std::string("The new bootloader is written but the reader did not come back: unplug it "
                                    "and plug it in again, then ") + kAgain + ".";
        break;
    case UpdateStep::Copy:
        if (outcome.file == "app.bin")
            result.advice = std::string("The reader may have no application firmware now (its app.bin was "
                                        "removed before the copy): do not use it; ") + kAgain + ".";
        else
            result.advice = "The reader's " + outcome.file + " may be missing or incomplete now: do not use it; " +
                            kAgain + ".";
        break;
    default:
        result.advice = std::string("The reader may be left without working firmware now: do not use it; ") +
                        kAgain + ".";
        break;
    }
    return result;
}

void PVSeriesFirmwareUpdaterDlg::SetResultText(const std::string& text)
{
    resultLabel_->setText(Q(text));
    resultLabel_->setVisible(!text.empty());
    // The list changes height with the result's space; its newest line stays
    // in view once the layout has settled.
    QMetaObject::invokeMethod(statusList_, &QListWidget::scrollToBottom, Qt::QueuedConnection);
}

void PVSeriesFirmwareUpdaterDlg::ShowResult(const UpdateResult& result)
{
    resultState_ = result.ok ? ResultState::Succeeded : ResultState::Failed;
    readerBackShown_ = false;
    // Words and a sign say it, not a colour alone.
    if (result.ok) {
        resultText_ = "\u2714 UPDATE COMPLETED.";
    } else {
        resultText_ = "\u2716 UPDATE FAILED";
        if (!result.cause.empty())
            resultText_ += ": " + result.cause;
        resultText_ += ".";
    }
    if (!result.advice.empty())
        resultText_ += "\n" + result.advice;
    SetResultText(resultText_);
    resultLabel_->setStyleSheet(result.ok ? "QLabel { border: 2px solid #2e7d32; }"
                                          : "QLabel { border: 2px solid #c62828; font-weight: bold; }");
}

void PVSeriesFirmwareUpdaterDlg::ShowReaderBack()
{
    if (resultState_ == ResultState::None || readerBackShown_)
        return;
    readerBackShown_ = true;
    FinishPendingRecord(true);
    const std::string back = StringPrintf("Reader %s is back: firmware %s, boot %s.", identity_.serial.c_str(),
                                          identity_.firmware.c_str(), identity_.boot.c_str());
    std::vector<std::string> differ;
    if (!target_.firmware.empty() && !SameVersionText(identity_.firmware, target_.firmware))
        differ.push_back("firmware " + identity_.firmware + ", not " + target_.firmware);
    if (!target_.bootloader.empty() && !SameVersionText(identity_.boot, target_.bootloader))
        differ.push_back("boot " + identity_.boot + ", not " + target_.bootloader);
    if (resultState_ == ResultState::Succeeded && differ.empty()) {
        // The wait the advice spoke of is over: what the reader runs, and
        // what the operator does next, take its place.
        if (const std::size_t at = resultText_.find(kUntilBack); at != std::string::npos)
            resultText_.erase(at, std::strlen(kUntilBack) + 1);
        if (!resultText_.empty() && resultText_.back() == '\n')
            resultText_.pop_back();
        resultText_ += "\n" + back + "\nIt runs its new firmware: unplug it and attach the next reader.";
        SetResultText(resultText_);
        return;
    }
    if (resultState_ != ResultState::Succeeded) {
        resultText_ += "\n" + back;
        SetResultText(resultText_);
        return;
    }
    // The copies went through, but the reader does not run what they
    // carried: a warning, not a success.
    resultState_ = ResultState::NotConfirmed;
    std::string what;
    for (const std::string& part : differ)
        what += (what.empty() ? "" : "; ") + part;
    resultText_ = "\u26A0 UPDATE NOT CONFIRMED: the reader reports " + what + " as written.\n" + back +
                  "\nDo not use the reader as updated: check that the firmware files are the ones meant, then "
                  "run Update Reader  Files again.";
    SetResultText(resultText_);
    resultLabel_->setStyleSheet("QLabel { border: 2px solid #ef6c00; font-weight: bold; }");
}

void PVSeriesFirmwareUpdaterDlg::FinishPendingRecord(bool back)
{
    if (!pendingRecord_)
        return;
    ReaderRecord record = std::move(*pendingRecord_);
    pendingRecord_.reset();
    if (back) {
        RecordReturn(record, identity_.firmware, identity_.boot, target_);
    } else {
        record.result = RecordResult::Failed;
        record.failure = RecordFailure{"return", "not-found",
                                       "the program ended before the reader was back from its final reboot; "
                                       "what it runs was not checked"};
    }
    WriteUpdateRecord(std::move(record));
}

void PVSeriesFirmwareUpdaterDlg::WriteUpdateRecord(ReaderRecord record)
{
    const std::string program = PVSeriesFirmwareUpdaterApp::ProgramName();
    if (const std::string error = WriteRecord(record, program, nullptr).journalError; !error.empty())
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
}

bool PVSeriesFirmwareUpdaterDlg::PassGate()
{
    if (!rules_)
        return true;
    // The dialog updates a reader that runs the target already, and asks
    // about a mismatch itself: the gate decides the bundle's rules.
    const Verdict verdict = Decide(identity_, engine_.settings(), &*rules_, {false, false, true});
    if (verdict.kind != Verdict::Kind::Refused)
        return true;
    const std::string serial = Printable(identity_.serial);
    if (verdict.reason == RefusalReason::Downgrade) {
        const std::string question =
            "Reader " + serial + " runs firmware " + Printable(identity_.firmware) + ", boot " +
            Printable(identity_.boot) + "; the firmware bundle has firmware " + rules_->firmware + ", boot " +
            rules_->bootloader + ".\n\nUpdating it takes the reader back to older firmware. Update it anyway?";
        if (boxes_.AskYesNo(this, kMessageBoxCaption, question))
            return true;
    } else if (verdict.reason == RefusalReason::UnknownVersion) {
        const std::string question =
            "Reader " + serial + " reports firmware \"" + Printable(identity_.firmware) + "\", boot \"" +
            Printable(identity_.boot) + "\"; the firmware bundle has firmware " + rules_->firmware + ", boot " +
            rules_->bootloader +
            ".\n\nThese versions cannot be compared: updating it may take the reader back to older firmware. "
            "Update it anyway?";
        if (boxes_.AskYesNo(this, kMessageBoxCaption, question))
            return true;
    } else {
        const std::string list = rules_->workOrder ? "work order " + Printable(*rules_->workOrder) + " of the firmware bundle"
                                                   : std::string("the readers the firmware bundle is for");
        boxes_.Inform(this, kMessageBoxCaption,
                      "Reader " + serial + " is not in " + list + ": it is not updated and nothing was written.");
    }
    ReaderRecord record = BeginRecord(HostName(), identity_.port, &*rules_);
    RecordIdentity(record, identity_);
    RecordVerdict(record, verdict);
    record.end = record.start;
    WriteUpdateRecord(std::move(record));
    return false;
}

void PVSeriesFirmwareUpdaterDlg::ShowUpdatePreview()
{
    if (resultState_ != ResultState::None)
        return;
    const UpdateSettings& settings = engine_.settings();
    const Preview preview = PreviewOf(identity_, settings, rules_ ? &*rules_ : nullptr, {false, false, true});
    const Verdict& verdict = preview.verdict;
    std::string text;
    if (!settings.m_ApplicationFile.empty())
        text = "firmware " + Printable(identity_.firmware) + " \u2192 " + verdict.firmwareAfter;
    if (!verdict.bootAfter.empty())
        text += (text.empty() ? "" : ", ") + std::string("boot ") + Printable(identity_.boot) + " \u2192 " +
                verdict.bootAfter;
    if (text.empty())
        return;
    text = "Update: " + text + ".";
    if (verdict.kind == Verdict::Kind::AlreadyCurrent)
        text += "\nThe reader runs these versions already.";
    else if (verdict.kind == Verdict::Kind::Refused && verdict.reason == RefusalReason::Downgrade)
        text += "\nThe bundle is older than the reader: an update would take it back to older firmware.";
    else if (verdict.kind == Verdict::Kind::Refused && verdict.reason == RefusalReason::UnknownVersion)
        text += "\nThe reader's versions cannot be compared with the bundle's: an update may take it back to "
                "older firmware.";
    else if (verdict.kind == Verdict::Kind::Refused)
        text += "\nNot in the bundle's work order: this reader is not updated from it.";
    previewShown_ = true;
    resultLabel_->setStyleSheet("");
    SetResultText(text);
}

void PVSeriesFirmwareUpdaterDlg::HideUpdatePreview()
{
    if (!std::exchange(previewShown_, false))
        return;
    SetResultText("");
}

// ---- Ending the dialog ----

void PVSeriesFirmwareUpdaterDlg::OnClose() { CloseWithSessionEnd(); }

void PVSeriesFirmwareUpdaterDlg::CloseWithSessionEnd()
{
    if (updateRunning_) {
        // The update goes on to its end, except a wait for a restarted reader
        // that is not there: that gives up now.
        closing_ = true;
        pendingEnd_ = PendingEnd::WithSessionEnd;
        SetResultText(kClosesAfterUpdateText);
        return;
    }
    if (workersAwaited_ > 0)
        sessionEndAfterWorker_ = true;
    else
        LogSessionEnd();
    monitorTimer_.stop();
    done(QDialog::Accepted);
}

void PVSeriesFirmwareUpdaterDlg::LogSessionEnd()
{
    LogLine(StringPrintf("Session End -  Version %s\n\n", kVersionString));
}

void PVSeriesFirmwareUpdaterDlg::closeEvent(QCloseEvent* event)
{
    if (ending_) {
        event->accept();
        return;
    }
    closing_ = true;
    CloseWithSessionEnd();
    // A close that waits for the update keeps the window up meanwhile.
    event->setAccepted(ending_);
}

void PVSeriesFirmwareUpdaterDlg::done(int result)
{
    if (updateRunning_) {
        // Ending now would leave the reader half-written: the dialog ends when
        // the update has finished, which a wait for a reader that is not there
        // no longer holds up.
        closing_ = true;
        if (pendingEnd_ == PendingEnd::None)
            pendingEnd_ = PendingEnd::Quietly;
        SetResultText(kClosesAfterUpdateText);
        return;
    }
    if (ending_)
        return;
    ending_ = true;
    FinishPendingRecord(false);
    // A locate that is still waiting for a reader gives up at its next pause.
    closing_ = true;
    monitorTimer_.stop();
    QDialog::done(result);
}

void PVSeriesFirmwareUpdaterDlg::OnAbout()
{
    CAboutDlg about(this);
    about.exec();
}

// ---- Reader monitor ----

template <class Work>
void PVSeriesFirmwareUpdaterDlg::AwaitWorker(Work&& work)
{
    std::atomic<bool> finished{false};
    ++workersAwaited_;
    std::thread worker([&] {
        work();
        finished = true;
        calls_.Post([] {});  // wakes the loop below
    });
    while (!finished.load())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join();
    if (--workersAwaited_ == 0 && std::exchange(sessionEndAfterWorker_, false))
        LogSessionEnd();
}

void PVSeriesFirmwareUpdaterDlg::OnTimer()
{
    if (!connected_) {
        Scan(true);
        return;
    }
    // A reader that another program has begun to update is not opened: it
    // is lost to this dialog until that program lets go of it.
    const std::string held = engine_.HeldElsewhere();
    const std::string serial = held.empty() ? engine_.ReadSerial() : std::string();
    if (!serial.empty() && EqualsIgnoringCase(serial, identity_.serial))
        return;
    identity_.serial = kNotFoundText;
    AddStatusLine("Reader Units connection lost");
    if (!held.empty())
        AddStatusLine(held);
    connected_ = false;
    EnableButtons(false);
    HideUpdatePreview();
}

void PVSeriesFirmwareUpdaterDlg::BeginScanLines(bool mayRepeat)
{
    ++scans_;
    scanLines_.clear();
    scanRepeating_ = mayRepeat && statusList_->count() == listCountAfterLastScan_ && !lastScanLines_.empty();
}

void PVSeriesFirmwareUpdaterDlg::AddMonitorLine(const std::string& text)
{
    const std::size_t index = scanLines_.size();
    scanLines_.push_back(text);
    if (scanRepeating_ && index < lastScanLines_.size() && lastScanLines_[index] == text)
        return;
    // This scan went another way from here. Its lines before this one are the
    // last lines of the list and the log already.
    scanRepeating_ = false;
    AddStatusLine(text);
}

void PVSeriesFirmwareUpdaterDlg::EndScanLines()
{
    if (scanRepeating_ && scanLines_ == lastScanLines_) {
        ++sameScans_;
        if (QListWidgetItem* last = statusList_->item(statusList_->count() - 1))
            last->setText(Q(StringPrintf("%s (same for %d scans)", scanLines_.back().c_str(), sameScans_)));
    } else {
        sameScans_ = 1;
    }
    lastScanLines_ = scanLines_;
    listCountAfterLastScan_ = statusList_->count();
}

void PVSeriesFirmwareUpdaterDlg::OnScan()
{
    // The user asks again: a reader that still cannot be opened is told again,
    // and the scan's lines are shown even when they repeat the last ones.
    refusalShown_ = false;
    Scan(false);
}

void PVSeriesFirmwareUpdaterDlg::Scan(bool mayRepeat)
{
    std::unique_lock processing(processingMutex_, std::defer_lock);
    if (!processing.try_lock_for(kProcessingWait))
        return;
    monitorTimer_.stop();
    BeginScanLines(mayRepeat && !connected_);

    if (connected_)
        AddMonitorLine("Reader Units connection lost");
    connected_ = false;
    EnableButtons(false);
    HideUpdatePreview();

    identity_ = ReaderIdentity();
    AddMonitorLine("Looking for PV/DL4100 Lx2/HN/WB series unit");

    IdentifyOptions options;
    options.locate.closing = &closing_;
    options.locate.readerPresent = &readerPresent_;
    options.locate.refresh = [this] { calls_.Post([this] { Refresh(); }); };
    // The scan holds nothing: the update pins and locks the reader.
    options.hold = false;
    options.announce = false;
    // After a close request nothing more is asked of the reader or shown.
    options.stop = &closing_;
    std::optional<OrOutcome<ReaderIdentity>> found;
    AwaitWorker([&] { found.emplace(engine_.Identify(options)); });

    // The fields show what was read; a string that could not be read shows
    // as not found, and the firmware match compares what the fields show.
    identity_.serial = kNotFoundText;
    identity_.firmware = kNotFoundText;
    identity_.boot = kNotFoundText;
    identity_.firmwareRead = true;
    identity_.bootRead = true;
    if (found->ok() && !closing_) {
        const ReaderIdentity& read = found->value();
        if (!read.firmware.empty())
            identity_.firmware = read.firmware;
        if (!read.boot.empty())
            identity_.boot = read.boot;
        if (!read.serial.empty())
            identity_.serial = read.serial;
        // The update holds every reopen to this serial.
        identity_.serialRead = read.serialKnown();
        identity_.port = read.port;
        identity_.productId = read.productId;
        AddMonitorLine(UnitFoundLine(identity_.firmware, identity_.boot));
        AddMonitorLine("Unit Found - checking connection");

        int link = -1;
        AwaitWorker([&] { link = engine_.CheckConnection(&closing_); });
        if (link == 0 && !closing_) {
            SetStepText("Unit Found - Serial " + identity_.serial);
            if (!connected_)
                AddMonitorLine("Reader Units connection established");
            connected_ = true;
            EnableButtons(true);
            ShowReaderBack();
            ShowUpdatePreview();
        }
    } else if (!found->ok() && (found->outcome().kind == OutcomeKind::InUse || found->outcome().kind == OutcomeKind::LockUnusable) &&
               !closing_) {
        AddMonitorLine(found->outcome().detail);
    }
    EndScanLines();

    processing.unlock();
    Refresh();
    if (!closing_)
        StartMonitor();
}

void PVSeriesFirmwareUpdaterDlg::OnReset()
{
    AddStatusLine("Reset connected Reader Unit");
    if (connected_)
        AddStatusLine("Reader Units connection lost");
    connected_ = false;
    EnableButtons(false);
    HideUpdatePreview();
    monitorTimer_.stop();
    AwaitWorker([this] { engine_.SoftBoot(&closing_); });
    if (!closing_)
        StartMonitor();
}

// ---- Update ----

void PVSeriesFirmwareUpdaterDlg::OnUpdateReaderFiles()
{
    // The checks run here and may ask; the reader is not touched yet.
    if (!engine_.VerifyFiles())
        return;
    if (!PassGate())
        return;
    const FirmwareMatch match = engine_.MatchFirmware(identity_);
    if (!match.proceed) {
        // Said in the list only; the log has the question and its answer.
        statusList_->addItem(kUpdateNotStartedText);
        statusList_->scrollToBottom();
        return;
    }
    const UpdatePlan plan = engine_.Plan(match);

    std::unique_lock processing(processingMutex_, std::defer_lock);
    if (!processing.try_lock_for(kProcessingWait))
        return;

    monitorTimer_.stop();
    connected_ = false;
    EnableButtons(false);
    SetWarningText(kUpdateWarningText);

    progressBar_->setRange(0, plan.ProgressSteps());
    progressBar_->setValue(0);
    progressStep_ = 1;

    // The last result, or the preview, stays until now.
    resultState_ = ResultState::None;
    resultText_.clear();
    previewShown_ = false;
    SetResultText("");
    target_ = TargetOf(rules_ ? &*rules_ : nullptr, engine_.settings(), match.bootloaderFile);
    FinishPendingRecord(false);

    Refresh();
    // From here until the update-finished message the worker owns the engine
    // and the result.
    updateRunning_ = true;
    transfersDone_ = 0;
    updateWorker_ = std::thread([this, plan, identity = identity_] {
        ReaderRecord record = BeginRecord(HostName(), identity.port, rules_ ? &*rules_ : nullptr);
        RecordIdentity(record, identity);
        const Outcome outcome = engine_.RunUpdate(plan, identity);
        record.end = std::chrono::system_clock::now();
        result_ = ResultOf(outcome);
        RecordEnding(record, outcome, plan.Files(), transfersDone_, "");
        // An update that went through is recorded once the reader is back
        // and runs what was written; any other ending at once.
        pendingRecord_ = std::move(record);
    });
}
