// "Sello digital": the dialog that chooses the issuer's certificate (.p12 / .pfx), takes its
// password (kept in the desktop keyring by the engine, never in a file beside the settings when a
// keyring is there) and an optional timestamp service, shows the holder, the issuer and the
// validity dates, and warns when the certificate is near its end or not for signing.
#pragma once

#include <QDialog>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace app {

class SelloriaApp;

// The "Sello digital" button at the end of the issuer's row (the seal names the issuer; the
// header has no room left at the window's width), which opens the dialog.
void add_seal_button(SelloriaApp& app, QWidget* row, QHBoxLayout* row_layout);

class SealDialog : public QDialog {
  public:
    explicit SealDialog(QWidget* parent);

    QLineEdit* certificate_path = nullptr;
    QLineEdit* password = nullptr;
    QLineEdit* timestamp_url = nullptr;
    QLabel* details = nullptr;
    QPushButton* btn_choose = nullptr;
    QPushButton* btn_check = nullptr;
    QPushButton* btn_save = nullptr;
    QPushButton* btn_remove = nullptr;

  private:
    void _choose();
    // Reads the certificate and shows what it says; false when it cannot be read.
    bool _check();
    // Reads the certificate with what is typed and shows its holder when it opens; says
    // nothing of a wrong password, which may still be being typed.
    void _check_quietly();
    void _save();
    void _remove();

    QTimer* quiet_check_ = nullptr;
};

}  // namespace app
