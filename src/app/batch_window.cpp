#include "app/batch_window.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <atomic>
#include <fstream>
#include <thread>

#include "app/command_line.h"
#include "app/desktop_services.h"
#include "app/history_window.h"
#include "app/selloria_app.h"
#include "app/ui_style.h"
#include "drive_service/drive_service.h"
#include "issuing/issuer.h"
#include "issuing/sealing.h"

namespace app {

namespace {

enum Column { DOCUMENT, STATE, LINK };

QString state_text(const issuing::ItemOutcome& outcome) {
    switch (outcome.state) {
        case issuing::ItemState::queued:
            return QStringLiteral("En cola");
        case issuing::ItemState::working:
            return QStringLiteral("En proceso");
        case issuing::ItemState::issued:
            return QStringLiteral("Emitido");
        case issuing::ItemState::failed:
            return QStringLiteral("Error: ") + QString::fromStdString(outcome.error);
        case issuing::ItemState::cancelled:
            return QStringLiteral("Cancelado");
    }
    return {};
}

bool is_word_file(const QString& path) {
    return path.endsWith(QStringLiteral(".docx"), Qt::CaseInsensitive);
}

// A CSV field by RFC 4180: quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + "\"";
}

}  // namespace

void add_batch_button(SelloriaApp& app, QWidget* header, QHBoxLayout* header_layout) {
    QPushButton* button = make_button(header, QStringLiteral("btn_batch"),
                                      QStringLiteral("Varios documentos"), ui_font(9));
    style_flat_button(button, colour::TEXT, colour::LIGHT, 10, 4, colour::MUTED, colour::WHITE);
    name_for_readers(button, QStringLiteral("Varios documentos"),
                     QStringLiteral("Emite varios documentos Word de una vez, con una contrasena "
                                    "para todos o una lista de contrasenas"));
    header_layout->addWidget(button);
    header_layout->addSpacing(6);
    QObject::connect(button, &QPushButton::clicked, header, [&app] {
        auto* existing = app.root->findChild<BatchWindow*>(QStringLiteral("batch_window"));
        BatchWindow* window = existing != nullptr ? existing : new BatchWindow(app);
        window->show();
        window->raise();
        window->activateWindow();
    });
}

BatchWindow::BatchWindow(SelloriaApp& app) : QDialog(app.root), app_(app) {
    setObjectName(QStringLiteral("batch_window"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Varios documentos"));
    setAcceptDrops(true);
    resize(760, 520);

    auto* layout = new QVBoxLayout(this);
    auto* hint = new QLabel(
        QStringLiteral("Agregue documentos Word (o arrastrelos aqui) y elija sus contrasenas."),
        this);
    layout->addWidget(hint);

    auto* source_row = new QHBoxLayout;
    one_password = new QRadioButton(QStringLiteral("Una contrasena para todos"), this);
    one_password->setObjectName(QStringLiteral("one_password"));
    one_password->setChecked(true);
    list_passwords = new QRadioButton(QStringLiteral("Lista de contrasenas (CSV)"), this);
    list_passwords->setObjectName(QStringLiteral("list_passwords"));
    source_row->addWidget(one_password);
    source_row->addWidget(list_passwords);
    source_row->addStretch(1);
    layout->addLayout(source_row);

    auto* password_row = new QHBoxLayout;
    password = make_entry(this, QStringLiteral("batch_password"), true);
    password->setPlaceholderText(QStringLiteral("Contrasena"));
    password2 = make_entry(this, QStringLiteral("batch_password2"), true);
    password2->setPlaceholderText(QStringLiteral("Confirmar"));
    password_row->addWidget(password);
    password_row->addWidget(password2);
    layout->addLayout(password_row);

    auto* add_row = new QHBoxLayout;
    btn_add = new QPushButton(QStringLiteral("Agregar documento..."), this);
    btn_add->setObjectName(QStringLiteral("btn_batch_add"));
    btn_list = new QPushButton(QStringLiteral("Elegir lista..."), this);
    btn_list->setObjectName(QStringLiteral("btn_batch_list"));
    list_label = new QLabel(this);
    list_label->setObjectName(QStringLiteral("batch_list_label"));
    add_row->addWidget(btn_add);
    add_row->addWidget(btn_list);
    add_row->addWidget(list_label, 1);
    layout->addLayout(add_row);

    table = new QTableWidget(0, 3, this);
    table->setObjectName(QStringLiteral("batch_table"));
    table->setHorizontalHeaderLabels(
        {QStringLiteral("Documento"), QStringLiteral("Estado"), QStringLiteral("Enlace")});
    table->horizontalHeader()->setSectionResizeMode(STATE, QHeaderView::Stretch);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    layout->addWidget(table, 1);

    progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("batch_progress"));
    progress->setRange(0, 1);
    progress->setValue(0);
    layout->addWidget(progress);

    auto* buttons = new QHBoxLayout;
    btn_start = new QPushButton(QStringLiteral("Emitir todos"), this);
    btn_start->setObjectName(QStringLiteral("btn_batch_start"));
    btn_cancel = new QPushButton(QStringLiteral("Cancelar"), this);
    btn_cancel->setObjectName(QStringLiteral("btn_batch_cancel"));
    btn_retry = new QPushButton(QStringLiteral("Reintentar fallidos"), this);
    btn_retry->setObjectName(QStringLiteral("btn_batch_retry"));
    btn_export = new QPushButton(QStringLiteral("Exportar enlaces (CSV)..."), this);
    btn_export->setObjectName(QStringLiteral("btn_batch_export"));
    buttons->addWidget(btn_start);
    buttons->addWidget(btn_cancel);
    buttons->addWidget(btn_retry);
    buttons->addStretch(1);
    buttons->addWidget(btn_export);
    layout->addLayout(buttons);

    connect(btn_add, &QPushButton::clicked, this, [this] {
        const QString chosen =
            desktop().open_file_name(this, QStringLiteral("Agregar documento Word"), QString(),
                                     QStringLiteral("Documentos Word (*.docx)"));
        if (!chosen.isEmpty())
            add_documents({chosen});
    });
    connect(btn_list, &QPushButton::clicked, this, [this] {
        const QString chosen =
            desktop().open_file_name(this, QStringLiteral("Elegir lista de contrasenas"), QString(),
                                     QStringLiteral("Listas CSV (*.csv)"));
        if (!chosen.isEmpty())
            use_list(chosen);
    });
    connect(one_password, &QRadioButton::toggled, this, [this] { _update_buttons(); });
    connect(btn_start, &QPushButton::clicked, this, [this] { start(); });
    connect(btn_cancel, &QPushButton::clicked, this, [this] { cancel(); });
    connect(btn_retry, &QPushButton::clicked, this, [this] { retry_failed(); });
    connect(btn_export, &QPushButton::clicked, this, [this] {
        const QString path =
            desktop().save_file_name(this, QStringLiteral("Exportar enlaces"),
                                     QStringLiteral("enlaces.csv"), QStringLiteral("CSV (*.csv)"));
        if (!path.isEmpty() && !export_links(path)) {
            desktop().error(this, QStringLiteral("Exportar enlaces"),
                            QStringLiteral("No se pudo escribir el archivo:\n") + path);
        }
    });
    _update_buttons();
}

void BatchWindow::add_documents(const QStringList& paths) {
    if (running_)
        return;
    QStringList refused;
    for (const QString& path : paths) {
        if (!is_word_file(path)) {
            refused << QFileInfo(path).fileName();
            continue;
        }
        const std::filesystem::path document = path.toStdString();
        const bool queued = std::any_of(rows_.begin(), rows_.end(), [&](const Row& row) {
            return row.item.request.document == document;
        });
        if (queued)
            continue;
        // A list chosen before decides nothing for files added by hand.
        one_password->setChecked(true);
        rows_.push_back({QFileInfo(path).fileName(), {{document, {}, {}}, {}}, {}});
    }
    if (!refused.isEmpty()) {
        desktop().warning(this, QStringLiteral("Solo documentos Word"),
                          QStringLiteral("Estos archivos no son documentos Word (.docx):\n") +
                              refused.join('\n'));
    }
    table->setRowCount(int(rows_.size()));
    for (std::size_t i = 0; i < rows_.size(); ++i)
        _show_row(i);
    _update_buttons();
}

void BatchWindow::use_list(const QString& path) {
    if (running_)
        return;
    try {
        const auto entries = command_line::read_document_list(
            path.toStdString(), app_.company_var->text().trimmed().toStdString());
        rows_.clear();
        for (const command_line::ListEntry& entry : entries) {
            const QString name = entry.document_text.empty()
                                     ? QStringLiteral("linea %1").arg(entry.line)
                                     : QString::fromStdString(entry.document_text);
            rows_.push_back(
                {name, {{entry.document, entry.password, entry.company}, entry.error}, {}});
        }
    } catch (const command_line::UsageError& error) {
        desktop().error(this, QStringLiteral("Lista de contrasenas"),
                        QString::fromStdString(error.what()));
        return;
    }
    list_passwords->setChecked(true);
    list_label->setText(QFileInfo(path).fileName());
    table->setRowCount(int(rows_.size()));
    for (std::size_t i = 0; i < rows_.size(); ++i)
        _show_row(i);
    _update_buttons();
}

void BatchWindow::start() {
    if (running_ || rows_.empty())
        return;
    if (!app_.drive_connected) {
        desktop().warning(this, QStringLiteral("Sin conexion"),
                          QStringLiteral("Conecte con Google Drive primero (paso 1)."));
        return;
    }
    if (app_.processing || app_.drive_action_running) {
        desktop().warning(this, QStringLiteral("Espere un momento"),
                          QStringLiteral("Hay otra emision o accion de Drive en curso."));
        return;
    }
    if (one_password->isChecked()) {
        const QString typed = password->text().trimmed();
        if (typed != password2->text().trimmed()) {
            desktop().warning(this, QStringLiteral("Contrasenas no coinciden"),
                              QStringLiteral("La contrasena y su confirmacion no coinciden."));
            return;
        }
        const std::string problem = command_line::password_problem(typed.toStdString());
        if (!problem.empty()) {
            desktop().warning(this, QStringLiteral("Contrasena"), QString::fromStdString(problem));
            return;
        }
        for (Row& row : rows_) {
            row.item.request.password = typed.toStdString();
            row.item.request.company = app_.company_var->text().trimmed().toStdString();
        }
    }
    std::vector<std::size_t> all(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i)
        all[i] = i;
    _run(all);
}

void BatchWindow::retry_failed() {
    if (running_)
        return;
    std::vector<std::size_t> failed;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const auto state = rows_[i].outcome.state;
        // A list line that does not parse fails again the same way: not worth a retry.
        if ((state == issuing::ItemState::failed || state == issuing::ItemState::cancelled) &&
            rows_[i].item.error.empty()) {
            failed.push_back(i);
        }
    }
    if (!failed.empty())
        _run(failed);
}

void BatchWindow::cancel() {
    if (batch_)
        batch_->cancel();
    btn_cancel->setEnabled(false);
}

void BatchWindow::_run(std::vector<std::size_t> rows) {
    // The configured seal signs every document of the queue; one that cannot be used stops the
    // queue before it starts.
    std::optional<pdf_processor::Seal> seal;
    try {
        seal = issuing::load_configured_seal();
    } catch (const std::exception& error) {
        desktop().error(this, QStringLiteral("Sello digital"), QString::fromUtf8(error.what()));
        return;
    }
    std::vector<issuing::BatchItem> items;
    int tried = 0;
    for (std::size_t index : rows) {
        rows_[index].outcome = {};
        items.push_back(rows_[index].item);
        if (rows_[index].item.error.empty())
            ++tried;
        _show_row(index);
    }
    running_ = true;
    // The Drive client serves one run at a time: the single run and the register's Drive
    // actions wait for the batch, as the batch waits for them.
    app_.processing = true;
    if (app_.history_window)
        app_.history_window->update_actions();
    progress->setRange(0, int(items.size()));
    progress->setValue(0);
    _update_buttons();

    // The issuer and the batch live on the worker; the window hears of each change through
    // its event queue. The window cannot close during a run, and closing the main window ends
    // the program at once (as during a single run). What a program left pending was settled
    // when Drive connected; the batch settles nothing.
    drive_service::DriveService* drive = app_.drive.get();
    auto issuer = std::make_shared<issuing::Issuer>(*drive, *app_.issued_documents);
    issuer->set_seal(std::move(seal));
    // Google refusing the authorization ends the batch: every next document would meet it.
    auto authorization_lost = std::make_shared<std::atomic<bool>>(false);
    issuing::BatchSteps steps = issuing::issuer_steps(*issuer);
    steps.prepare = [prepare = steps.prepare, authorization_lost](
                        const issuing::DocumentRequest& request, const issuing::LogLine& log) {
        try {
            return prepare(request, log);
        } catch (const drive_service::AuthorizationLostError&) {
            authorization_lost->store(true);
            throw;
        }
    };
    steps.publish = [publish = steps.publish, authorization_lost](
                        const issuing::PreparedDocument& prepared, const issuing::LogLine& log) {
        try {
            return publish(prepared, log);
        } catch (const drive_service::AuthorizationLostError&) {
            authorization_lost->store(true);
            throw;
        }
    };
    batch_ = std::make_shared<issuing::Batch>(std::move(steps));
    QPointer<BatchWindow> self(this);
    std::thread([self, drive, issuer, authorization_lost, batch = batch_, items = std::move(items),
                 rows, tried] {
        const auto post = [self](auto work) {
            QMetaObject::invokeMethod(
                self.data(),
                [self, work = std::move(work)] {
                    if (self)
                        work(*self);
                },
                Qt::QueuedConnection);
        };
        // One request reserves the ids of the whole queue; when it fails, each document asks
        // for its own and meets the error there.
        if (tried > 0) {
            try {
                drive->reserve_file_ids(tried);
            } catch (...) {
            }
        }
        batch->run(items, [&](std::size_t index, const issuing::ItemOutcome& outcome) {
            if (authorization_lost->load())
                batch->cancel();
            post([row = rows[index], outcome](BatchWindow& window) {
                window.rows_[row].outcome = outcome;
                window._show_row(row);
                if (outcome.state != issuing::ItemState::queued &&
                    outcome.state != issuing::ItemState::working) {
                    window.progress->setValue(window.progress->value() + 1);
                }
            });
        });
        post([lost = authorization_lost->load()](BatchWindow& window) {
            window.running_ = false;
            window.app_.processing = false;
            window.batch_.reset();
            if (lost)
                window.app_._drive_authorization_lost();
            // The register's window shows the new rows and may use Drive again.
            if (window.app_.history_window)
                window.app_.history_window->reload();
            window._update_buttons();
        });
    }).detach();
}

bool BatchWindow::export_links(const QString& path) {
    std::ofstream file(path.toStdString(), std::ios::binary | std::ios::trunc);
    file << "documento,enlace,id_drive\r\n";
    for (const Row& row : rows_) {
        if (row.outcome.state != issuing::ItemState::issued || !row.outcome.issued)
            continue;
        file << csv_field(row.name.toStdString()) << ',' << csv_field(row.outcome.issued->link)
             << ',' << csv_field(row.outcome.issued->file_id) << "\r\n";
    }
    file.flush();
    return static_cast<bool>(file);
}

void BatchWindow::_show_row(std::size_t index) {
    const Row& row = rows_[index];
    const int r = int(index);
    const auto cell = [&](int column, const QString& text) {
        auto* item = new QTableWidgetItem(text);
        item->setToolTip(text);
        table->setItem(r, column, item);
    };
    cell(DOCUMENT, row.name);
    issuing::ItemOutcome shown = row.outcome;
    if (shown.state == issuing::ItemState::queued && !row.item.error.empty()) {
        shown.state = issuing::ItemState::failed;
        shown.error = row.item.error;
    }
    cell(STATE, state_text(shown));
    cell(LINK, row.outcome.issued ? QString::fromStdString(row.outcome.issued->link) : QString());
}

void BatchWindow::_update_buttons() {
    const bool any_failed = std::any_of(rows_.begin(), rows_.end(), [](const Row& row) {
        return (row.outcome.state == issuing::ItemState::failed ||
                row.outcome.state == issuing::ItemState::cancelled) &&
               row.item.error.empty();
    });
    const bool any_issued = std::any_of(rows_.begin(), rows_.end(), [](const Row& row) {
        return row.outcome.state == issuing::ItemState::issued;
    });
    password->setEnabled(!running_ && one_password->isChecked());
    password2->setEnabled(!running_ && one_password->isChecked());
    btn_add->setEnabled(!running_);
    btn_list->setEnabled(!running_);
    btn_start->setEnabled(!running_ && !rows_.empty());
    btn_cancel->setEnabled(running_);
    btn_retry->setEnabled(!running_ && any_failed);
    btn_export->setEnabled(!running_ && any_issued);
}

void BatchWindow::dragEnterEvent(QDragEnterEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    if (!running_ && std::any_of(urls.begin(), urls.end(), [](const QUrl& url) {
            return url.isLocalFile() && is_word_file(url.toLocalFile());
        })) {
        event->acceptProposedAction();
    }
}

void BatchWindow::dropEvent(QDropEvent* event) {
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile())
            paths << url.toLocalFile();
    }
    add_documents(paths);
    event->acceptProposedAction();
}

void BatchWindow::closeEvent(QCloseEvent* event) {
    if (running_) {
        desktop().warning(this, QStringLiteral("Emision en curso"),
                          QStringLiteral("Espere a que termine o pulse Cancelar."));
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace app
