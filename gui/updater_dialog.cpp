#include "gui/updater_dialog.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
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
#include <cstring>
#include <utility>
#include <strings.h>

#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "engine/string_printf.h"
#include "gui/about_dialog.h"
#include "gui/app_icon.h"
#include "gui/control_ids.h"

namespace {

constexpr const char* kAboutMenuText = "&About PVSeriesFirmwareUpdater...";
constexpr const char* kInitialTitle = "PV Series Firmware Updater - SW 40718";
constexpr const char* kInitialScanCaption = "Scan for PV/HN/Lx2";

// Dialog size in dialog units; one unit is a quarter of the font's average
// character width across and an eighth of its height down.
constexpr int kDialogWidthUnits = 256;
constexpr int kDialogHeightUnits = 290;

QString Q(const std::string& text) { return QString::fromStdString(text); }

std::string Text(const IdentityBuffer& area) { return std::string(area.data(), strnlen(area.data(), area.size())); }

bool EqualsIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

QSize DialogUnitsToPixels(const QFontMetrics& metrics, int width, int height)
{
    const QString alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const int baseX = (metrics.horizontalAdvance(alphabet) / 26 + 1) / 2;
    const int baseY = metrics.height();
    return {width * baseX / 4, height * baseY / 8};
}

}  // namespace

PVSeriesFirmwareUpdaterDlg::PVSeriesFirmwareUpdaterDlg(ProcessingMutex& processingMutex,
                                                       MessageBoxes& boxes, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      processingMutex_(processingMutex),
      boxes_(boxes),
      calls_(this)
{
    BuildControls();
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

    OpenSessionLog(".", false);
    EnableSessionLog();

    if (engine_.SettingsFromIni(kSettingsPath) == 0) {
        boxes_.Inform(this, kMessageBoxCaption, kUnrecognizedSettingsText);
        // The close request ends the dialog as soon as its event loop runs.
        QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
        return;
    }
    scanButton_->setText(Q(engine_.settings.scanButtonCaption));

    closing_ = false;
    LogLine(StringPrintf("Session Start - Version %s\n\n", kVersionString));

    // The controls' initial texts become the fields once.
    engine_.serialString = serialEdit_->text().toStdString();
    engine_.bootString = bootEdit_->text().toStdString();
    engine_.firmwareString = firmwareEdit_->text().toStdString();
    SetStepText(stepLabel_->text().toStdString());
    SetWarningText(warningLabel_->text().toStdString());

    connected_ = false;
    updateButton_->setEnabled(false);

    setWindowTitle(kVersionString);
    StartMonitor();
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

void PVSeriesFirmwareUpdaterDlg::CaptureIdentity()
{
    std::lock_guard lock(textsMutex_);
    texts_.serial = engine_.serialString;
    texts_.firmware = engine_.firmwareString;
    texts_.boot = engine_.bootString;
}

void PVSeriesFirmwareUpdaterDlg::SetStepText(const std::string& text)
{
    std::lock_guard lock(textsMutex_);
    texts_.step = text;
}

void PVSeriesFirmwareUpdaterDlg::SetWarningText(const std::string& text)
{
    std::lock_guard lock(textsMutex_);
    texts_.warning = text;
}

void PVSeriesFirmwareUpdaterDlg::Refresh()
{
    // While an update runs, the worker owns the engine's identity strings and
    // captures them itself before it asks for a refresh.
    if (!updateRunning_)
        CaptureIdentity();
    ShownTexts shown;
    {
        std::lock_guard lock(textsMutex_);
        shown = texts_;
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
        CaptureIdentity();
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
    return goOn;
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

    SetWarningText("");
    Refresh();
    StartMonitor();
    progressBar_->setValue(0);

    switch (std::exchange(pendingEnd_, PendingEnd::None)) {
    case PendingEnd::WithSessionEnd: CloseWithSessionEnd(); break;
    case PendingEnd::Quietly: done(QDialog::Rejected); break;
    case PendingEnd::None: break;
    }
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
        return;
    }
    if (ending_)
        return;
    ending_ = true;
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

int PVSeriesFirmwareUpdaterDlg::LocateOnWorker()
{
    LocateHooks hooks;
    hooks.closing = &closing_;
    hooks.readerPresent = &readerPresent_;
    hooks.refresh = [this] { calls_.Post([this] { Refresh(); }); };
    AwaitWorker([&] { engine_.LocateReader(hooks); });
    return engine_.locateState == 0 ? kNoReaderLocated : 0;
}

void PVSeriesFirmwareUpdaterDlg::OnTimer()
{
    if (!connected_) {
        Scan();
        return;
    }
    IdentityBuffer area{};
    engine_.session().SerialString(area);
    const std::string serial = Text(area);
    if (!serial.empty() && EqualsIgnoringCase(serial, engine_.serialString))
        return;
    engine_.serialString = kNotFoundText;
    AddStatusLine("Reader Units connection lost");
    connected_ = false;
    EnableButtons(false);
}

void PVSeriesFirmwareUpdaterDlg::OnScan()
{
    // The user asks again: a reader that still cannot be opened is told again.
    refusalShown_ = false;
    Scan();
}

void PVSeriesFirmwareUpdaterDlg::Scan()
{
    std::unique_lock processing(processingMutex_, std::defer_lock);
    if (!processing.try_lock_for(kProcessingWait))
        return;
    monitorTimer_.stop();

    if (connected_)
        AddStatusLine("Reader Units connection lost");
    connected_ = false;
    EnableButtons(false);

    engine_.serialString.clear();
    engine_.firmwareString.clear();
    engine_.bootString.clear();
    AddStatusLine("Looking for PV/DL4100 Lx2/HN/WB series unit");

    const int located = LocateOnWorker();

    engine_.serialString = kNotFoundText;
    engine_.firmwareString = kNotFoundText;
    engine_.bootString = kNotFoundText;
    // After a close request nothing more is asked of the reader or shown:
    // each step checks the closing flag before it starts.
    std::string firmware;
    std::string boot;
    std::string serial;
    bool serialRead = false;
    engine_.serialRead = false;
    if (located == 0 && !closing_) {
        AwaitWorker([&] {
            const ReaderIdentity identity = engine_.ReadIdentity(&closing_);
            firmware = identity.firmware;
            boot = identity.boot;
            serial = identity.serial;
            serialRead = identity.serialRead;
        });
    }
    if (located == 0 && !closing_) {
        if (!firmware.empty())
            engine_.firmwareString = firmware;
        if (!boot.empty())
            engine_.bootString = boot;
        if (!serial.empty())
            engine_.serialString = serial;
        // The update holds every reopen to this serial.
        engine_.serialRead = serialRead && !serial.empty();
        AddStatusLine(StringPrintf("Unit Found - Firmware %s, Boot %s", engine_.firmwareString.c_str(),
                                   engine_.bootString.c_str()));
        AddStatusLine("Unit Found - checking connection");

        int link = -1;
        AwaitWorker([&] { link = engine_.session().CheckConnection(&closing_); });
        if (link == 0 && !closing_) {
            SetStepText("Unit Found - Serial " + engine_.serialString);
            if (!connected_)
                AddStatusLine("Reader Units connection established");
            connected_ = true;
            EnableButtons(true);
        }
    }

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
    monitorTimer_.stop();
    AwaitWorker([this] { engine_.session().SoftBoot(&closing_); });
    if (!closing_)
        StartMonitor();
}

// ---- Update ----

void PVSeriesFirmwareUpdaterDlg::OnUpdateReaderFiles()
{
    // The checks run here and may ask; the reader is not touched yet.
    if (!engine_.VerifyFiles() || !engine_.MatchFirmware())
        return;

    std::unique_lock processing(processingMutex_, std::defer_lock);
    if (!processing.try_lock_for(kProcessingWait))
        return;

    monitorTimer_.stop();
    connected_ = false;
    EnableButtons(false);
    SetWarningText(kUpdateWarningText);

    progressBar_->setRange(0, ProgressRange());
    progressBar_->setValue(0);
    progressStep_ = 1;

    Refresh();
    // From here until the update-finished message the worker owns the
    // engine's identity strings.
    updateRunning_ = true;
    updateWorker_ = std::thread([this] { engine_.RunUpdate(); });
}

int PVSeriesFirmwareUpdaterDlg::ProgressRange() const
{
    // One step for the end, six for a bootloader that is written (restore,
    // restart, return), three for each file copied: a complete update fills
    // the bar exactly.
    int range = 1;
    if (!engine_.m_SelectedBootloaderFile.empty())
        range += 6;
    for (const std::string* file :
         {&engine_.settings.m_ApplicationFile, &engine_.settings.m_BootIniFile, &engine_.settings.m_N5OSFile, &engine_.settings.m_N5AppFile})
        if (!file->empty())
            range += 3;
    return range;
}
