#include "app/resources.h"

// The resource file is compiled into a static library, whose initialiser the linker would drop
// unless something refers to it; Q_INIT_RESOURCE does, and must stand outside any namespace.
static void InitVelluminResources() {
    Q_INIT_RESOURCE(vellumin);
}

namespace vellumin::app {

QIcon MainIcon() {
    static const bool initialised = (InitVelluminResources(), true);
    static_cast<void>(initialised);
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/vellumin-32.png"), QSize(32, 32));
    icon.addFile(QStringLiteral(":/icons/vellumin-16.png"), QSize(16, 16));
    return icon;
}

}  // namespace vellumin::app
