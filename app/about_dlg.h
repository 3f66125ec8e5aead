// The About box (template 100): the icon, the program's name and version, one line on what it is,
// and a default OK button.
#pragma once

#include <QDialog>

#include "app/dialog_builder.h"
#include "app/placement.h"

class CAboutDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

  private:
    vellumin::app::BuiltDialog m_controls;
    vellumin::app::CentredPlacement m_placement{*this};
};
