#include "app/expiry_field.h"

#include <QCheckBox>
#include <QDate>
#include <QDateEdit>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui_style.h"
#include "issuing/expiry.h"

namespace app {

namespace {

constexpr int DEFAULT_DAYS = 30;

std::optional<std::string> ask_in_dialog(QWidget* parent, const QString& title, const QString& text,
                                         const std::string& current) {
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("expiry_dialog"));
    dialog.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(text, &dialog);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto* field = new ExpiryField(&dialog);
    field->set_expires_on(current);
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Aceptar"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Cancelar"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return field->expires_on();
}

}  // namespace

ExpiryField::ExpiryField(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("expiry_field"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    enabled = new QCheckBox(QStringLiteral("Vence el"), this);
    enabled->setObjectName(QStringLiteral("expiry_enabled"));
    enabled->setFont(ui_font(8));
    date = new QDateEdit(this);
    date->setObjectName(QStringLiteral("expiry_date"));
    date->setFont(ui_font(8));
    date->setCalendarPopup(true);
    date->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
    const QDate today = QDate::currentDate();
    date->setMinimumDate(today);
    date->setMaximumDate(today.addYears(issuing::MOST_EXPIRY_YEARS));
    date->setDate(today.addDays(DEFAULT_DAYS));
    date->setEnabled(false);
    layout->addWidget(enabled);
    layout->addWidget(date);
    enabled->setAccessibleName(QStringLiteral("Fecha de vencimiento"));
    enabled->setAccessibleDescription(
        QStringLiteral("Marque para que el enlace deje de funcionar despues de la fecha"));
    date->setAccessibleName(QStringLiteral("Ultimo dia en que el enlace funciona"));
    connect(enabled, &QCheckBox::toggled, date, &QWidget::setEnabled);
}

std::string ExpiryField::expires_on() const {
    if (!enabled->isChecked())
        return {};
    return date->date().toString(Qt::ISODate).toStdString();
}

void ExpiryField::set_expires_on(const std::string& day) {
    const QDate parsed = QDate::fromString(QString::fromStdString(day), Qt::ISODate);
    enabled->setChecked(parsed.isValid());
    if (parsed.isValid())
        date->setDate(parsed);
}

ExpiryQuestion& ask_expiry() {
    static ExpiryQuestion question = ask_in_dialog;
    return question;
}

}  // namespace app
