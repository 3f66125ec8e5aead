// The program's compiled-in resources (the icon images of res/vellumin.qrc).
#pragma once

#include <QIcon>

namespace vellumin::app {

// Icon 128: the 32x32 and 16x16 images.
QIcon MainIcon();

}  // namespace vellumin::app
