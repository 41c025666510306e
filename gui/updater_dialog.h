// The main dialog: the attached reader's identity, the status list, the
// progress bar and the buttons; the reader monitor on a two-second timer; the
// update on a worker thread, whose notifications it shows.
//
// Threads. Every handler runs on the dialog's thread, which alone touches the
// widgets. Workers reach it through UiThreadCalls: posted calls for the
// refresh and update-finished messages, sent calls for status lines and
// progress steps. The texts the dialog shows (identity strings, step text,
// warning text) are handed over in ShownTexts under a mutex: while an update
// runs, the worker copies the engine's identity strings there itself;
// otherwise the dialog's thread copies its own fields. The fields (identity_)
// belong to the dialog's thread: a scan's worker hands the identity it read
// back as a value, and the update's worker gets a copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QDialog>
#include <QTimer>

#include "engine/front_end.h"
#include "engine/update_engine.h"
#include "engine/working_bundle.h"
#include "line/gate.h"
#include "records/record.h"
#include "gui/message_boxes.h"
#include "gui/processing_mutex.h"
#include "gui/ui_thread_calls.h"

class QLineEdit;
class QListWidget;
class QLabel;
class QProgressBar;
class QPushButton;
class QAction;

// Texts of the main dialog.
inline constexpr const char* kUnrecognizedSettingsText =
    "Unrecognized bootloader/application firmware. Closing application.";
inline constexpr const char* kUpdateWarningText = "DO NOT DISCONNECT READER UNIT WHILE UPGRADE IS IN PROGRESS";
inline constexpr const char* kNotFoundText = "Not Found";
// In the result's place while a close waits for the running update.
inline constexpr const char* kClosesAfterUpdateText = "The window will close when the update has ended.";
// In the status list, not the session log, after No at the firmware question.
inline constexpr const char* kUpdateNotStartedText = "Update not started: the answer was No";

// Where the dialog remembers the folder of its settings file (QSettings).
inline constexpr const char* kSettingsOrganization = "PVSeriesFirmwareUpdater";
inline constexpr const char* kSettingsApplication = "PVSeriesFirmwareUpdater";
inline constexpr const char* kSettingsFolderKey = "settingsFolder";

inline constexpr std::chrono::milliseconds kMonitorPeriod{2000};
// How long the result stays on screen before a close that waited for the
// update ends the dialog.
inline constexpr std::chrono::milliseconds kResultShownBeforeClose{2000};
inline constexpr std::chrono::milliseconds kProcessingWait{5000};

class PVSeriesFirmwareUpdaterDlg : public QDialog, public UpdateFrontEnd {
    Q_OBJECT

public:
    // Runs the dialog's start-up: session log, settings, "Session Start", the
    // monitor timer. processingMutex is shared with whatever else may scan or
    // update; boxes shows the message boxes. Both must outlive the dialog.
    // With a bundle (verified and entered, see WorkingBundle; it too must
    // outlive the dialog) the settings and images are the bundle's and the
    // session log goes to the folder the program was started in.
    PVSeriesFirmwareUpdaterDlg(ProcessingMutex& processingMutex, MessageBoxes& boxes,
                               QWidget* parent = nullptr, const WorkingBundle* bundle = nullptr);
    ~PVSeriesFirmwareUpdaterDlg() override;

    // Notifications of the update engine; any thread.
    void ShowStatus(const std::string& text) override;
    void SetStatusText(const std::string& text) override;
    void RefreshDisplay() override;
    void StepProgress() override;
    bool AskContinue(const std::string& question) override;
    void UpdateFinished() override;
    // Shown in a message box at most once, and once more only after the scan
    // button has been pressed: the monitor meets a refused reader every two
    // seconds. The status list and the log keep their texts.
    void ReaderOpenRefused(const std::string& advice) override;
    const std::atomic<bool>* ClosingFlag() const override { return &closing_; }
    // Shown in the step line during a copy or the bootloader restore.
    void TransferProgress(std::uint64_t done, std::uint64_t total) override;

    // State, for the program's tests. Dialog's thread only.
    bool connected() const { return connected_; }
    bool closing() const { return closing_.load(); }
    bool updateRunning() const { return updateRunning_; }
    bool monitorActive() const { return monitorTimer_.isActive(); }
    const UpdateEngine& engine() const { return engine_; }
    // Scans run since the start, by the timer or the scan button.
    int scans() const { return scans_; }

public slots:
    // Ends the dialog; while an update runs, the end waits for it (below).
    void done(int result) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void OnUpdateReaderFiles();
    void OnScan();
    void OnReset();
    void OnClose();
    void OnTimer();
    void OnAbout();

private:
    struct ShownTexts {
        std::string serial;
        std::string firmware;
        std::string boot;
        std::string step;
        std::string warning;
    };

    // How the dialog ends once a running update has finished.
    enum class PendingEnd { None, WithSessionEnd, Quietly };

    // What the last update came to, as the worker left it.
    struct UpdateResult {
        bool ok = false;
        std::string cause;   // why it failed; empty after success
        std::string advice;  // what to do next
    };
    enum class ResultState { None, Succeeded, Failed, NotConfirmed };

    void BuildControls();
    void OnInitDialog();
    // Makes the folder of the settings file the working directory: the
    // current one when the file is there, else the remembered one, else one
    // the user chooses (then remembered). False when the user gives up.
    bool EnterSettingsFolder();

    // What the user is told of an update's outcome: its cause, and what to do
    // next, which depends on how far the update came.
    static UpdateResult ResultOf(const Outcome& outcome);
    void ShowResult(const UpdateResult& result);
    void ShowReaderBack();
    // Before an update: what it would write, against what the reader runs.
    void ShowUpdatePreview();
    void HideUpdatePreview();
    // The bundle's line in the status list and the window title.
    void ShowBundle();
    // A reader the bundle's rules refuse: false when nothing may be written
    // (told, and recorded as refused); true when the update may go on.
    bool PassGate();
    // The record's last word: to the system journal.
    void WriteUpdateRecord(ReaderRecord record);
    // The pending record, with the versions the reader came back with (or
    // without them, as not back, when the dialog ends first).
    void FinishPendingRecord(bool back);
    void SetResultText(const std::string& text);
    // A status line of the monitor: a scan that repeats the previous one line
    // for line, with nothing in between, adds nothing to the list or the log;
    // the previous scan's last line then counts the scans.
    void AddMonitorLine(const std::string& text);
    void BeginScanLines(bool mayRepeat);
    void EndScanLines();

    void AddStatusLine(const std::string& text);
    void Refresh();
    void CaptureIdentity(const std::string& serial, const std::string& firmware, const std::string& boot);
    void SetStepText(const std::string& text);
    void SetWarningText(const std::string& text);
    void EnableButtons(bool enable);
    void StepProgressBar();
    void StartMonitor();
    void CloseWithSessionEnd();
    void LogSessionEnd();
    void OnUpdateFinishedMessage();
    void ShowOpenRefusal(const std::string& advice);

    // mayRepeat: the monitor's own scan, whose lines may repeat the last ones.
    void Scan(bool mayRepeat);
    // Runs work on a worker thread and keeps handling the dialog's events
    // until it has ended.
    template <class Work>
    void AwaitWorker(Work&& work);

    ProcessingMutex& processingMutex_;
    MessageBoxes& boxes_;
    UiThreadCalls calls_;
    UpdateEngine engine_{*this};
    // The fields: the identity of the reader the last scan found, as shown.
    ReaderIdentity identity_;

    QTimer monitorTimer_;
    bool connected_ = false;
    std::atomic<bool> closing_{false};
    std::atomic<bool> readerPresent_{false};

    mutable std::mutex textsMutex_;
    ShownTexts texts_;  // guarded by textsMutex_

    bool updateRunning_ = false;
    std::thread updateWorker_;
    PendingEnd pendingEnd_ = PendingEnd::None;
    bool ending_ = false;  // QDialog::done has been called
    // Scan and Reset steps running on a worker while the dialog waits; a
    // close meanwhile writes "Session End" once the step has ended, so that
    // nothing the step logs comes after it.
    int workersAwaited_ = 0;
    bool sessionEndAfterWorker_ = false;
    int progressStep_ = 1;
    std::string transferText_;  // guarded by textsMutex_; shown after the step text
    std::size_t transfersDone_ = 0;  // of the running update: transfers that reached their end (its worker's)

    const WorkingBundle* bundle_ = nullptr;

    UpdateResult result_;  // written by the update worker, read after it has been joined
    ResultState resultState_ = ResultState::None;
    std::string resultText_;
    bool readerBackShown_ = false;
    bool previewShown_ = false;  // the result panel shows what an update would write
    // The bundle's rules, which the gate applies before every update; none
    // without a bundle.
    std::optional<BundleRules> rules_;
    // What the running or last update must leave the reader running; an
    // empty version: that part was not written.
    AfterTarget target_;
    // The record of the last update, written once the reader is back and its
    // versions are checked (or the dialog ends first); written by the update
    // worker, read after it has been joined.
    std::optional<ReaderRecord> pendingRecord_;

    int scans_ = 0;
    std::vector<std::string> scanLines_;      // lines of the scan in progress
    std::vector<std::string> lastScanLines_;  // lines of the scan before
    int listCountAfterLastScan_ = -1;
    bool scanRepeating_ = false;  // the scan in progress so far repeats the one before
    int sameScans_ = 1;           // scans in a row that had the same lines
    bool refusalShown_ = false;  // since the start or the last press of the scan button

    QLineEdit* serialEdit_ = nullptr;
    QLineEdit* bootEdit_ = nullptr;
    QLineEdit* firmwareEdit_ = nullptr;
    QPushButton* updateButton_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QLabel* stepLabel_ = nullptr;
    QLabel* warningLabel_ = nullptr;
    QLabel* resultLabel_ = nullptr;
    QListWidget* statusList_ = nullptr;
    QPushButton* resetButton_ = nullptr;
    QPushButton* scanButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QAction* aboutAction_ = nullptr;
};
