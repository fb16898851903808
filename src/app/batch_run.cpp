// The queue window's runs: Drive taken, the passwords checked, the documents issued on a worker
// thread, and what each one became shown as it ends.
#include "app/batch_window.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QRadioButton>
#include <algorithm>
#include <thread>
#include <utility>

#include "app/announcement.h"
#include "app/desktop_services.h"
#include "app/expiry_field.h"
#include "app/history_window.h"
#include "app/selloria_app.h"
#include "drive_service/drive_service.h"
#include "issuing/expiry.h"
#include "issuing/issuer.h"
#include "issuing/password_rule.h"
#include "issuing/sealing.h"

namespace app {

std::optional<issuing::DriveLease> BatchWindow::_take_drive() {
    if (!app_.drive_connected()) {
        desktop().warning(this, QStringLiteral("Sin conexion"),
                          QStringLiteral("Conecte con Google Drive primero (paso 2)."));
        return std::nullopt;
    }
    try {
        return app_.session->acquire(issuing::DriveUse::queue_run);
    } catch (const issuing::DriveBusyError& error) {
        desktop().warning(this, QStringLiteral("Espere un momento"),
                          QString::fromStdString(error.what()));
        return std::nullopt;
    }
}

void BatchWindow::start() {
    if (running_ || rows_.empty())
        return;
    std::optional<issuing::DriveLease> lease = _take_drive();
    if (!lease)
        return;
    if (one_password->isChecked()) {
        const QString typed = password->text().trimmed();
        if (typed != password2->text().trimmed()) {
            desktop().warning(this, QStringLiteral("Contrasenas no coinciden"),
                              QStringLiteral("La contrasena y su confirmacion no coinciden."));
            return;
        }
        const std::string problem = issuing::password_problem(typed.toStdString());
        if (!problem.empty()) {
            desktop().warning(this, QStringLiteral("Contrasena"), QString::fromStdString(problem));
            return;
        }
        const std::string expires_on = expiry->expires_on();
        if (const std::string refused = issuing::expiry_problem(expires_on); !refused.empty()) {
            desktop().warning(this, QStringLiteral("Fecha de vencimiento"),
                              QString::fromStdString(refused));
            return;
        }
        for (Row& row : rows_) {
            row.item.request.password = typed.toStdString();
            row.item.request.company = app_.company_var->text().trimmed().toStdString();
            row.item.request.expires_on = expires_on;
        }
    } else if (std::any_of(rows_.begin(), rows_.end(), [](const Row& row) {
                   return row.item.error.empty() && row.item.request.password.empty();
               })) {
        // Rows added by hand have no password of a list.
        desktop().warning(this, QStringLiteral("Lista de contrasenas"),
                          QStringLiteral("Elija la lista de contrasenas de estos documentos, o "
                                         "escriba una contrasena para todos."));
        return;
    }
    // The documents not yet tried: those issued stay issued, those that failed wait for
    // "Reintentar fallidos".
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].outcome.state == issuing::ItemState::queued)
            pending.push_back(i);
    }
    if (!pending.empty())
        _run(pending, std::move(*lease));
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
    if (failed.empty())
        return;
    if (std::optional<issuing::DriveLease> lease = _take_drive())
        _run(failed, std::move(*lease));
}

void BatchWindow::cancel() {
    if (!running_)
        return;
    if (batch_)
        batch_->cancel();
    cancelling_ = true;
    _show_summary();
    _update_buttons();
}

void BatchWindow::_run(std::vector<std::size_t> rows, issuing::DriveLease lease) {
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
    cancelling_ = false;
    close_after_run_ = false;
    progress->setRange(0, int(items.size()));
    progress->setValue(0);
    progress->setTextVisible(true);
    _show_summary();
    _update_buttons();

    // The issuer and the batch live on the worker, which holds Drive until it ends (the single
    // run and the register's Drive actions wait for it, whatever becomes of this window); the
    // window hears of each change through its event queue. Closing the main window ends the
    // program at once (as during a single run). What a program left pending was settled when
    // Drive connected; the batch settles nothing.
    std::shared_ptr<issuing::DriveSession> session = app_.session;
    auto issuer = std::make_shared<issuing::Issuer>(session->drive(), session->issued());
    issuer->set_seal(std::move(seal));
    batch_ = std::make_shared<issuing::Batch>(session->issuing_steps(*issuer));
    QPointer<BatchWindow> self(this);
    std::thread([self, session, issuer, lease = std::move(lease), batch = batch_,
                 items = std::move(items), rows, tried]() mutable {
        // Posted to the application, which outlives every window; the window may be gone.
        const auto post = [self](auto work) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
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
                session->drive().reserve_file_ids(tried);
            } catch (...) {
            }
        }
        batch->run(items, [&](std::size_t index, const issuing::ItemOutcome& outcome) {
            // Google refusing the authorization ends the batch: every next document would
            // meet it (the session has told the main window).
            if (!session->connected())
                batch->cancel();
            post([row = rows[index], outcome](BatchWindow& window) {
                window.rows_[row].outcome = outcome;
                window._show_row(row);
                // A cancelled document is not done: the bar counts those that ended, issued or
                // not, and never reads full with documents left out.
                if (outcome.state == issuing::ItemState::issued ||
                    outcome.state == issuing::ItemState::failed) {
                    window.progress->setValue(window.progress->value() + 1);
                }
                if (outcome.state == issuing::ItemState::issued)
                    window.links_unexported_ = true;
                window._show_summary();
                // The progress, read out as it moves: the focus stays where the user left it.
                if (outcome.state == issuing::ItemState::issued ||
                    outcome.state == issuing::ItemState::failed ||
                    outcome.state == issuing::ItemState::skipped) {
                    announce(&window, QString::number(window.progress->value()) +
                                          QStringLiteral(" de ") +
                                          QString::number(window.progress->maximum()) +
                                          QStringLiteral(": ") + window.summary());
                }
            });
        });
        // Drive is free before the window says so.
        lease.release();
        post([](BatchWindow& window) {
            window.running_ = false;
            window.cancelling_ = false;
            window.batch_.reset();
            // The register's window shows the new rows.
            if (window.app_.history_window)
                window.app_.history_window->reload();
            window._update_buttons();
            // The outcome, read out: the summary line takes the focus.
            window._show_summary();
            window.summary_label->setFocus(Qt::OtherFocusReason);
            if (std::exchange(window.close_after_run_, false))
                window.close();
        });
    }).detach();
}

}  // namespace app
