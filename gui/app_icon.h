// The program's icon, drawn at start rather than shipped as an image file.
#pragma once

#include <QIcon>

QIcon AppIcon();
