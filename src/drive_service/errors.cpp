/*
 * Composes the whole Spanish text of two exceptions at construction, so a catcher needs only
 * what().
 */
#include "config/config.h"
#include "drive_service/drive_service.h"

namespace drive_service {

// The path shown is taken from config, so the advice follows the configured location.
MissingCredentialsError::MissingCredentialsError()
    : std::runtime_error(
          "No se encontro el archivo de credenciales.\n"
          "Debe colocar 'credentials.json' en:\n" +
          config::CREDENTIALS_FILE.string() +
          "\n"
          "\n"
          "Consulte la guia de configuracion.") {}

// cause goes last and unaltered; an empty one leaves the text ending at "Error: ".
AuthorizationError::AuthorizationError(const std::string& cause)
    : std::runtime_error(
          "No se pudo completar la autorizacion.\n"
          "Verifique que su cuenta esta agregada como\n"
          "usuario de prueba en Google Cloud Console.\n"
          "\n"
          "Error: " +
          cause) {}

}  // namespace drive_service
