/*
 * Implements the message-box interface with modal Qt dialogs; each call blocks in exec() until the
 * user answers, then turns the button clicked into the interface's result.
 */
#include "gui/message_boxes.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

void QtMessageBoxes::Inform(QWidget* owner, const std::string& caption, const std::string& text)
{
    QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(caption),
                    QString::fromStdString(text), QMessageBox::Ok, owner);
    box.exec();
}

bool QtMessageBoxes::AskYesNo(QWidget* owner, const std::string& caption, const std::string& text)
{
    // Going on writes a reader whose firmware does not fit the files: only a
    // deliberate Yes does that, never a reflexive Return.
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No, owner);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    // Closing the window counts as Escape, so it also returns false.
    return box.exec() == QMessageBox::Yes;
}

std::string QtMessageBoxes::ChooseFolder(QWidget* owner, const std::string& caption, const std::string& text,
                                         const std::string& startFolder)
{
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::NoButton, owner);
    QPushButton* choose = box.addButton("Choose Folder...", QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Close);
    box.setDefaultButton(choose);
    box.setEscapeButton(QMessageBox::Close);
    box.exec();
    // Close, Escape or the window's close button leave clickedButton other than choose, which
    // gives the empty string the interface promises.
    if (box.clickedButton() != choose)
        return {};
    // Cancelling the folder dialog yields an empty QString, which also reads as giving up.
    return QFileDialog::getExistingDirectory(owner, "Choose the folder that holds PVSeriesFirmwareUpdater.ini",
                                             QString::fromStdString(startFolder))
        .toStdString();
}
