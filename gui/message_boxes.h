// The program's message boxes, behind an interface so that tests can answer
// them without a person at the screen.
#pragma once

#include <string>

class QWidget;

// Caption of every message box of the program.
inline constexpr const char* kMessageBoxCaption = "PVSeriesFirmwareUpdaterApp";

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;

    // A box with an OK button; returns when it is closed. owner may be null.
    virtual void Inform(QWidget* owner, const std::string& caption, const std::string& text) = 0;

    // A warning with Yes and No buttons; true for Yes. No is the default, so
    // Return and Escape both answer No.
    virtual bool AskYesNo(QWidget* owner, const std::string& caption, const std::string& text) = 0;

    // Says text and offers to choose a folder, starting in startFolder. The
    // chosen folder, or an empty string when the user gives up.
    virtual std::string ChooseFolder(QWidget* owner, const std::string& caption, const std::string& text,
                                     const std::string& startFolder) = 0;
};

// The real boxes: modal QMessageBox dialogs and the folder dialog.
class QtMessageBoxes final : public MessageBoxes {
public:
    void Inform(QWidget* owner, const std::string& caption, const std::string& text) override;
    bool AskYesNo(QWidget* owner, const std::string& caption, const std::string& text) override;
    std::string ChooseFolder(QWidget* owner, const std::string& caption, const std::string& text,
                             const std::string& startFolder) override;
};
