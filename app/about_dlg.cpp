#include "app/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "app/resources.h"

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent), m_controls(vellumin::app::BuildDialog(*this, vellumin::res::kAboutBox)) {
    const QIcon icon = vellumin::app::MainIcon();
    setWindowIcon(icon);
    for (const auto& control : m_controls.owned) {
        // The one label without text is the icon; like a static icon control it takes the
        // image's own size at the template's position.
        if (auto* label = qobject_cast<QLabel*>(control.get()); label && label->text().isEmpty()) {
            label->setPixmap(icon.pixmap(32, 32));
            label->resize(32, 32);
        }
    }
    auto* ok = qobject_cast<QPushButton*>(m_controls.byId.at(vellumin::res::kIdOk));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    ok->setFocus();
}

CAboutDlg::~CAboutDlg() = default;
