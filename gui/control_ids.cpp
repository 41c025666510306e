#include "gui/control_ids.h"

QWidget* FindControl(const QWidget* parent, int id)
{
    for (QWidget* child : parent->findChildren<QWidget*>()) {
        // Controls of a box the dialog owns (the About box) are not its own.
        if (child->window() != parent->window())
            continue;
        const QVariant value = child->property(kControlIdProperty);
        if (value.isValid() && value.toInt() == id)
            return child;
    }
    return nullptr;
}
