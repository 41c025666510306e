// Control ids of the dialogs. Each control carries its id in the property
// "controlId" and a readable objectName, so that it can be found by either.
#pragma once

#include <QWidget>

inline constexpr int kOkId = 1;  // "Close" in the main dialog, "OK" in the About box
inline constexpr int kSerialEditId = 1005;
inline constexpr int kFirmwareEditId = 1007;
inline constexpr int kStatusListId = 1008;
inline constexpr int kUpdateButtonId = 1009;
inline constexpr int kScanButtonId = 1012;
inline constexpr int kBootEditId = 1013;
inline constexpr int kResetButtonId = 1014;
inline constexpr int kProgressBarId = 1121;
inline constexpr int kStepLabelId = 1122;
inline constexpr int kWarningLabelId = 1123;
inline constexpr int kAboutVersionId = 1123;
// The outcome of the last update, under the warning line; kept until the next
// update starts.
inline constexpr int kResultLabelId = 1124;

inline constexpr const char* kControlIdProperty = "controlId";

inline void TagControl(QWidget* control, const char* name, int id)
{
    control->setObjectName(name);
    control->setProperty(kControlIdProperty, id);
}

// The child of parent with the given control id, or null.
QWidget* FindControl(const QWidget* parent, int id);
