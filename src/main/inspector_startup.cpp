/*
 * Starts the web inspector for HTTP tunnels unless the environment switches it off. It finds the
 * sessions directory, binds the inspector port and spawns the server on the worker executor. The
 * returned InspectorStartup carries the directory as soon as it is found, so recording goes on
 * even when binding fails; it carries the address line only once the server has been spawned.
 */
#include "main/inspector_startup.h"

#include <cstdlib>
#include <string_view>

#include "inspector/server.h"
#include "main/key_file.h"
#include "support/build_settings.h"
#include "support/output.h"
#include "support/text.h"

namespace vostrelin {
namespace {

// Only the exact value "off" switches the inspector off; any other value, or none, leaves it on.
bool switched_off() {
  const char* value = std::getenv("VOSTRELIN_INSPECTOR");
  return value != nullptr && std::string_view(value) == "off";
}

}  // namespace

InspectorStartup start_inspector(ConnectProto proto) {
  InspectorStartup result;
  // Any other protocol gets an empty result: no sessions directory and no address line.
  if (proto != ConnectProto::Http || switched_off()) return result;

  Result<std::string> dir = sessions_dir();
  if (!dir) {
    write_stderr("Инспектор выключен: " + dir.error().message() + "\n");
    return result;
  }
  // Recording is on from here, whether or not the port can be bound.
  result.sessions_dir = *dir;

  uint16_t port = inspector_port();
  Result<inspector::tcp::acceptor> listener = inspector::bind(port);
  // A failed bind still returns the directory, so the message tells where the session files go.
  if (!listener) {
    write_stderr("Веб-инспектор не поднят (порт " + std::to_string(port) + " занят?): " +
                 listener.error().message() + ". Файлы сессий всё равно пишутся в " + utf8_lossy(*dir) + "\n");
    return result;
  }
  inspector::ServeLimits limits;
  limits.max_connections = inspector::connection_bound();
  // Timeouts given in settings take the place of the server's defaults.
  limits.head_timeout = inspector_head_timeout().value_or(inspector::HEAD_TIMEOUT);
  limits.write_timeout = inspector_write_timeout().value_or(inspector::WRITE_TIMEOUT);
  // The server runs detached on the worker executor; this function returns without waiting for it.
  asio::co_spawn(worker_executor(), inspector::serve(std::move(*listener), *dir, limits), asio::detached);
  result.address_line = "Веб-инспектор: http://127.0.0.1:" + std::to_string(port);
  return result;
}

}  // namespace vostrelin
