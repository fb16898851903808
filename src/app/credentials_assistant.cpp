#include "app/credentials_assistant.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "app/desktop_services.h"
#include "app/ui_style.h"
#include "config/config.h"
#include "drive_service/wire_format.h"

namespace app {

namespace {

namespace fs = std::filesystem;

// A client file is well under a kilobyte; anything this large is some other file.
constexpr std::uintmax_t LARGEST_CLIENT_FILE = 1024 * 1024;

const QString BACKGROUND = "#f8fafc";
const QString TEXT = "#1e293b";
const QString HINT_TEXT = "#64748b";
const QString ERROR_TEXT = "#dc2626";

std::string read_chosen_file(const fs::path& chosen) {
    std::error_code error;
    if (!fs::is_regular_file(chosen, error))
        throw std::runtime_error("El archivo elegido no existe o no es un archivo.");
    const std::uintmax_t size = fs::file_size(chosen, error);
    if (error)
        throw std::runtime_error("No se pudo leer el archivo elegido.");
    if (size > LARGEST_CLIENT_FILE) {
        throw std::runtime_error(
            "El archivo elegido es demasiado grande para ser un archivo de credenciales.");
    }
    std::ifstream file(chosen, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof())
        throw std::runtime_error("No se pudo leer el archivo elegido.");
    return text;
}

// Writes text to target through a new owner-only temporary file beside it, renamed over target,
// so no reader sees it partial or open to others.
void write_owner_only(const fs::path& target, const std::string& text) {
    const auto fail = [&] {
        throw std::runtime_error("No se pudo guardar el archivo de credenciales en " +
                                 target.string() + ".");
    };
    std::string temporary = target.string() + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        fail();
    bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    const char* next = text.data();
    std::size_t left = text.size();
    while (written && left > 0) {
        const ssize_t count = ::write(fd, next, left);
        if (count < 0 && errno == EINTR)
            continue;
        written = count > 0;
        if (written) {
            next += count;
            left -= static_cast<std::size_t>(count);
        }
    }
    written = written && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        fail();
    }
}

QString chooser_folder() {
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return QFileInfo(downloads).isDir() ? downloads : QDir::homePath();
}

QLabel* make_text(QWidget* parent, const QString& name, const QString& text, const QFont& font,
                  const QString& colour) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setFont(font);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    set_colours(label, colour, BACKGROUND);
    return label;
}

}  // namespace

void install_client_secrets(const fs::path& chosen) {
    // The same reading the connection does: what it would refuse is refused here, before any
    // copy exists.
    const std::string text = read_chosen_file(chosen);
    drive_service::parse_client_secrets(text);

    const fs::path folder = config::CREDENTIALS_FILE.parent_path();
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        fs::create_directories(folder, error);
        if (!error)
            fs::permissions(folder, fs::perms::owner_all, error);
        if (error) {
            throw std::runtime_error("No se pudo crear la carpeta de credenciales " +
                                     folder.string() + ".");
        }
    }
    write_owner_only(config::CREDENTIALS_FILE, text);
}

void show_credentials_assistant(QWidget* parent, std::function<void()> on_installed) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName("credentials_assistant");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle("Archivo de credenciales de Google");
    dialog->setFixedWidth(500);
    set_colours(dialog, TEXT, BACKGROUND);

    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(8);
    layout->addWidget(make_text(dialog, "assistant_heading",
                                "Falta el archivo de credenciales de Google", ui_font(12, true),
                                TEXT));
    layout->addWidget(make_text(
        dialog, "assistant_intro",
        "Selloria se conecta a su Google Drive como una aplicacion de escritorio registrada por "
        "usted. El registro es un archivo JSON (\"client secret\") que Google Cloud Console "
        "entrega una sola vez. Para obtenerlo:",
        ui_font(9), TEXT));
    layout->addWidget(make_text(
        dialog, "assistant_steps",
        "1. Cree un proyecto en Google Cloud Console (console.cloud.google.com).\n"
        "2. En \"APIs y servicios\", habilite la API de Google Drive.\n"
        "3. Configure la pantalla de consentimiento OAuth y agregue su cuenta como usuario de "
        "prueba.\n"
        "4. En \"Credenciales\", cree un ID de cliente OAuth de tipo \"App de escritorio\" "
        "(Desktop app).\n"
        "5. Descargue su archivo JSON y eligalo con el boton de abajo.",
        ui_font(9), TEXT));
    layout->addWidget(
        make_text(dialog, "assistant_destination",
                  QString("Se guardara una copia, visible solo para su usuario, en:\n%1")
                      .arg(QString::fromStdString(config::CREDENTIALS_FILE.string())),
                  ui_font(8), HINT_TEXT));
    QLabel* problem = make_text(dialog, "assistant_error", {}, ui_font(9, true), ERROR_TEXT);
    problem->hide();
    layout->addWidget(problem);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* cancel = new QPushButton("Cancelar", dialog);
    cancel->setObjectName("btn_cancel_assistant");
    cancel->setFont(ui_font(10));
    cancel->setCursor(Qt::PointingHandCursor);
    style_flat_button(cancel, "#e2e8f0", TEXT, 16, 6);
    auto* choose = new QPushButton("Elegir archivo de credenciales...", dialog);
    choose->setObjectName("btn_choose_credentials");
    choose->setFont(ui_font(10, true));
    choose->setCursor(Qt::PointingHandCursor);
    choose->setDefault(true);
    style_flat_button(choose, "#3b82f6", "white", 16, 6, "#2563eb", "white");
    buttons->addWidget(cancel);
    buttons->addWidget(choose);
    layout->addSpacing(4);
    layout->addLayout(buttons);

    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(choose, &QPushButton::clicked, dialog,
                     [dialog, problem, on_installed = std::move(on_installed)] {
                         const QString path = desktop().open_file_name(
                             dialog, "Elegir archivo de credenciales", chooser_folder(),
                             "Archivos JSON (*.json);;Todos los archivos (*)");
                         if (path.isEmpty())
                             return;
                         try {
                             install_client_secrets(fs::path(path.toStdU16String()));
                         } catch (const std::exception& error) {
                             problem->setText(QString::fromUtf8(error.what()));
                             problem->show();
                             return;
                         }
                         dialog->accept();
                         if (on_installed)
                             on_installed();
                     });
    dialog->open();
}

}  // namespace app
