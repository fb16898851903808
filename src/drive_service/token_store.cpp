#include "drive_service/token_store.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "config/config.h"
#include "config/files.h"

namespace drive_service::token_store {

namespace fs = std::filesystem;

namespace {

const QString KEYRING_SERVICE = QStringLiteral("Selloria");
const QString SECRET_SERVICE = QStringLiteral("org.freedesktop.secrets");

// The keyring entry of this token file: one per place the program keeps its files, so a source
// build and the installed program do not share an authorization.
QString keyring_key() {
    return QStringLiteral("token:") + QString::fromStdU16String(config::TOKEN_FILE.u16string());
}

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

// Whether to use the keyring; decided once per program, with one line on the standard error
// output saying why not.
bool keyring_usable() {
    static std::once_flag decided;
    static bool usable = false;
    std::call_once(decided, [] {
        const QString reason = keyring_unusable_reason();
        usable = reason.isEmpty();
        if (!usable) {
            std::fprintf(stderr, "selloria: la autorizacion se guarda en el archivo %s: %s\n",
                         config::TOKEN_FILE.c_str(), reason.toUtf8().constData());
        }
    });
    return usable;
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
JobOutcome run_job(std::function<QKeychain::Job*()> make, const QString& key = keyring_key()) {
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

std::optional<std::string> keyring_read(bool& failed, const QString& key = keyring_key()) {
    const JobOutcome outcome =
        run_job([] { return new QKeychain::ReadPasswordJob(KEYRING_SERVICE); }, key);
    failed = outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound;
    if (outcome.error != QKeychain::NoError)
        return std::nullopt;
    return outcome.data.toStdString();
}

bool keyring_write(const std::string& text, const QString& key = keyring_key()) {
    const QByteArray data = QByteArray::fromStdString(text);
    return run_job(
               [data] {
                   auto* job = new QKeychain::WritePasswordJob(KEYRING_SERVICE);
                   job->setBinaryData(data);
                   return job;
               },
               key)
               .error == QKeychain::NoError;
}

bool keyring_delete(const QString& key = keyring_key()) {
    const QKeychain::Error error =
        run_job([] { return new QKeychain::DeletePasswordJob(KEYRING_SERVICE); }, key).error;
    return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
}

void report_keyring_failure(const char* what) {
    // The job's own text may quote the request; it says nothing of the secret.
    std::fprintf(stderr, "selloria: el llavero no pudo %s; se usa el archivo %s\n", what,
                 config::TOKEN_FILE.c_str());
}

void save_to_file(const std::string& text) {
    try {
        config::replace_file(config::TOKEN_FILE, text,
                             fs::perms::owner_read | fs::perms::owner_write);
    } catch (const config::DiskFullError&) {
        throw config::DiskFullError("No se pudo guardar la autorizacion en " +
                                    config::TOKEN_FILE.string() + ": " + config::DISK_FULL_TEXT +
                                    ". Libere espacio y vuelva a intentarlo.");
    } catch (const std::runtime_error&) {
        throw std::runtime_error("No se pudo guardar la autorizacion en " +
                                 config::TOKEN_FILE.string() +
                                 ". Compruebe los permisos de esa carpeta y vuelva a intentarlo.");
    }
}

void remove_file() {
    std::error_code error;
    fs::remove(config::TOKEN_FILE, error);
    if (error) {
        throw std::runtime_error("No se pudo eliminar el archivo de autorizacion " +
                                 config::TOKEN_FILE.string() +
                                 ". Compruebe los permisos de esa carpeta y vuelva a intentarlo.");
    }
}

// The token file's credentials; a file that cannot be read or understood is removed.
std::optional<Credentials> load_file(const std::vector<std::string>& scopes) {
    std::error_code ignored;
    if (!fs::exists(config::TOKEN_FILE, ignored))
        return std::nullopt;
    std::optional<Credentials> credentials;
    if (const std::optional<std::string> text = config::read_file(config::TOKEN_FILE))
        credentials = parse_token_file(*text, scopes);
    if (!credentials)
        remove_file();
    return credentials;
}

}  // namespace

std::optional<Credentials> load(const std::vector<std::string>& scopes) {
    if (!keyring_usable())
        return load_file(scopes);

    // A token file left from before (or from a session without keyring) moves into the keyring.
    if (std::optional<Credentials> from_file = load_file(scopes)) {
        if (keyring_write(serialize_credentials(*from_file)))
            remove_file();
        else
            report_keyring_failure("guardar la autorizacion");
        return from_file;
    }
    bool failed = false;
    const std::optional<std::string> text = keyring_read(failed);
    if (failed)
        report_keyring_failure("leer la autorizacion");
    if (!text)
        return std::nullopt;
    std::optional<Credentials> credentials = parse_token_file(*text, scopes);
    if (!credentials)
        keyring_delete();
    return credentials;
}

void save(const Credentials& credentials) {
    const std::string text = serialize_credentials(credentials);
    if (keyring_usable()) {
        if (keyring_write(text)) {
            remove_file();
            return;
        }
        report_keyring_failure("guardar la autorizacion");
    }
    save_to_file(text);
}

void forget() {
    if (keyring_usable() && !keyring_delete())
        report_keyring_failure("borrar la autorizacion");
    remove_file();
}

void move_file_to_keyring() {
    std::error_code ignored;
    if (!fs::exists(config::TOKEN_FILE, ignored))
        return;
    try {
        load(config::SCOPES);
    } catch (const std::exception&) {
        // The file stays where it is; the next connection tries again.
    }
}

namespace {

QString secret_key(const std::string& name) {
    return QStringLiteral("secreto:") + QString::fromStdString(name) + QStringLiteral(":") +
           QString::fromStdU16String(config::TOKEN_FILE.u16string());
}

}  // namespace

std::optional<std::string> load_secret(const std::string& name, const fs::path& file) {
    std::error_code ignored;
    const bool in_file = fs::exists(file, ignored);
    if (keyring_usable() && !in_file) {
        bool failed = false;
        return keyring_read(failed, secret_key(name));
    }
    if (!in_file)
        return std::nullopt;
    return config::read_file(file);
}

void save_secret(const std::string& name, const std::string& secret, const fs::path& file) {
    std::error_code ignored;
    if (keyring_usable() && keyring_write(secret, secret_key(name))) {
        fs::remove(file, ignored);
        return;
    }
    try {
        config::replace_file(file, secret, fs::perms::owner_read | fs::perms::owner_write);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("No se pudo guardar la contrasena en " + file.string() + ".");
    }
}

void forget_secret(const std::string& name, const fs::path& file) {
    if (keyring_usable())
        keyring_delete(secret_key(name));
    std::error_code ignored;
    fs::remove(file, ignored);
}

}  // namespace drive_service::token_store
