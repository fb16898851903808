/*
 * Takes a Google client file picked by the user, checks it and copies it to
 * config::CREDENTIALS_FILE. The dialog is only the front of this work: a click on its main button
 * asks the desktop for a path and hands it to install_client_secrets, which reads the file, parses
 * it and only then writes. Failures travel back as exceptions whose Spanish text the dialog shows
 * in its error label, so the installing code touches no widget. Nothing is kept between attempts,
 * and a refused file can be followed by another one in the same dialog.
 */
#include "app/credentials_assistant.h"

#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "app/desktop_services.h"
#include "app/local_path.h"
#include "app/ui_style.h"
#include "config/config.h"
#include "config/files.h"
#include "drive_service/wire_format.h"

namespace app {

namespace {

namespace fs = std::filesystem;

// A client file is well under a kilobyte; anything this large is some other file.
constexpr std::uintmax_t LARGEST_CLIENT_FILE = 1024 * 1024;

// Returns the whole content or throws with a text fit for the user. The one error variable serves
// two calls: file_size resets it when it succeeds, so from there on it tells only whether the size
// could be read.
std::string read_chosen_file(const fs::path& chosen) {
    std::error_code error;
    if (!fs::is_regular_file(chosen, error))
        throw std::runtime_error("El archivo elegido no existe o no es un archivo.");
    // On failure this returns the largest possible number, so the size is compared only when error
    // is clear; otherwise an unreadable file would be reported as too large.
    const std::uintmax_t size = fs::file_size(chosen, error);
    // The limit itself still passes: 1048576 bytes are accepted, 1048577 are refused. The check
    // comes before the read so that a huge file is never loaded into memory.
    if (!error && size > LARGEST_CLIENT_FILE) {
        throw std::runtime_error(
            "El archivo elegido es demasiado grande para ser un archivo de credenciales.");
    }
    std::optional<std::string> text = config::read_file(chosen);
    // A size that could not be read counts as a failed read even when the content arrived, because
    // the limit was not checked.
    if (error || !text)
        throw std::runtime_error("No se pudo leer el archivo elegido.");
    // The text lives inside the optional, so a plain return would copy it; the move hands over its
    // buffer.
    return std::move(*text);
}

// The downloads location can name a folder that does not exist, or be empty; in both cases isDir()
// is false and the chooser starts in the home folder.
QString chooser_folder() {
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return QFileInfo(downloads).isDir() ? downloads : QDir::homePath();
}

// A paragraph of the assistant: wrapped, and selectable so the steps can be copied.
QLabel* make_text(QWidget* parent, const QString& name, const QString& text, const QFont& font,
                  const QString& text_colour) {
    QLabel* label = make_label(parent, name, text, font, text_colour, colour::BACKGROUND);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

// The text that was parsed is the text that is written: the chosen file is read once, so a change
// to it after the check cannot reach the copy.
void install_client_secrets(const fs::path& chosen) {
    // The same reading the connection does: what it would refuse is refused here, before any
    // copy exists.
    const std::string text = read_chosen_file(chosen);
    // The result is not used; the call is here for the exception it throws on a file that cannot
    // serve, which leaves this function before the folder is touched.
    drive_service::parse_client_secrets(text);

    const fs::path folder = config::CREDENTIALS_FILE.parent_path();
    // Throws on each call, so the code after a call to it does not run. It puts the destination
    // path in front of the cause, which the lower-level errors need not mention.
    const auto fail = [](const std::string& what) {
        throw std::runtime_error("No se pudo guardar el archivo de credenciales en " +
                                 config::CREDENTIALS_FILE.string() + ": " + what + ".");
    };
    std::error_code error;
    // Permissions are narrowed only on a folder created here; one that already exists keeps its
    // own. create_directories may also create missing parents, but only the last folder gets
    // owner-only access. If either step fails, the copy is not attempted.
    if (!fs::is_directory(folder, error)) {
        fs::create_directories(folder, error);
        if (!error)
            fs::permissions(folder, fs::perms::owner_all, error);
        if (error)
            fail("no se pudo crear la carpeta");
    }
    // Filesystem errors derive from std::runtime_error too, so they also leave here with the
    // destination path added.
    try {
        config::replace_file(config::CREDENTIALS_FILE, text,
                             fs::perms::owner_read | fs::perms::owner_write);
    } catch (const std::runtime_error& problem) {
        fail(problem.what());
    }
}

// Returns while the dialog is still open, so the outcome arrives only through on_installed, which
// may be empty. The dialog is on the heap and deletes itself and its child widgets once closed.
void show_credentials_assistant(QWidget* parent, std::function<void()> on_installed) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName("credentials_assistant");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle("Archivo de credenciales de Google");
    dialog->setFixedWidth(500);
    set_colours(dialog, colour::TEXT, colour::BACKGROUND);

    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(8);
    layout->addWidget(make_text(dialog, "assistant_heading",
                                "Falta el archivo de credenciales de Google", ui_font(12, true),
                                colour::TEXT));
    layout->addWidget(make_text(
        dialog, "assistant_intro",
        "Selloria se conecta a su Google Drive como una aplicacion de escritorio registrada por "
        "usted. El registro es un archivo JSON (\"client secret\") que Google Cloud Console "
        "entrega una sola vez. Para obtenerlo:",
        ui_font(9), colour::TEXT));
    layout->addWidget(make_text(
        dialog, "assistant_steps",
        "1. Cree un proyecto en Google Cloud Console (console.cloud.google.com).\n"
        "2. En \"APIs y servicios\", habilite la API de Google Drive.\n"
        "3. Configure la pantalla de consentimiento OAuth y agregue su cuenta como usuario de "
        "prueba.\n"
        "4. En \"Credenciales\", cree un ID de cliente OAuth de tipo \"App de escritorio\" "
        "(Desktop app).\n"
        "5. Descargue su archivo JSON y eligalo con el boton de abajo.",
        ui_font(9), colour::TEXT));
    layout->addWidget(
        make_text(dialog, "assistant_destination",
                  QString("Se guardara una copia, visible solo para su usuario, en:\n%1")
                      .arg(QString::fromStdString(config::CREDENTIALS_FILE.string())),
                  ui_font(8), colour::NEUTRAL));
    // Created empty and hidden, so it takes no room in the layout until a file is refused.
    QLabel* problem = make_text(dialog, "assistant_error", {}, ui_font(9, true), colour::FAILURE);
    problem->hide();
    layout->addWidget(problem);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    QPushButton* cancel = make_button(dialog, "btn_cancel_assistant", "Cancelar", ui_font(10));
    style_flat_button(cancel, colour::LIGHT, colour::TEXT, 16, 6);
    QPushButton* choose = make_button(dialog, "btn_choose_credentials",
                                      "Elegir archivo de credenciales...", ui_font(10, true));
    choose->setDefault(true);
    style_flat_button(choose, colour::PRIMARY, colour::WHITE, 16, 6, colour::PRIMARY_ACTIVE,
                      colour::WHITE);
    buttons->addWidget(cancel);
    buttons->addWidget(choose);
    layout->addSpacing(4);
    layout->addLayout(buttons);

    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // The dialog is the context object, so the connection ends with it and the captured widget
    // pointers are not used after their deletion. The callback is moved into the lambda because
    // this function returns before any click.
    QObject::connect(choose, &QPushButton::clicked, dialog,
                     [dialog, problem, on_installed = std::move(on_installed)] {
                         const QString path = desktop().open_file_name(
                             dialog, "Elegir archivo de credenciales", chooser_folder(),
                             "Archivos JSON (*.json);;Todos los archivos (*)");
                         // An empty path means the file dialog was cancelled: the assistant stays
                         // open, with any earlier error text still showing.
                         if (path.isEmpty())
                             return;
                         try {
                             // Any refusal, from reading to writing, ends in the same label and
                             // replaces the previous message; the dialog stays open for another
                             // try.
                             install_client_secrets(local_path(path));
                         } catch (const std::exception& error) {
                             problem->setText(QString::fromUtf8(error.what()));
                             problem->show();
                             return;
                         }
                         // The dialog closes first, so a window opened by the callback does not
                         // appear behind a modal one. Its deletion is deferred to the event loop,
                         // which keeps this lambda and its captured callback alive for the call
                         // that follows.
                         dialog->accept();
                         if (on_installed)
                             on_installed();
                     });
    // The keyboard starts on the assistant's main action; Enter chooses the file, Esc cancels.
    choose->setFocus(Qt::OtherFocusReason);
    dialog->open();
    // Repeated after opening, so the focus ends on this button whatever showing the dialog did
    // with it.
    choose->setFocus(Qt::OtherFocusReason);
}

}  // namespace app
