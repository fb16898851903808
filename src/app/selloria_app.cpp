#include "app/selloria_app.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>
#include <initializer_list>
#include <utility>

#include "app/announcement.h"
#include "app/batch_window.h"
#include "app/desktop_services.h"
#include "app/document_drop.h"
#include "app/expiry_field.h"
#include "app/seal_dialog.h"
#include "app/ui_style.h"
#include "drive_service/http_client.h"
#include "pdf_processor/office_converter.h"

namespace app {

namespace {

// Entries: a one-pixel solid border, 3 pixels above and below the text (the line edit keeps one
// pixel of its own inside the padding), and "*" as the mask. Set on the window's central widget
// before any entry exists: a line edit reads its mask character when it is created.
const QString ENTRY_STYLE =
    "QLineEdit { border: 1px solid palette(dark); padding: 2px 1px;"
    " lineedit-password-character: 42; }";

}  // namespace

SelloriaApp::SelloriaApp(QMainWindow* root, std::string drive_api_root) : root(root) {
    root->setWindowTitle("Selloria DEMO - Documentos Verificables con QR");
    // Fixed size keeps the position main() gave the window.
    root->setFixedSize(620, 650);
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, QColor(colour::BACKGROUND));
    root->setPalette(palette);

    drive_api_root_ = drive_api_root;
    session = std::make_shared<issuing::DriveSession>(std::move(drive_api_root));
    drive = &session->drive();
    issued_documents = &session->issued();
    drive->set_browser_opener(open_in_browser);
    selected_file.reset();
    current_drive_link.reset();
    settings = config::load_settings();

    _build_ui();

    // The session speaks from any thread; the window answers on its own.
    const auto post = [this](auto work) {
        QMetaObject::invokeMethod(&session_events_, std::move(work), Qt::QueuedConnection);
    };
    session_listener_ = session->add_listener(
        {[post, this](const std::string&) { post([this] { _drive_authorization_lost(); }); },
         [post, this](const issuing::Settlement& settlement) {
             post([this, settlement] { _show_settlement(settlement); });
         },
         [post, this] { post([this] { _drive_changed(); }); }});

    const std::string company = settings.company();
    if (!company.empty())
        company_var->setText(QString::fromStdString(company));
}

SelloriaApp::~SelloriaApp() {
    session->remove_listener(session_listener_);
}

bool SelloriaApp::running() const {
    const std::optional<issuing::DriveUse> holder = session->holder();
    return holder == issuing::DriveUse::single_run || holder == issuing::DriveUse::queue_run;
}

void SelloriaApp::_build_ui() {
    auto* central = new QWidget(root);
    central->setObjectName("central");
    central->setStyleSheet(ENTRY_STYLE);
    auto* window_layout = new QVBoxLayout(central);
    window_layout->setContentsMargins(0, 0, 0, 0);
    window_layout->setSpacing(0);
    root->setCentralWidget(central);

    // Header bar: a fixed 56 pixels whatever its labels need. The title at the left; at the
    // right the header's buttons in one line and the Drive state under them, so every text
    // fits its width whole in the 620 pixels (one line of buttons, title and state side by side
    // would need more).
    QFrame* header = make_frame(central, "header_bar", colour::HEADER);
    header->setFixedHeight(56);
    QHBoxLayout* header_layout = row_layout(header);
    header_layout->addSpacing(20);
    QLabel* title = make_label(header, "title_label", "Selloria DEMO", ui_font(16, true),
                               colour::TITLE, colour::HEADER);
    title->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    header_layout->addWidget(title);
    header_layout->addSpacing(20);
    header_layout->addStretch(1);
    auto* header_right = new QVBoxLayout;
    header_right->setContentsMargins(0, 0, 0, 0);
    header_right->setSpacing(3);
    header_right->addStretch(1);
    auto* header_buttons = new QHBoxLayout;
    header_buttons->setContentsMargins(0, 0, 0, 0);
    header_buttons->setSpacing(0);
    header_buttons->addStretch(1);
    add_batch_button(*this, header, header_buttons);
    btn_history = make_button(header, "btn_history", "Documentos emi&tidos", ui_font(9));
    style_flat_button(btn_history, colour::TEXT, colour::LIGHT, 10, 4, colour::MUTED,
                      colour::WHITE);
    btn_history->setToolTip("Documentos emitidos (Ctrl+H)");
    header_buttons->addWidget(btn_history);
    header_right->addLayout(header_buttons);
    drive_status = make_label(header, "drive_status", "Drive: No conectado", ui_font(9),
                              colour::DISCONNECTED, colour::HEADER);
    drive_status->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    header_right->addWidget(drive_status, 0, Qt::AlignRight);
    header_right->addStretch(1);
    header_layout->addLayout(header_right);
    header_layout->addSpacing(20);
    window_layout->addWidget(header);

    // The main area scrolls where the screen leaves the window less than its height (small
    // screens, scaling); at full size it fills the window exactly and no bar shows.
    auto* scroll = new QScrollArea(central);
    scroll->setObjectName("main_scroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // Not a Tab stop of its own: the focus moves between its controls, and it scrolls to show
    // each.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QFrame* main_area = make_frame(scroll, "main_area", colour::BACKGROUND);
    auto* main_layout = new QVBoxLayout(main_area);
    main_layout->setContentsMargins(20, 15, 20, 15);
    main_layout->setSpacing(0);
    scroll->setWidget(main_area);
    window_layout->addWidget(scroll, 1);

    // 1. Issuer.
    QGroupBox* section_1 = make_section(main_area, "section_1", " 1. Datos del emisor ");
    QFrame* company_row = make_frame(section_1, "company_row", colour::BACKGROUND);
    QHBoxLayout* company_layout = row_layout(company_row);
    QLabel* company_label = make_field_label(company_row, "company_label", "&Empresa:");
    company_layout->addWidget(company_label);
    company_var = make_entry(company_row, "company_var", false);
    company_label->setBuddy(company_var);
    company_layout->addWidget(company_var, 1);
    add_seal_button(*this, company_row, company_layout);
    section_1->layout()->addWidget(company_row);
    static_cast<QVBoxLayout*>(section_1->layout())->addSpacing(2);
    section_1->layout()->addWidget(make_hint(
        section_1, "company_hint", "Nombre de la empresa o persona que emite los documentos"));
    main_layout->addWidget(section_1);
    main_layout->addSpacing(10);

    // 2. Google Drive.
    QGroupBox* section_2 = make_section(main_area, "section_2", " 2. Conexion a Google Drive ");
    auto* section_2_layout = static_cast<QVBoxLayout*>(section_2->layout());
    btn_connect = make_button(section_2, "btn_connect", "&Conectar con Google Drive", ui_font(10));
    style_flat_button(btn_connect, colour::PRIMARY, colour::WHITE, 16, 6, colour::PRIMARY_ACTIVE,
                      colour::WHITE);
    section_2_layout->addWidget(btn_connect, 0, Qt::AlignLeft);
    section_2_layout->addSpacing(4);
    section_2_layout->addWidget(make_hint(
        section_2, "drive_hint", "Se abre el navegador para autorizar (solo la primera vez)"));
    main_layout->addWidget(section_2);
    main_layout->addSpacing(10);

    // 3. Word document.
    QGroupBox* section_3 = make_section(main_area, "section_3", " 3. Documento Word ");
    QFrame* file_row = make_frame(section_3, "file_row", colour::BACKGROUND);
    QHBoxLayout* file_layout = row_layout(file_row);
    file_label = make_label(file_row, "file_label", "Ningun archivo seleccionado", ui_font(9),
                            colour::HINT, colour::BACKGROUND);
    file_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    file_layout->addWidget(file_label, 1);
    btn_browse = make_button(file_row, "btn_browse", "&Seleccionar archivo", ui_font(9));
    style_flat_button(btn_browse, colour::LIGHT, colour::TEXT, 12, 4);
    file_layout->addWidget(btn_browse);
    section_3->layout()->addWidget(file_row);
    main_layout->addWidget(section_3);
    main_layout->addSpacing(10);

    // 4. Passwords.
    QGroupBox* section_4 = make_section(main_area, "section_4", " 4. Contrasena del documento ");
    auto* section_4_layout = static_cast<QVBoxLayout*>(section_4->layout());
    QFrame* password_row = make_frame(section_4, "password_row", colour::BACKGROUND);
    QHBoxLayout* password_layout = row_layout(password_row);
    QLabel* password_label = make_field_label(password_row, "password_label", "Contr&asena:");
    password_layout->addWidget(password_label);
    entry_password = make_entry(password_row, "entry_password", true);
    password_label->setBuddy(entry_password);
    password_layout->addWidget(entry_password, 1);
    password_layout->addSpacing(6);
    show_pw = new QCheckBox("&Ver", password_row);
    show_pw->setObjectName("show_pw");
    show_pw->setFont(ui_font(8));
    // The section's title colour must not reach the box: its text keeps the toolkit's colour.
    set_colours(show_pw, QApplication::palette().color(QPalette::WindowText).name(),
                colour::BACKGROUND);
    password_layout->addWidget(show_pw);
    section_4_layout->addWidget(password_row);
    section_4_layout->addSpacing(6);
    QFrame* password2_row = make_frame(section_4, "password2_row", colour::BACKGROUND);
    QHBoxLayout* password2_layout = row_layout(password2_row);
    QLabel* password2_label = make_field_label(password2_row, "password2_label", "Con&firmar:");
    password2_layout->addWidget(password2_label);
    entry_password2 = make_entry(password2_row, "entry_password2", true);
    password2_label->setBuddy(entry_password2);
    password2_layout->addWidget(entry_password2, 1);
    password2_layout->addSpacing(6);
    expiry_field = new ExpiryField(password2_row);
    password2_layout->addWidget(expiry_field);
    section_4_layout->addWidget(password2_row);
    section_4_layout->addSpacing(2);
    // Beyond 32 bytes some PDF readers refuse the password (those built on poppler 22), though
    // the document is sound; the run still goes ahead.
    password_length_hint =
        make_hint(section_4, "password_length_hint",
                  "Con mas de 32 bytes, algunos visores de PDF no aceptan esta contrasena.");
    // Not one of the layout's hints: it warns, so it reads at 4.5:1.
    set_colours(password_length_hint, colour::QUIET_TEXT, colour::BACKGROUND);
    password_length_hint->hide();
    section_4_layout->addWidget(password_length_hint);
    main_layout->addWidget(section_4);
    main_layout->addSpacing(10);

    // Process button and the result row under it.
    main_layout->addSpacing(5);
    btn_process = make_button(main_area, "btn_process", "&Procesar documento", ui_font(12, true));
    style_flat_button(btn_process, colour::PRIMARY, colour::WHITE, 20, 10, colour::PRIMARY_ACTIVE,
                      colour::WHITE);
    main_layout->addWidget(btn_process);
    main_layout->addSpacing(10);

    main_layout->addSpacing(5);
    result_row = make_frame(main_area, "result_row", colour::BACKGROUND);
    QHBoxLayout* result_layout = row_layout(result_row);
    // The result buttons sit in the row's layout from the start, hidden: showing them is all
    // it takes to place them (print and share at the left, new-document at the right).
    btn_open_print =
        make_button(result_row, "btn_open_print", "&Imprimir documento", ui_font(12, true));
    style_flat_button(btn_open_print, colour::SUCCESS, colour::WHITE, 20, 10,
                      colour::SUCCESS_ACTIVE, colour::WHITE);
    btn_share = make_button(result_row, "btn_share", "C&ompartir", ui_font(12, true));
    style_flat_button(btn_share, colour::PRIMARY, colour::WHITE, 20, 10, colour::PRIMARY_ACTIVE,
                      colour::WHITE);
    btn_new = make_button(result_row, "btn_new", "&Nuevo documento", ui_font(11));
    style_flat_button(btn_new, colour::LIGHT, colour::TEXT, 16, 10);
    result_layout->addWidget(btn_open_print);
    result_layout->addSpacing(8);
    result_layout->addWidget(btn_share);
    result_layout->addStretch(1);
    result_layout->addWidget(btn_new);
    for (QPushButton* button : {btn_open_print, btn_share, btn_new})
        button->hide();
    main_layout->addWidget(result_row);
    main_layout->addStretch(1);

    // What a screen reader says, and the keyboard's way through the window: the sections in
    // order, the process button and the result row, then the header's register button.
    root->setAccessibleName(root->windowTitle());
    name_for_readers(company_var, "Empresa",
                     "Nombre de la empresa o persona que emite los documentos");
    name_for_readers(btn_history, "Documentos emitidos",
                     "Abre el registro de los documentos emitidos (Ctrl+H)");
    // The Drive state and the chosen file are read by their text (a label without a name of its
    // own is named by what it shows, and tells a reader when that changes).
    name_for_readers(drive_status, {}, "Estado de Google Drive");
    name_for_readers(btn_connect, "Conectar con Google Drive",
                     "Se abre el navegador para autorizar (solo la primera vez)");
    name_for_readers(file_label, {}, "Documento seleccionado");
    name_for_readers(btn_browse, "Seleccionar archivo",
                     "Elige el documento Word (.docx o .doc) que se va a proteger");
    name_for_readers(entry_password, "Contrasena",
                     "Contrasena con la que se abrira el documento PDF protegido");
    name_for_readers(show_pw, "Ver contrasenas", "Muestra u oculta el texto de las contrasenas");
    name_for_readers(entry_password2, "Confirmar contrasena", "Repita la misma contrasena");
    name_for_readers(btn_process, "Procesar documento",
                     QString::fromStdString(config::output_location_text()));
    btn_process->setToolTip(QString::fromStdString(config::output_location_text()));
    name_for_readers(btn_open_print, "Imprimir documento",
                     "Abre la copia sin contrasena del ultimo documento, para imprimirla");
    name_for_readers(btn_share, "Compartir", "Comparte el enlace del ultimo documento en Drive");
    name_for_readers(btn_new, "Nuevo documento", "Deja el formulario listo para otro documento");
    QWidget* btn_batch = root->findChild<QPushButton*>(QStringLiteral("btn_batch"));
    QWidget* btn_seal = root->findChild<QPushButton*>(QStringLiteral("btn_seal"));
    QWidget* previous = company_var;
    for (QWidget* next : std::initializer_list<QWidget*>{
             btn_seal, btn_connect, btn_browse, entry_password, show_pw, entry_password2,
             expiry_field->enabled, expiry_field->date, btn_process, btn_open_print, btn_share,
             btn_new, btn_batch, btn_history}) {
        QWidget::setTabOrder(previous, next);
        previous = next;
    }
    company_var->setFocus(Qt::OtherFocusReason);

    QObject::connect(btn_connect, &QPushButton::clicked, root, [this] { _connect_drive(); });
    QObject::connect(btn_browse, &QPushButton::clicked, root, [this] { _browse_file(); });
    // The box's state, however it changed (a click, Alt+V, a screen reader's toggle), decides.
    QObject::connect(show_pw, &QCheckBox::toggled, root, [this] { _toggle_pw(); });
    QObject::connect(btn_process, &QPushButton::clicked, root, [this] { _start_processing(); });
    QObject::connect(btn_open_print, &QPushButton::clicked, root, [this] { _open_printable(); });
    QObject::connect(btn_share, &QPushButton::clicked, root, [this] { _open_share(); });
    QObject::connect(btn_new, &QPushButton::clicked, root, [this] { _reset_form(); });
    QObject::connect(btn_history, &QPushButton::clicked, root, [this] { _open_history(); });
    QObject::connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_H), root), &QShortcut::activated,
                     root, [this] { _open_history(); });
    QObject::connect(entry_password, &QLineEdit::textChanged, root,
                     [this] { _update_password_hint(); });
    new DocumentDropFilter(
        root, [this] { return !running(); }, [this](const QString& path) { _choose_file(path); });

    result_buttons_visible = false;
    printable_path.reset();
    progress_modal = nullptr;
    log_text = nullptr;
}

void SelloriaApp::_toggle_pw() {
    const auto mode = show_pw->isChecked() ? QLineEdit::Normal : QLineEdit::Password;
    entry_password->setEchoMode(mode);
    entry_password2->setEchoMode(mode);
}

void SelloriaApp::_browse_file() {
    const QString home = QDir::homePath();
    const QString documents = QDir(home).filePath("Documents");
    const QString folder = QFileInfo(documents).isDir() ? documents : home;
    const QString path = desktop().open_file_name(
        root, "Seleccionar documento Word", folder,
        "Documentos Word (*.docx);;Documentos Word 97-2003 (*.doc);;Todos los archivos (*.*)");
    if (!path.isEmpty())
        _choose_file(path);
}

void SelloriaApp::_choose_file(const QString& path) {
    selected_file = path;
    // A run is near: the office suite gets ready unless it already is.
    pdf_processor::warm_up_office();
    // And Drive's connection (closed after a long idle time), opened in the background. The ids
    // are not asked for here: a request may wait a minute, and this is the interface thread;
    // the run's worker asks for them when none is left.
    if (drive_connected())
        drive_service::open_connection_ahead(drive_api_root_ + "/");
    const QString name = QFileInfo(path).fileName();
    file_label->setText(name);
    set_colours(file_label, colour::TEXT, colour::BACKGROUND);
    announce(root, "Archivo seleccionado: " + name);
    _log("Archivo seleccionado: " + name);
}

void SelloriaApp::_update_password_hint() {
    password_length_hint->setVisible(password_var().trimmed().toUtf8().size() > 32);
}

QString SelloriaApp::password_var() const {
    return entry_password->text();
}

QString SelloriaApp::password2_var() const {
    return entry_password2->text();
}

}  // namespace app
