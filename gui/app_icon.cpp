/*
 * Paints the program icon at 16, 32 and 48 pixels and puts the three pixmaps into one QIcon, each
 * drawn at its own size.
 */
#include "gui/app_icon.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

namespace {

// A reader seen from the front: a dark housing with a document slot and the
// series letters.
QPixmap DrawIcon(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Coordinates are on a 32-unit grid: at size 16 a unit is 0.5 pixels, so the housing starts at
    // (0.5, 2).
    const qreal unit = size / 32.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x4e, 0x79));
    painter.drawRoundedRect(QRectF(1 * unit, 4 * unit, 30 * unit, 24 * unit), 4 * unit, 4 * unit);
    painter.setBrush(QColor(0xe8, 0xee, 0xf4));
    painter.drawRect(QRectF(5 * unit, 8 * unit, 22 * unit, 3 * unit));
    QFont font;
    font.setBold(true);
    // At size 16 this gives 6-pixel letters.
    font.setPixelSize(qMax(1, static_cast<int>(12 * unit)));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(1 * unit, 12 * unit, 30 * unit, 15 * unit), Qt::AlignCenter, "PV");
    return pixmap;
}

}  // namespace

QIcon AppIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48})
        icon.addPixmap(DrawIcon(size));
    return icon;
}
