/*
 * Builds the About box: one row of the icon, the version line shown as plain text, and a default
 * OK button that accepts the dialog.
 */
#include "gui/about_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/update_engine.h"
#include "gui/app_icon.h"
#include "gui/control_ids.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle("About PVSeriesFirmwareUpdater");
    setWindowIcon(AppIcon());

    auto* icon = new QLabel(this);
    icon->setPixmap(AppIcon().pixmap(32, 32));

    auto* version = new QLabel(kVersionString, this);
    version->setTextFormat(Qt::PlainText);
    // Its id equals the main dialog's warning label's id; FindControl keeps the two apart by
    // comparing windows.
    TagControl(version, "versionLabel", kAboutVersionId);

    auto* ok = new QPushButton("OK", this);
    ok->setDefault(true);
    TagControl(ok, "okButton", kOkId);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addWidget(version, 1);
    row->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    // A fixed size makes the dialog take the row's own size.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}
