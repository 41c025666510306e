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

    // A box with Yes and No buttons; true for Yes.
    virtual bool AskYesNo(QWidget* owner, const std::string& caption, const std::string& text) = 0;
};

// The real boxes: modal QMessageBox dialogs.
class QtMessageBoxes final : public MessageBoxes {
public:
    void Inform(QWidget* owner, const std::string& caption, const std::string& text) override;
    bool AskYesNo(QWidget* owner, const std::string& caption, const std::string& text) override;
};
