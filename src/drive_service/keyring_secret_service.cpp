// The desktop keyring through the Secret Service (qtkeychain's jobs on a thread of their own),
// once D-Bus has shown that a keyring is there and unlocked.
#include "drive_service/keyring.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>
#include <QThread>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace drive_service::keyring {

namespace {

const QString KEYRING_SERVICE = QStringLiteral("Selloria");
const QString SECRET_SERVICE = QStringLiteral("org.freedesktop.secrets");

// Why the desktop keyring cannot be used now, or empty text when it can: a session bus, a
// Secret Service on it, and its default collection unlocked (a locked one would put a password
// prompt in front of the user at a moment the program does not choose).
QString keyring_unusable_reason() {
    if (QCoreApplication::instance() == nullptr)
        return QStringLiteral("no hay aplicacion Qt que atienda al llavero");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return QStringLiteral("no hay bus de sesion D-Bus");
    const QDBusConnectionInterface* names = bus.interface();
    const bool running = names != nullptr && names->isServiceRegistered(SECRET_SERVICE).value();
    const bool activatable =
        names != nullptr && names->activatableServiceNames().value().contains(SECRET_SERVICE);
    if (!running && !activatable)
        return QStringLiteral("no hay servicio de llavero (Secret Service) en la sesion");
    QDBusMessage question = QDBusMessage::createMethodCall(
        SECRET_SERVICE, QStringLiteral("/org/freedesktop/secrets/aliases/default"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    question << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage answer = bus.call(question, QDBus::Block, 5000);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
        return QStringLiteral("el llavero no tiene una coleccion por omision");
    if (answer.arguments().front().value<QDBusVariant>().variant().toBool())
        return QStringLiteral("el llavero esta bloqueado");
    return {};
}

struct JobOutcome {
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;  // what a read job found
};

// The thread every keychain job runs on, with an event loop of its own: the library keeps state
// between jobs on the thread that made them, and the callers (the interface thread, a run's
// worker) may have no loop running. It ends when the application object goes.
QObject* keyring_thread_context() {
    static QObject* context = [] {
        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("selloria-keyring"));
        thread->start();
        auto* object = new QObject;
        object->moveToThread(thread);
        qAddPostRoutine([] {
            QThread* running = keyring_thread_context()->thread();
            running->quit();
            running->wait();
        });
        return object;
    }();
    return context;
}

// Runs the job make() creates to its end on the keyring's thread and waits for it (for at most a
// minute: a keyring that does not answer counts as a failure). The job deletes itself afterwards.
JobOutcome run_job(std::function<QKeychain::Job*()> make, const QString& key) {
    auto outcome = std::make_shared<std::promise<JobOutcome>>();
    std::future<JobOutcome> result = outcome->get_future();
    QMetaObject::invokeMethod(keyring_thread_context(), [make = std::move(make), outcome, key] {
        QKeychain::Job* job = make();
        QObject::connect(job, &QKeychain::Job::finished, job, [outcome](QKeychain::Job* done) {
            JobOutcome found;
            found.error = done->error();
            if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done))
                found.data = read->binaryData();
            outcome->set_value(found);
        });
        job->setAutoDelete(true);
        job->setKey(key);
        job->start();
    });
    if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
        return {};
    return result.get();
}

}  // namespace

std::string unusable_reason() {
    return keyring_unusable_reason().toStdString();
}

ReadOutcome read(const std::string& key) {
    const JobOutcome outcome =
        run_job([] { return new QKeychain::ReadPasswordJob(KEYRING_SERVICE); },
                QString::fromStdString(key));
    if (outcome.error == QKeychain::EntryNotFound)
        return {ReadResult::not_found, {}};
    if (outcome.error != QKeychain::NoError)
        return {ReadResult::failed, {}};
    return {ReadResult::found, outcome.data.toStdString()};
}

bool write(const std::string& key, const std::string& secret) {
    const QByteArray data = QByteArray::fromStdString(secret);
    return run_job(
               [data] {
                   auto* job = new QKeychain::WritePasswordJob(KEYRING_SERVICE);
                   job->setBinaryData(data);
                   return job;
               },
               QString::fromStdString(key))
               .error == QKeychain::NoError;
}

bool remove(const std::string& key) {
    const QKeychain::Error error =
        run_job([] { return new QKeychain::DeletePasswordJob(KEYRING_SERVICE); },
                QString::fromStdString(key))
            .error;
    return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
}

}  // namespace drive_service::keyring
